// SPDX-License-Identifier: Apache-2.0
// Every value the parameter catalogue allows renders a finite frame on every
// render path (unmanaged, version 2, the primary and the unified states), into
// half and float targets, from a frame whose values reach the half range's ends
// under alphas of 0.5, 0.98, 1 and a little above 1: each slot at its minimum,
// maximum and default with its section on; every pair of slots of one section at
// their four extreme corners (unmanaged, and the colour-management sections on
// every path); and the colour-management rows that carry light furthest at their
// far end against every slot of every other section at its ends (managed paths). Levels with
// input white at or below input black, huge gains and the stages whose divisions
// or powers can blow up are among them.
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

    enum class Paths { every, unmanaged, managed };

    // Renders `u` into both formats on the paths named; a failure names `what`.
    void expectFinite(const QXUniforms& u, const std::string& what, Paths paths = Paths::every) {
        for (const qx::testing::FinitePath& path : qx::testing::finitePaths()) {
            if ((paths == Paths::unmanaged && !path.state.isNil()) || (paths == Paths::managed && path.state.isNil()))
                continue;
            for (const mtl::PixelFormat format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float}) {
                const std::string fault = qx::testing::nonFiniteRender(m_renderer, u, format, path.state);
                EXPECT_TRUE(fault.empty()) << what << ", " << path.name
                                           << (format == mtl::PixelFormat::RGBA16Float ? " (half): " : " (float): ")
                                           << fault;
            }
        }
    }

    // The sections of the colour-management rows, which every managed path applies
    // in its own way (input transform, primary grade, output transform).
    static bool colourManagement(const QXSection& s) {
        return s.key == "input" || s.key == "primary" || s.key == "output";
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
        const Paths paths = colourManagement(s) ? Paths::every : Paths::unmanaged;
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
                        expectFinite(u,
                                     s.key + " " + rows[i]->key + " = " + std::to_string(a) + ", " + rows[j]->key +
                                         " = " + std::to_string(b),
                                     paths);
                    }
    }
}

// The colour-management rows that carry light furthest, at that end, with each
// slot of every other section at its ends (both sections on), on the managed paths
// (the unmanaged pre-pass holds what it hands the stages): a grade that leaves
// light beyond the half range for a later stage, or a later stage that multiplies
// it (the lens, gains, a steep levels range), must still end finite. The camera
// curves of the input transform at both ends of their list decode codes far
// above a camera's range.
TEST_F(QXRendererCatalogueFinite, ColourManagementRowsWithEveryOtherSectionRenderFinite) {
    const std::pair<const char*, bool> far[] = {
        {"cmexposure", true}, {"cmcontrast", true}, {"cmhiContrast", true}, {"cmshoulder", false},
        {"cminputTransfer", true}, {"cminputTransfer", false}};
    for (const auto& [key, top] : far) {
        const QXDescriptor* cm = QXDescriptorForKey(key);
        ASSERT_TRUE(cm && cm->hasSlot()) << key;
        const QXSection* home = nullptr;
        for (const QXSection& s : QXSections())
            for (const QXDescriptor* d : s.rows)
                if (d == cm) home = &s;
        ASSERT_NE(home, nullptr) << key;
        const float value = extremes(*cm)[top ? 1 : 0];
        for (const QXSection& s : QXSections()) {
            if (colourManagement(s)) continue;
            for (const QXDescriptor* d : s.rows) {
                if (!d->hasSlot()) continue;
                for (const float v : extremes(*d)) {
                    QXUniforms u = withSection(s);
                    for (const QXDescriptor& e : QXDescriptors())
                        if (e.pid == home->enabled && e.hasSlot()) QXSetUniformFloat(&u, std::size_t(e.offset), 1.0f);
                    QXSetUniformFloat(&u, std::size_t(cm->offset), value);
                    QXSetUniformFloat(&u, std::size_t(d->offset), v);
                    expectFinite(u,
                                 std::string(key) + " = " + std::to_string(value) + ", " + s.key + " " + d->key +
                                     " = " + std::to_string(v),
                                 Paths::managed);
                }
            }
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
