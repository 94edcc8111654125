// SPDX-License-Identifier: Apache-2.0
// A long session as a host runs one: effect instances (renderers) come and go in
// any order on two devices, colour-managed states keep arriving, and the host
// opens and closes files of its own in between. Every generated program stays
// the program it was asked for, and a program in the cache is never built again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "colormanagement/QXColorManagementGPU.h"
#include "effect/QXColorTables.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "QXManagedFrames.h"
#include "QXTestSupport.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace qx_renderer_long_session_test {

namespace {

constexpr std::size_t kWidth = 8, kHeight = 4;

// Version-2 states over the spaces the managed sequence test walks, so that their
// programs are built once for both tests: three without a grade (programs of
// their own), then the same three with one.
struct SessionState {
    ns::Value cm;
    bool graded;
};

std::vector<SessionState> sessionStates() {
    struct Rows {
        std::int64_t mode, input, output;
        bool gamut;
    };
    const Rows rows[] = {{1, 109, 4, true}, {2, 3, 1, false}, {3, 110, 1, false}};
    std::vector<SessionState> states;
    for (const bool graded : {false, true})
        for (const Rows& r : rows)
            states.push_back({ns::Value(ns::Dictionary{{"version", ns::Value(2)},
                                                       {"engine", ns::Value("OpenColorIO-2.5.2")},
                                                       {"config", ns::Value("studio-config-v2.2.0_aces-v1.3_ocio-v2.4")},
                                                       {"mode", ns::Value(r.mode)},
                                                       {"input", ns::Value(r.input)},
                                                       {"output", ns::Value(r.output)},
                                                       {"gamutCompression", ns::Value(r.gamut)}}),
                              graded});
    return states;
}

QXUniforms uniformsOf(const SessionState& s) {
    QXUniforms u;
    QXDefaultUniforms(&u);
    if (s.graded) {
        u.primarySectionEnabled = 1;
        u.cm.basisEnabled = 1, u.cm.mix = 1;
        u.cm.exposure = 0.7f, u.cm.contrast = 0.3f, u.cm.saturation = 1.3f;
    }
    return u;
}

// A small half frame with negative values, highlights and partial alphas.
std::vector<std::uint16_t> sessionSource() {
    std::vector<float> v(kWidth * kHeight * 4);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
        const float a = float(i % 5) * 0.25f;
        v[4 * i] = (float(i) / 8.0f - 0.3f) * a;
        v[4 * i + 1] = float(i % 7) * 0.9f * a;
        v[4 * i + 2] = float(i % 3) * 0.4f * a;
        v[4 * i + 3] = a;
    }
    std::vector<std::uint16_t> halves(v.size());
    mtl::convertFloatToHalf(v.data(), halves.data(), v.size());
    return halves;
}

struct Rendered {
    bool ok = false;
    qx::Error error;
    std::vector<std::uint16_t> halves;
};

// The input LUT that states of a LUT input read: an affine map of the code values.
void sessionLUT(const float in[3], float out[3]) {
    out[0] = 0.1f + 0.8f * in[0];
    out[1] = 0.05f + 0.7f * in[1] + 0.2f * in[0];
    out[2] = 0.9f * in[2];
}

Rendered renderOn(QXRenderer& renderer, const std::shared_ptr<mtl::Device>& device, const SessionState& s,
                  const ns::Value& paths) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA16Float, kWidth, kHeight);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    auto in = device->newTexture(d), out = device->newTexture(d);
    const auto region = mtl::Region::make2D(0, 0, kWidth, kHeight);
    const std::vector<std::uint16_t> source = sessionSource();
    in->replaceRegion(region, 0, source.data(), kWidth * 8);
    QXExportTile src(in, device->registryID()), dst(out, device->registryID());
    src.setBounds(fx::Rect{0, 0, int(kWidth), int(kHeight)}, fx::kImageOriginTopLeft);
    dst.setBounds(fx::Rect{0, 0, int(kWidth), int(kHeight)}, fx::kImageOriginTopLeft);
    Rendered r;
    {
        std::lock_guard<std::recursive_mutex> guard(renderer.renderLock());
        r.ok = renderer.renderManagedSource(src, dst, uniformsOf(s), paths,
                                            ns::Value::data(ns::Bytes{}), QXInitialToolDocument(), s.cm, 0, &r.error);
    }
    r.halves.resize(kWidth * kHeight * 4);
    out->getBytes(r.halves.data(), kWidth * 8, region, 0);
    return r;
}

// Hundreds of renderers, each rendering a few states on either device and
// destroyed in random order, while states arrive through the session, the
// shared pipeline cache is now and then emptied (as its bound on entries does
// over a long session), and the host opens and closes up to 40 files of its own
// between renders. Each program is loaded by several renderers on both devices
// at once and outlives the loads that came first. Every frame renders and equals
// a fresh renderer's frame of its state on its device, and no program is built
// again once it is in the cache.
TEST(QXRendererLongSession, RenderersComeAndGoAndEveryStateRendersAsAFreshRendererDoes) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    mtl::RuntimeCompiler::shared().setCacheDirectory(QX_TEST_PROGRAM_CACHE);
    const std::shared_ptr<mtl::Device> devices[] = {mtl::CreateSystemDefaultDevice(),
                                                    mtl::Device::make("Session GPU", 4244)};
    mtl::DeviceListOverride list({devices[0], devices[1]});
    const std::vector<SessionState> states = sessionStates();
    qxtest::TemporaryFolder folder{"qx-long-session"};
    const std::string cube = folder / "input.cube";
    qx::testing::writeCubeFile(cube, 17, sessionLUT);
    const ns::Value paths(ns::Dictionary{{"input", ns::Value(cube)}});
    std::vector<Rendered> expected[2];
    for (int d = 0; d < 2; ++d)
        for (const SessionState& s : states) {
            QXRenderer fresh;
            expected[d].push_back(renderOn(fresh, devices[d], s, paths));
            ASSERT_TRUE(expected[d].back().ok) << expected[d].back().error.localizedDescription;
        }
    // Every program of the session is in the cache now.
    const std::uint64_t builds = mtl::RuntimeCompiler::shared().compilations();

    std::mt19937 rng(89);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    std::vector<std::unique_ptr<QXRenderer>> live;
    std::vector<int> hostFiles;
    // The host's own files, opened and closed between renders.
    auto hostWork = [&] {
        if (pick(8) != 0) return;
        if (hostFiles.empty() || pick(2) == 0) {
            for (std::size_t n = 1 + pick(40); n > 0; --n) hostFiles.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        } else {
            for (std::size_t n = 1 + pick(hostFiles.size()); n > 0; --n) {
                const std::size_t at = pick(hostFiles.size());
                close(hostFiles[at]);
                hostFiles.erase(hostFiles.begin() + std::ptrdiff_t(at));
            }
        }
    };
    int created = 0, renders = 0;
    std::size_t known = 1;
    auto renderAndCheck = [&](QXRenderer& renderer, std::size_t s, int d, int wave) {
        hostWork();
        const Rendered got = renderOn(renderer, devices[d], states[s], paths);
        ++renders;
        std::ostringstream what;
        what << "wave " << wave << ", render " << renders << ", state " << s << ", device " << d << ", " << live.size()
             << " renderers live, " << created << " created, " << hostFiles.size() << " host files open";
        EXPECT_TRUE(got.ok) << what.str() << ": " << got.error.localizedDescription;
        EXPECT_EQ(got.halves, expected[d][s].halves) << what.str();
        return got.ok && got.halves == expected[d][s].halves;
    };
    // Waves: a crowd of instances renders the states known so far on either
    // device; most of them go, in random order; a new state arrives, the pipeline
    // cache is emptied every other wave, and the instances left render every
    // state on both devices, loading programs again after the crowd's loads ended.
    for (int wave = 0; wave < int(states.size()); ++wave) {
        for (std::size_t n = 40 + pick(41); n > 0; --n) {
            live.push_back(std::make_unique<QXRenderer>());
            ++created;
            // Two states, each on both devices in either order.
            for (int k = 0; k < 2; ++k) {
                const std::size_t s = pick(known);
                const int first = int(pick(2));
                for (const int d : {first, 1 - first}) ASSERT_TRUE(renderAndCheck(*live.back(), s, d, wave));
            }
        }
        for (std::size_t keep = 1 + pick(3); live.size() > keep;) {
            live.erase(live.begin() + 1 + std::ptrdiff_t(pick(live.size() - 1)));  // the first instance stays
        }
        known = std::min(states.size(), known + 1);
        if (wave % 2 == 1) QXColorManagementGPUCache::sharedCache().removeAllObjects();
        for (std::size_t s = known; s-- > 0;)
            for (int d = 0; d < 2; ++d) ASSERT_TRUE(renderAndCheck(*live[pick(live.size())], s, d, wave));
    }
    for (const int fd : hostFiles) close(fd);
    EXPECT_GE(created, 200);
    EXPECT_EQ(mtl::RuntimeCompiler::shared().compilations(), builds) << "programs built again in " << renders << " renders";
}

}  // namespace

}  // namespace qx_renderer_long_session_test
