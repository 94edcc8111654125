// SPDX-License-Identifier: Apache-2.0
// Every value the parameter catalogue allows renders a finite frame: each slot
// at its minimum, maximum and default with its section on, and every pair of
// slots of one section at their four extreme corners, through the unmanaged
// entry on a frame of negatives, zeros, greys and highlights, into half and
// float targets. Levels with input white at or below input black, huge gains
// and the stages whose divisions or powers can blow up are among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXUniforms.h"
#include "renderer/QXRenderer.h"

#include "QXFiniteFrames.h"

namespace qxcatalogue {

class QXRendererCatalogueFinite : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        QXDefaultUniforms(&m_defaults);
    }

    // The slot's value as a row of the catalogue allows it: a popup's first or
    // last allowed value, a slider's end.
    static std::vector<float> extremes(const QXDescriptor& d) {
        if (!d.values.empty()) return {float(d.values.front()), float(d.values.back())};
        return {float(d.min), float(d.max)};
    }

    // Renders `u` into both formats; a failure names `what`.
    void expectFinite(const QXUniforms& u, const std::string& what) {
        for (const mtl::PixelFormat format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float}) {
            const std::string fault = qx::testing::nonFiniteRender(m_renderer, u, format);
            EXPECT_TRUE(fault.empty()) << what << (format == mtl::PixelFormat::RGBA16Float ? " (half): " : " (float): ")
                                       << fault;
        }
    }

    // The defaults with the section of `s` switched on.
    QXUniforms withSection(const QXSection& s) const {
        QXUniforms u = m_defaults;
        for (const QXDescriptor& d : QXDescriptors())
            if (d.pid == s.enabled && d.hasSlot()) QXSetUniformFloat(&u, std::size_t(d.offset), 1.0f);
        return u;
    }

    QXRenderer m_renderer;
    QXUniforms m_defaults;
};

TEST_F(QXRendererCatalogueFinite, EverySlotAtItsEndsAndDefaultRendersFinite) {
    for (const QXSection& s : QXSections())
        for (const QXDescriptor* d : s.rows) {
            if (!d->hasSlot()) continue;
            for (const float v : {extremes(*d)[0], extremes(*d)[1], float(d->defaultValue)}) {
                QXUniforms u = withSection(s);
                QXSetUniformFloat(&u, std::size_t(d->offset), v);
                expectFinite(u, s.key + " " + d->key + " = " + std::to_string(v));
            }
        }
}

TEST_F(QXRendererCatalogueFinite, PairsOfOneSectionAtTheirCornersRenderFinite) {
    for (const QXSection& s : QXSections()) {
        std::vector<const QXDescriptor*> rows;
        for (const QXDescriptor* d : s.rows)
            if (d->hasSlot()) rows.push_back(d);
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t j = i + 1; j < rows.size(); ++j)
                for (const float a : extremes(*rows[i]))
                    for (const float b : extremes(*rows[j])) {
                        QXUniforms u = withSection(s);
                        QXSetUniformFloat(&u, std::size_t(rows[i]->offset), a);
                        QXSetUniformFloat(&u, std::size_t(rows[j]->offset), b);
                        expectFinite(u, s.key + " " + rows[i]->key + " = " + std::to_string(a) + ", " + rows[j]->key +
                                            " = " + std::to_string(b));
                    }
    }
}

// The states the report reproduced through the effect's render: blue levels
// gamma 0.1 with blue input white 1 (+inf in a half frame), and blue input white
// 0 with the shadows' saturation at 1 and the primaries' switches off (NaN).
TEST_F(QXRendererCatalogueFinite, TheReportedStatesRenderFinite) {
    auto set = [](QXUniforms& u, const char* key, float value) {
        for (const QXDescriptor& d : QXDescriptors())
            if (d.key == key && d.hasSlot()) QXSetUniformFloat(&u, std::size_t(d.offset), value);
    };
    QXUniforms gamma = m_defaults;
    gamma.levelsSectionEnabled = 1.0f;
    gamma.levelsGamma.w = 0.1f;
    gamma.levelsInputWhite.w = 1.0f;
    expectFinite(gamma, "blue gamma 0.1, blue input white 1");
    QXUniforms white = m_defaults;
    white.levelsSectionEnabled = 1.0f;
    white.levelsInputWhite.w = 0.0f;
    white.colorGradingSectionEnabled = 1.0f;
    set(white, "grade0_1", 1.0f);
    white.primariesSectionEnabled = 0.0f;
    white.cm.basisEnabled = 0.0f;
    expectFinite(white, "blue input white 0, shadows' saturation 1, primaries off");
}

}  // namespace qxcatalogue
