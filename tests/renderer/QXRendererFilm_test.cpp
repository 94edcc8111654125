// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage: the activity rules, the inactive copy, every
// part on a pattern with all alphas (changes, keeps alpha, stays finite), the
// mixer and the print against references, the mix, the vignette's radius, the
// grain's determinism across threads, chunk sizes, keys and row origins, its
// statistics, the budget and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "coreimage/CIContext.h"
#include "effect/QXColorTables.h"
#include "effect/QXLUTFile.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"
#include "renderer/kernels/QXFilmMath.h"
#include "RendererTestSupport.h"
#include "VNTestImages.h"

namespace qx_renderer_film_test {

namespace {

using qxtest::defaults;
std::shared_ptr<mtl::Texture> makeTexture(std::size_t w, std::size_t h, mtl::PixelFormat format = mtl::PixelFormat::RGBA16Float) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return mtl::CreateSystemDefaultDevice()->newTexture(d);
}

void upload(mtl::Texture& t, const std::vector<float>& rgba) {
    std::vector<std::uint16_t> halves(rgba.size());
    mtl::convertFloatToHalf(rgba.data(), halves.data(), rgba.size());
    t.replaceRegion(mtl::Region::make2D(0, 0, t.width(), t.height()), 0, halves.data(), t.width() * 8);
}

std::vector<std::uint16_t> halves(const mtl::Texture& t) {
    std::vector<std::uint16_t> h(t.width() * t.height() * 4);
    t.getBytes(h.data(), t.width() * 8, mtl::Region::make2D(0, 0, t.width(), t.height()), 0);
    return h;
}

// A 64 x 48 pattern of colours and gradients whose alphas run through 0, 0.25,
// 0.5, 0.75 and 1, with a few highlights above 1.
std::vector<float> pattern(std::size_t w = 64, std::size_t h = 48) {
    std::vector<float> v(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            float* p = &v[(y * w + x) * 4];
            p[0] = float(x) / float(w - 1);
            p[1] = float(y) / float(h - 1);
            p[2] = float((x * 3 + y * 5) % 17) / 16.0f;
            if ((x / 8 + y / 8) % 5 == 0) p[0] = p[1] = p[2] = 1.8f;
            p[3] = float((x + y) % 5) * 0.25f;
        }
    return v;
}

// A w x h frame of one grey, alpha 1.
std::vector<float> flatFrame(std::size_t w, std::size_t h, float grey) {
    std::vector<float> v(w * h * 4, grey);
    for (std::size_t i = 3; i < v.size(); i += 4) v[i] = 1;
    return v;
}

class QXRendererFilm : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        mtl::faults::reset();
        ci::faults::reset();
        qx::Error error;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        m_entry = m_renderer.device(0, &error);
        ASSERT_TRUE(m_entry) << error.localizedDescription;
        mtl::faults::resetCounters();
    }
    void TearDown() override {
        mtl::faults::reset();
        ci::faults::reset();
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        pool.setThreadCount(pool.capacity());
        pool.setRowsPerChunk(16);
    }

    // Renders `u` as a tool of `type` over `source` (rows top first unless
    // `origin` says otherwise); the destination's halves.
    std::vector<std::uint16_t> render(const QXUniforms& u, const std::vector<float>& source, std::size_t w = 64,
                                      std::size_t h = 48, const char* type = "film",
                                      fx::ImageOrigin origin = fx::kImageOriginTopLeft, qx::Error* error = nullptr,
                                      const ns::Value& masks = ns::Value()) {
        auto in = makeTexture(w, h), out = makeTexture(w, h);
        upload(*in, source);
        QXExportTile src(in, m_entry->device->registryID()), dst(out, m_entry->device->registryID());
        src.setBounds(fx::Rect{0, 0, int(w), int(h)}, origin);
        dst.setBounds(fx::Rect{0, 0, int(w), int(h)}, origin);
        qx::Error local;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        const bool ok = m_renderer.renderFilmTool(type, src, dst, u, masks, *m_entry, error ? error : &local);
        if (!error) {
            EXPECT_TRUE(ok) << local.localizedDescription;
        }
        return ok ? halves(*out) : std::vector<std::uint16_t>();
    }

    // Renders `u` as a tool of `type` from a half-float texture of `source` (w x
    // h, rows top first) into `out`, or into the source's own texture when `out`
    // is null (a tool run in place), its rows in `order`; the texture written,
    // null on failure.
    std::shared_ptr<mtl::Texture> renderInto(const QXUniforms& u, const std::vector<float>& source, std::size_t w,
                                             std::size_t h, std::shared_ptr<mtl::Texture> out, const char* type,
                                             qx::Error* error, fx::ImageOrigin order = fx::kImageOriginTopLeft) {
        auto in = makeTexture(w, h);
        upload(*in, source);
        if (!out) out = in;
        QXExportTile src(in, m_entry->device->registryID()), dst(out, m_entry->device->registryID());
        src.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
        dst.setBounds(fx::Rect{0, 0, int(w), int(h)}, order);
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        return m_renderer.renderFilmTool(type, src, dst, u, ns::Value(), *m_entry, error) ? out : nullptr;
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
};

std::vector<std::uint16_t> asHalves(const std::vector<float>& v) {
    std::vector<std::uint16_t> h(v.size());
    mtl::convertFloatToHalf(v.data(), h.data(), v.size());
    return h;
}

std::vector<float> asFloats(const std::vector<std::uint16_t>& h) {
    std::vector<float> f(h.size());
    mtl::convertHalfToFloat(h.data(), f.data(), h.size());
    return f;
}

// The grain of one colour `v` in double, from its three noise values: the
// luminance deviation w n (w = 4 Y (1 - Y) (1 + response (1 - 2 Y)) x amount x
// 0.08 x gain) taken as a share t = w n / Y of each channel's light, that share
// held below 1 in size by the odd roll-off beyond 0.75.
void grainOf(double (&v)[3], const double (&n)[3], double amount, double response, double colour, double gain = 1.0) {
    const double y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    const double held = std::clamp(y, 0.0, 1.0);
    const double r = y > 0 ? std::max(4 * (1 - held) * (1 + response * (1 - 2 * held)), 0.0) * amount * 0.08 * gain : 0.0;
    for (int c = 0; c < 3; ++c) {
        const double t = r * (n[0] + colour * (n[c] - n[0])), a = std::fabs(t);
        const double limited = a <= 0.75 ? t : std::copysign(0.75 + 0.25 * (a - 0.75) / (a - 0.5), t);
        v[c] += v[c] * limited;
    }
}

// The film blocks of the stage checks: film on, one part each.
QXUniforms filmStage(int stage) {
    QXUniforms u = defaults();
    u.film.enabled = 1;
    QXFilmSettings& f = u.film;
    switch (stage) {
    case 0: f.subtractiveEnabled = 1, f.gammaCyan = 1.4f, f.gammaYellow = 0.8f, f.density = 0.35f; break;
    case 1: f.halationEnabled = 1, f.scatter = 4, f.dyeTransmission = 60, f.boost = 2; break;
    case 2: f.bloomEnabled = 1, f.sensitivity = 1, f.diffusion = 3, f.intensity = 75; break;
    case 3: f.grainEnabled = 1, f.grainAmount = 0.7f, f.grainSize = 3, f.grainColor = 0.35f, u.filmFrameKey = 7; break;
    case 4: f.vignetteEnabled = 1, f.vignetteIntensity = 1, f.vignetteRadius = 15; break;
    case 5: u.filmPrint.x = 1, u.filmPrint.y = 1; break;
    }
    return u;
}

TEST(QXFilmRules, ActivityPrintListBytesAndGrainSigma) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    struct Case {
        const char* what;
        void (*edit)(QXUniforms&);
        bool film, mixer, print;
    };
    const Case cases[] = {
        {"defaults", [](QXUniforms&) {}, false, false, false},
        {"subtractive gamma", [](QXUniforms& u) { u.film.subtractiveEnabled = 1, u.film.gammaAll = 1.1f; }, true, false, false},
        {"subtractive at identity", [](QXUniforms& u) { u.film.subtractiveEnabled = 1; }, false, false, false},
        {"halation by transmission only", [](QXUniforms& u) { u.film.halationEnabled = 1, u.film.boost = 0, u.film.dyeTransmission = 5; }, true, false, false},
        {"halation without scatter", [](QXUniforms& u) { u.film.halationEnabled = 1, u.film.scatter = 0; }, false, false, false},
        {"bloom", [](QXUniforms& u) { u.film.bloomEnabled = 1; }, true, false, false},
        {"grain without amount", [](QXUniforms& u) { u.film.grainEnabled = 1; }, false, false, false},
        {"vignette", [](QXUniforms& u) { u.film.vignetteEnabled = 1; }, true, false, false},
        {"vignette intensity 0", [](QXUniforms& u) { u.film.vignetteEnabled = 1, u.film.vignetteIntensity = 0; }, false, false, false},
        {"print 8", [](QXUniforms& u) { u.filmPrint.x = 8; }, true, false, true},
        {"print 9", [](QXUniforms& u) { u.filmPrint.x = 9; }, false, false, false},
        {"print 0", [](QXUniforms& u) { u.filmPrint.x = 0; }, false, false, false},
        {"print strength 0", [](QXUniforms& u) { u.filmPrint.x = 2, u.filmPrint.y = 0; }, false, false, false},
        {"print with mix 0", [](QXUniforms& u) { u.filmPrint.x = 2, u.film.mix = 0; }, false, false, false},
        {"print with film off", [](QXUniforms& u) { u.filmPrint.x = 2, u.film.enabled = 0; }, false, false, false},
        {"mixer row", [](QXUniforms& u) { u.mixerRed.y = 0.2f; }, false, true, false},
        {"mixer identity, any mix", [](QXUniforms& u) { u.mixerMix = 0.3f, u.mixerRed.w = 5; }, false, false, false},
        {"mixer mix 0", [](QXUniforms& u) { u.mixerRed.y = 0.2f, u.mixerMix = 0; }, false, false, false},
        {"mixer off", [](QXUniforms& u) { u.mixerRed.y = 0.2f, u.mixerSectionEnabled = 0; }, false, false, false},
    };
    for (const Case& c : cases) {
        QXUniforms u = defaults();
        c.edit(u);
        EXPECT_EQ(QXFilmActive(u), c.film) << c.what;
        EXPECT_EQ(QXMixerActive(u), c.mixer) << c.what;
        EXPECT_EQ(QXFilmPrintActive(u), c.print) << c.what;
    }
    ASSERT_EQ(QXFilmPrintLooks().size(), 9u);
    EXPECT_EQ(QXFilmPrintLooks()[8], "agfa_cp30");
    QXUniforms u = defaults();
    u.filmPrint.x = 3.9f;
    EXPECT_EQ(QXFilmPrintLookIndex(u), 3);
    EXPECT_EQ(QXFilmPrintLookPath(3), std::string(QX_BUNDLE_DIR "/Resources/PrintLooks/kodak_2302_bw.qxlut"));
    EXPECT_EQ(QXFilmPrintLookPath(9), "");

    EXPECT_EQ(QXFilmBytesPerPixel(true, u.film), 16u);
    EXPECT_EQ(QXFilmBytesPerPixel(false, u.film), 32u);
    u.film.bloomEnabled = 1;
    EXPECT_EQ(QXFilmBytesPerPixel(false, u.film), 64u);

    EXPECT_NEAR(QXFilmGrainSigmaFactor(), 1.06, 1e-9);
    EXPECT_NEAR(QXFilmGrainSigma(2.0f), 0.424f, 1e-6f);
}

TEST_F(QXRendererFilm, InactiveToolIsAPlainCopyWithoutACommandBuffer) {
    const auto source = pattern();
    QXUniforms u = filmStage(3);
    u.film.mix = 0;
    EXPECT_EQ(render(u, source), asHalves(source));
    u = filmStage(5);
    u.film.enabled = 0;
    EXPECT_EQ(render(u, source), asHalves(source));
    u = filmStage(5);
    u.filmPrint.y = 0;
    EXPECT_EQ(render(u, source), asHalves(source));
    QXUniforms identity = defaults();
    identity.mixerMix = 0.4f;
    EXPECT_EQ(render(identity, source, 64, 48, "mixer"), asHalves(source));
    EXPECT_EQ(mtl::faults::counters().commandBuffers, 0u);
}

TEST_F(QXRendererFilm, EveryPartChangesTheFrameKeepsAlphaAndStaysFinite) {
    const auto source = pattern();
    const auto before = asHalves(source);
    for (int stage = 0; stage <= 5; ++stage) {
        SCOPED_TRACE(stage);
        mtl::faults::resetCounters();
        const auto after = render(filmStage(stage), source);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(mtl::faults::counters().commandBuffers, 1u);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            changed += after[i] != before[i];
            EXPECT_NE(after[i] & 0x7c00, 0x7c00) << "not finite at " << i;
            if (i % 4 == 3) {
                EXPECT_EQ(after[i], before[i]) << "alpha at " << i / 4;
            }
        }
        EXPECT_GT(changed, 20u);
    }
}

// Commits `cb` and reads the RGBA32Float texture `out` back.
std::vector<float> committedFloats(mtl::CommandBuffer& cb, const mtl::Texture& out) {
    cb.commit();
    EXPECT_EQ(cb.status(), mtl::CommandBufferStatus::Completed);
    const std::size_t w = out.width(), h = out.height();
    std::vector<float> v(w * h * 4);
    out.getBytes(v.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
    return v;
}

// One qxFilmPoint stage over RGBA32Float textures of one row of pixels.
std::vector<float> point(QXDeviceEntry& entry, const QXUniforms& u, int stage, bool managed, const std::vector<float>& in,
                         const std::vector<float>& second) {
    const std::size_t n = in.size() / 4;
    auto a = makeTexture(n, 1, mtl::PixelFormat::RGBA32Float), b = makeTexture(n, 1, mtl::PixelFormat::RGBA32Float),
         out = makeTexture(n, 1, mtl::PixelFormat::RGBA32Float);
    a->replaceRegion(mtl::Region::make2D(0, 0, n, 1), 0, in.data(), n * 16);
    b->replaceRegion(mtl::Region::make2D(0, 0, n, 1), 0, second.data(), n * 16);
    const QXFilmStageRecord record{stage, 0, u.filmFrameKey, managed ? 1u : 0u};
    auto cb = entry.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(entry.kernel("qxFilmPoint"));
    enc->setTexture(a, 0);
    enc->setTexture(b, 1);
    enc->setTexture(out, 2);
    enc->setBytes(&u, sizeof u, 0);
    enc->setBytes(&record, sizeof record, 1);
    enc->dispatchThreads(mtl::GridSize{n, 1, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    return committedFloats(*cb, *out);
}

// Each point stage against its formula, computed here in double with the C
// library's log2 and exp2, on colours with zeros, negatives, highlights and a NaN.
TEST_F(QXRendererFilm, PointStagesFollowTheirFormulas) {
    const float nan = std::nanf("");
    const std::vector<float> in = {0.18f, 0.18f, 0.18f, 1,  0.9f, 0.2f, 0.05f, 0.5f,  0, 0.4f, 1.5f, 0.25f,
                                   -0.2f, 0.3f, 0.6f, 1,    6.0f, 5.0f, 4.0f, 0,      0.02f, 0.5f, 0.01f, 0.75f,
                                   nan, 0.5f, 0.5f, 1,      1, 1, 1, 1,               0.3f, 0.7f, 0.1f, 0.6f,
                                   0.6f, 0.1f, 0.9f, 1,     0.001f, 0.002f, 0.003f, 1};
    std::vector<float> second = {0.5f, 0.4f, 0.3f, 1,  0.1f, 0.1f, 0.1f, 1,  2.0f, 1.0f, 0.5f, 1,  0.3f, 0.3f, 0.3f, 1,
                                 -1.2f, 0.7f, 1.9f, 1,  0.05f, 0.9f, -0.4f, 1,  1.1f, 0.2f, 0.3f, 1,  0.4f, 0.4f, 0.4f, 1,
                                 -0.6f, 1.3f, 0.2f, 1,  0.8f, -2.0f, 0.0f, 1,  0.25f, 0.5f, 0.75f, 1};
    auto luma = [](const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
    auto check = [&](const std::vector<float>& out, const std::vector<double>& expected, const char* what) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            double e = std::isnan(expected[i]) ? 0.0 : std::clamp(expected[i], -65504.0, 65504.0);
            EXPECT_NEAR(out[i], e, 2e-5 * std::fabs(e) + 1e-7) << what << ", pixel " << i / 4 << " channel " << i % 4;
        }
    };

    for (const float mode : {1.0f, 2.0f}) {
        for (const bool managed : {false, true}) {
            QXUniforms u = filmStage(0);
            u.film.densityMode = mode;
            u.film.gammaAll = 1.1f;
            const auto out = point(*m_entry, u, QXFilmStageSubtractive, managed, in, second);
            std::vector<double> expected(in.size());
            const double gain[3] = {1.1 * 1.4, 1.1, 1.1 * 0.8};
            for (std::size_t p = 0; p < in.size(); p += 4) {
                double l[3];
                for (int c = 0; c < 3; ++c) {
                    const double v = std::isnan(in[p + c]) ? 0.0 : double(in[p + c]);
                    l[c] = std::log2(std::max(v, 5.9604645e-8)) * gain[c];
                }
                const double ref = mode < 1.5f ? std::max({l[0], l[1], l[2]}) : (l[0] + l[1] + l[2]) / 3.0;
                for (int c = 0; c < 3; ++c) {
                    expected[p + c] = std::exp2(std::min(l[c] + 0.35 * (l[c] - ref), 15.99));
                    if (managed && in[p + c] < 0) expected[p + c] += in[p + c];
                }
                expected[p + 3] = in[p + 3];
            }
            check(out, expected, mode < 1.5f ? "subtractive, maximum" : "subtractive, average");
        }
    }
    {
        QXUniforms u = filmStage(1);
        const auto out = point(*m_entry, u, QXFilmStageHalation, false, in, second);
        std::vector<double> expected(in.size());
        for (std::size_t p = 0; p < in.size(); p += 4) {
            const double d = luma(&second[p]) - luma(&in[p]);  // a NaN difference glows nothing
            const double g = (d > 0 ? d : 0.0) * (0.5 * 2 + 0.6);
            const double tint[3] = {1.0, 0.25 + 0.5 * 0.6, 0.05 + 0.25 * 0.6};
            for (int c = 0; c < 3; ++c) expected[p + c] = in[p + c] + g * tint[c];
            expected[p + 3] = in[p + 3];
        }
        check(out, expected, "halation");
    }
    {
        QXUniforms u = filmStage(2);
        const auto out = point(*m_entry, u, QXFilmStageBloom, false, in, second);
        std::vector<double> expected(in.size());
        for (std::size_t p = 0; p < in.size(); ++p) expected[p] = p % 4 == 3 ? in[p] : in[p] + 0.75 * second[p];
        check(out, expected, "bloom");
    }
    {
        QXUniforms u = filmStage(3);
        u.film.grainSize = 1;
        u.film.grainResponse = 0.4f;
        const auto out = point(*m_entry, u, QXFilmStageGrain, false, in, second);
        std::vector<double> expected(in.size());
        for (std::size_t p = 0; p < in.size(); p += 4) {
            double v[3] = {in[p], in[p + 1], in[p + 2]};
            const double n[3] = {second[p], second[p + 1], second[p + 2]};
            grainOf(v, n, 0.7, 0.4, 0.35);
            for (int c = 0; c < 3; ++c) expected[p + c] = v[c];
            expected[p + 3] = in[p + 3];
        }
        check(out, expected, "grain");
    }
    {
        QXUniforms u = filmStage(4);
        const auto out = point(*m_entry, u, QXFilmStageVignette, false, in, second);
        std::vector<double> expected(in.size());
        for (std::size_t p = 0; p < in.size(); ++p) expected[p] = p % 4 == 3 ? in[p] : second[p];
        check(out, expected, "vignette");
    }
}

TEST_F(QXRendererFilm, MixerFollowsItsMatrixAndMix) {
    const auto source = pattern();
    QXUniforms u = defaults();
    u.mixerRed = {0.8f, 0.25f, -0.05f, 0};
    u.mixerBlue = {0.1f, 0, 0.9f, 0};
    for (float mix : {1.0f, 0.5f}) {
        u.mixerMix = mix;
        const auto out = asFloats(render(u, source, 64, 48, "mixer"));
        const auto in = asFloats(asHalves(source));
        for (std::size_t i = 0; i < in.size(); i += 4) {
            const float r = 0.8f * in[i] + 0.25f * in[i + 1] - 0.05f * in[i + 2], b = 0.1f * in[i] + 0.9f * in[i + 2];
            EXPECT_NEAR(out[i], in[i] + mix * (r - in[i]), 2e-3f) << i;
            EXPECT_NEAR(out[i + 1], in[i + 1], 2e-3f) << i;
            EXPECT_NEAR(out[i + 2], in[i + 2] + mix * (b - in[i + 2]), 2e-3f) << i;
            EXPECT_EQ(out[i + 3], in[i + 3]);
        }
    }
}

TEST_F(QXRendererFilm, FilmMixBlendsEveryPartHalfWay) {
    const auto source = pattern();
    for (int stage : {0, 5}) {
        QXUniforms u = filmStage(stage);
        const auto full = asFloats(render(u, source));
        u.film.mix = 0.5f;
        const auto half = asFloats(render(u, source));
        const auto in = asFloats(asHalves(source));
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(half[i], 0.5f * (in[i] + full[i]), 2e-3f * (1 + full[i])) << i;
    }
}

// A hard-edged rectangle over the left half: the film lands exactly there and the
// right half keeps the source exactly, for the film and for the mixer.
TEST_F(QXRendererFilm, MasksLimitTheToolToTheirArea) {
    const auto source = pattern();
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.centerX = 0.25f, p.centerY = 0.5f, p.width = 0.5f, p.height = 2.0f, p.feather = 0.0f, p.angle = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    const ns::Value masks(ns::Array{ns::Value(std::move(mask))});
    QXUniforms mixer = defaults();
    mixer.mixerRed = {0.5f, 0.5f, 0, 0};
    struct Case {
        const char* type;
        QXUniforms uniforms;
    } cases[] = {{"film", filmStage(0)}, {"mixer", mixer}};
    const auto in = asHalves(source);
    for (const Case& c : cases) {
        const auto whole = render(c.uniforms, source, 64, 48, c.type);
        const auto masked = render(c.uniforms, source, 64, 48, c.type, fx::kImageOriginTopLeft, nullptr, masks);
        ASSERT_EQ(masked.size(), in.size()) << c.type;
        int changed = 0;
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x)
                for (std::size_t ch = 0; ch < 4; ++ch) {
                    const std::size_t i = (y * 64 + x) * 4 + ch;
                    if (x < 28) {
                        EXPECT_EQ(masked[i], whole[i]) << c.type << " " << x << "," << y;
                    } else if (x >= 36) {
                        EXPECT_EQ(masked[i], in[i]) << c.type << " " << x << "," << y;
                    }
                    changed += x < 28 && whole[i] != in[i];
                }
        EXPECT_GT(changed, 100) << c.type;
    }
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 product(const Matrix3& a, const Matrix3& b) {
    Matrix3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[r][c] += a[r][k] * b[k][c];
    return m;
}

Matrix3 inverse(const Matrix3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix3 out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // The cofactor of (c, r) over the determinant.
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            out[r][c] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    return out;
}

// RGB to XYZ of a space from its primaries' and white's xy chromaticities.
Matrix3 rgbToXYZ(const double (&xy)[3][2], double wx, double wy) {
    auto XYZ = [](double x, double y) { return std::array<double, 3>{x / y, 1.0, (1.0 - x - y) / y}; };
    Matrix3 primaries{};
    for (int c = 0; c < 3; ++c) {
        const auto v = XYZ(xy[c][0], xy[c][1]);
        for (int r = 0; r < 3; ++r) primaries[r][c] = v[r];
    }
    const auto white = XYZ(wx, wy);
    const Matrix3 inv = inverse(primaries);
    for (int c = 0; c < 3; ++c) {
        const double scale = inv[c][0] * white[0] + inv[c][1] * white[1] + inv[c][2] * white[2];
        for (int r = 0; r < 3; ++r) primaries[r][c] *= scale;
    }
    return primaries;
}

// Linear Rec.709 to linear AP1 from the published chromaticities: ITU-R BT.709
// primaries and D65 (0.3127, 0.3290); the ACES AP1 primaries and white (0.32168,
// 0.33767) of SMPTE ST 2065-1 / S-2014-004; the Bradford cone matrix for the von
// Kries adaptation from one white to the other.
Matrix3 derivedRec709ToAP1() {
    const double rec709[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
    const double ap1[3][2] = {{0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}};
    const double d65[2] = {0.3127, 0.3290}, aces[2] = {0.32168, 0.33767};
    const Matrix3 bradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    auto cone = [&](const double (&w)[2]) {
        const std::array<double, 3> xyz = {w[0] / w[1], 1.0, (1.0 - w[0] - w[1]) / w[1]};
        std::array<double, 3> lms{};
        for (int r = 0; r < 3; ++r) lms[r] = bradford[r][0] * xyz[0] + bradford[r][1] * xyz[1] + bradford[r][2] * xyz[2];
        return lms;
    };
    const auto from = cone(d65), to = cone(aces);
    Matrix3 scale{};
    for (int i = 0; i < 3; ++i) scale[i][i] = to[i] / from[i];
    const Matrix3 adapt = product(inverse(bradford), product(scale, bradford));
    return product(inverse(rgbToXYZ(ap1, aces[0], aces[1])), product(adapt, rgbToXYZ(rec709, d65[0], d65[1])));
}

// The print look's matrices are the derived ones rounded to float, entry by
// entry, and each other's inverse.
TEST(QXFilmMath, Rec709AndAP1MatricesAreThePublishedOnesAndInverses) {
    const Matrix3 toAP1 = derivedRec709ToAP1(), fromAP1 = inverse(toAP1);
    Matrix3 used{}, usedBack{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(qxfilm::kRec709ToAP1[r][c], float(toAP1[r][c])) << r << "," << c;
            EXPECT_EQ(qxfilm::kAP1ToRec709[r][c], float(fromAP1[r][c])) << r << "," << c;
            used[r][c] = qxfilm::kRec709ToAP1[r][c];
            usedBack[r][c] = qxfilm::kAP1ToRec709[r][c];
        }
    // Each row of AP1 sums to 1 (white stays white), and the pair multiplies to the
    // identity within float rounding.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(toAP1[r][0] + toAP1[r][1] + toAP1[r][2], 1.0, 1e-12);
    const Matrix3 identity = product(usedBack, used);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(identity[r][c], r == c ? 1.0 : 0.0, 3e-7) << r << "," << c;
}

// The print against a reference of its own: Rec.709 to AP1 (Bradford, derived
// here from the primaries), ACEScct, the table's trilinear lookup, and back.
TEST_F(QXRendererFilm, PrintLookMatchesAReferenceAtItsStrength) {
    std::vector<float> table;
    std::uint32_t side = 0;
    ASSERT_TRUE(QXLUTReadCube(QXFilmPrintLookPath(1), table, side, nullptr));
    double toAP1[3][3];
    const Matrix3 derived = derivedRec709ToAP1();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) toAP1[r][c] = derived[r][c];
    auto cct = [](double x) { return x <= 0.0078125 ? 10.5402377416545 * x + 0.0729055341958355 : (std::log2(x) + 9.72) / 17.52; };
    auto linear = [](double v) { return v <= 0.155251141552511 ? (v - 0.0729055341958355) / 10.5402377416545 : std::exp2(v * 17.52 - 9.72); };
    const auto source = pattern();
    const auto in = asFloats(asHalves(source));
    for (float strength : {1.0f, 0.4f}) {
        QXUniforms u = filmStage(5);
        u.filmPrint.y = strength;
        const auto out = asFloats(render(u, source));
        for (std::size_t i = 0; i < in.size(); i += 4 * 7) {
            double ap1[3], coded[3];
            for (int r = 0; r < 3; ++r) ap1[r] = toAP1[r][0] * in[i] + toAP1[r][1] * in[i + 1] + toAP1[r][2] * in[i + 2];
            float rgb[3], looked[3];
            for (int c = 0; c < 3; ++c) rgb[c] = float(std::clamp(cct(ap1[c]), 0.0, 1.0));
            QXLUTSample(table.data(), side, rgb, looked);
            for (int c = 0; c < 3; ++c) coded[c] = linear(looked[c]);
            // AP1 back to Rec.709: the inverse of toAP1 by Cramer's rule.
            const double (&m)[3][3] = toAP1;
            const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
            double back[3];
            for (int c = 0; c < 3; ++c) {
                double col[3][3];
                std::memcpy(col, m, sizeof col);
                for (int r = 0; r < 3; ++r) col[r][c] = coded[r];
                back[c] = (col[0][0] * (col[1][1] * col[2][2] - col[1][2] * col[2][1]) - col[0][1] * (col[1][0] * col[2][2] - col[1][2] * col[2][0]) +
                           col[0][2] * (col[1][0] * col[2][1] - col[1][1] * col[2][0])) / det;
            }
            for (int c = 0; c < 3; ++c) {
                const double expected = in[i + c] + strength * (back[c] - in[i + c]);
                EXPECT_NEAR(out[i + c], expected, 3e-3 * (1 + std::fabs(expected))) << i / 4 << " channel " << c;
            }
            EXPECT_EQ(out[i + 3], in[i + 3]);
        }
    }
}

// Subtractive density, grain, vignette, print and mix run as one pass; the frame
// is rounded to half once, at its end. Held against the same parts computed here
// in double (the noise, an input, as the kernel makes it; the print table
// interpolated in double; the vignette as the vignette effect defines it), on
// colours with highlights and a hard-edged and a soft vignette: every component
// within half a half-float step of the double result, plus 1e-4 of the largest
// colour the print and the mixes combine for the float arithmetic and fast log2
// and exp2 of the kernels (the worst component takes 0.97 of that). Rounding to
// half after every part, as one pass per part does, misses the bound by 2.7 times.
TEST_F(QXRendererFilm, FusedPointPartsMatchADoublePrecisionChain) {
    const std::size_t w = 64, h = 48;
    std::vector<float> table;
    std::uint32_t side = 0;
    ASSERT_TRUE(QXLUTReadCube(QXFilmPrintLookPath(1), table, side, nullptr));
    const Matrix3 toAP1 = derivedRec709ToAP1(), fromAP1 = inverse(toAP1);
    const auto in = asFloats(asHalves(pattern(w, h)));
    auto finite = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -65504.0, 65504.0); };
    for (const float falloff : {0.0f, 0.4f}) {
        SCOPED_TRACE(falloff);
        QXUniforms u = filmStage(0);
        QXFilmSettings& f = u.film;
        f.densityMode = 1;
        f.grainEnabled = 1, f.grainAmount = 0.7f, f.grainSize = 1, f.grainColor = 0.35f, f.grainResponse = 0.2f;
        f.vignetteEnabled = 1, f.vignetteIntensity = 0.9f, f.vignetteRadius = 30, f.vignetteFalloff = falloff;
        f.mix = 0.8f;
        u.filmPrint.x = 1, u.filmPrint.y = 0.7f;
        u.filmFrameKey = 9;
        const auto out = asFloats(render(u, pattern(w, h), w, h));
        ASSERT_EQ(out.size(), in.size());
        const double radius = 0.3 * double(w), inner = radius * (1.0 - falloff), outer = radius * (1.0 + falloff);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x0 = 0; x0 < w; x0 += 8) {
                qxfilm::u32x8 counter;
                qxfilm::noiseCounter(qxfilm::u32x8{0, 1, 2, 3, 4, 5, 6, 7} + std::uint32_t(x0), qxfilm::u32x8{} + std::uint32_t(y),
                                     9u, counter);
                qxfilm::f32x8 noise[4];
                qxfilm::gaussians(counter, noise);
                for (std::size_t i = 0; i < 8; ++i) {
                    const std::size_t x = x0 + i, at = (y * w + x) * 4;
                    double s[3], v[3];
                    for (int c = 0; c < 3; ++c) s[c] = in[at + std::size_t(c)];
                    // Subtractive density, maximum reference.
                    const double gain[3] = {1.4, 1.0, 0.8};
                    double l[3];
                    for (int c = 0; c < 3; ++c) l[c] = std::log2(std::max(s[c], 5.9604645e-8)) * gain[c];
                    const double ref = std::max({l[0], l[1], l[2]});
                    for (int c = 0; c < 3; ++c) v[c] = finite(std::exp2(std::min(l[c] + 0.35 * (l[c] - ref), 15.99)));
                    // Grain.
                    const double n[3] = {noise[0][i], noise[1][i], noise[2][i]};
                    grainOf(v, n, 0.7, 0.2, 0.35);
                    for (double& c : v) c = finite(c);
                    // Vignette.
                    const double dx = double(x) + 0.5 - double(w) / 2, dy = double(y) + 0.5 - double(h) / 2;
                    const double d = std::sqrt(dx * dx + dy * dy);
                    double t = outer > inner ? std::clamp((d - inner) / (outer - inner), 0.0, 1.0) : (d > inner ? 1.0 : 0.0);
                    t = outer > inner ? t * t * (3 - 2 * t) : t;
                    for (int c = 0; c < 3; ++c) v[c] = finite(v[c] * std::max(0.0, 1.0 - 0.9 * t));
                    // Print at 0.7: AP1, ACEScct, the table in double, back.
                    double code[3], looked[3] = {0, 0, 0}, lin[3];
                    for (int r = 0; r < 3; ++r) {
                        const double a = toAP1[r][0] * v[0] + toAP1[r][1] * v[1] + toAP1[r][2] * v[2];
                        code[r] = std::clamp(a <= 0.0078125 ? 10.5402377416545 * a + 0.0729055341958355
                                                            : (std::log2(a) + 9.72) / 17.52,
                                             0.0, 1.0) * double(side - 1);
                    }
                    std::size_t i0[3];
                    double fr[3];
                    for (int c = 0; c < 3; ++c) {
                        i0[c] = std::min(std::size_t(code[c]), std::size_t(side - 2));
                        fr[c] = code[c] - double(i0[c]);
                    }
                    for (unsigned k = 0; k < 8; ++k) {
                        const unsigned dr = k & 1u, dg = (k >> 1) & 1u, db = (k >> 2) & 1u;
                        const double wk = (dr ? fr[0] : 1 - fr[0]) * (dg ? fr[1] : 1 - fr[1]) * (db ? fr[2] : 1 - fr[2]);
                        const std::size_t index = (((i0[2] + db) * side + (i0[1] + dg)) * side + (i0[0] + dr)) * 4;
                        for (int c = 0; c < 3; ++c) looked[c] += wk * table[index + std::size_t(c)];
                    }
                    for (int c = 0; c < 3; ++c)
                        lin[c] = looked[c] <= 0.155251141552511 ? (looked[c] - 0.0729055341958355) / 10.5402377416545
                                                                : std::min(std::exp2(looked[c] * 17.52 - 9.72), 65504.0);
                    double back[3];
                    for (int r = 0; r < 3; ++r) back[r] = fromAP1[r][0] * lin[0] + fromAP1[r][1] * lin[1] + fromAP1[r][2] * lin[2];
                    // The float arithmetic's share scales with the largest colour the
                    // last two parts mix (the matrix and the mixes cancel).
                    const double scale = std::max({std::fabs(back[0]), std::fabs(back[1]), std::fabs(back[2]), std::fabs(v[0]),
                                                   std::fabs(v[1]), std::fabs(v[2]), std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])});
                    for (int c = 0; c < 3; ++c) v[c] = finite(v[c] + 0.7 * (back[c] - v[c]));
                    // Film mix.
                    for (int c = 0; c < 3; ++c) {
                        const double expected = s[c] + 0.8 * (v[c] - s[c]);
                        const double step = std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(expected), 6.1035e-5)), -14) - 10);
                        const double error = std::fabs(out[at + std::size_t(c)] - expected);
                        const double bound = 0.5 * step + 1e-4 * scale;
                        EXPECT_LE(error, bound)
                            << x << "," << y << " channel " << c << ": " << out[at + std::size_t(c)] << " against " << expected;
                    }
                    EXPECT_EQ(out[at + 3], in[at + 3]);
                }
            }
    }
}

TEST_F(QXRendererFilm, VignetteRadiusIsAShareOfTheLongerSide) {
    // Radius 50 on 1920 x 1080: 960 pixels. With no falloff and intensity 1 the
    // pixel whose centre lies 959.5 from the centre stays, the corners go black.
    const std::size_t w = 1920, h = 1080;
    std::vector<float> grey(w * h * 4, 0.5f);
    QXUniforms u = filmStage(4);
    u.film.vignetteRadius = 50;
    u.film.vignetteFalloff = 0;
    const auto out = asFloats(render(u, grey, w, h));
    auto at = [&](std::size_t x, std::size_t y) { return out[(y * w + x) * 4]; };
    EXPECT_EQ(at(0, 540), 0.5f);
    EXPECT_EQ(at(1919, 539), 0.5f);
    EXPECT_EQ(at(0, 0), 0.0f);
    EXPECT_EQ(at(1919, 1079), 0.0f);
    EXPECT_EQ(at(960, 0), 0.5f);
}

// The vignette's factor in float against the vignette effect's in double, on
// 1920 x 1080 and an odd 4K-wide frame whose corners lie past 2048 pixels: the
// chain's vignette alone on white RGBA32Float, so each output is the factor
// itself. The hard edge exact, pixel for pixel, as are the pixels inside the inner
// radius. On the ramp the float distance (within 1.5 x 2^-24 of d) moves the
// ramp's position by that over the ramp's width, and the smoothstep's slope (at
// most 1.5) and the intensity scale it: the bound is twice that plus a few float
// steps (3.3e-6 measured on the narrowest ramp here, 23 pixels at 588; far below
// half a half-float step).
TEST_F(QXRendererFilm, VignetteFactorMatchesDoublePrecision) {
    struct Case {
        std::size_t w, h;
        float radius, falloff, intensity;
    };
    for (const Case c : {Case{1920, 1080, 30, 0.02f, 1.0f}, Case{1920, 1080, 50, 0, 1.0f}, Case{3841, 2161, 56, 0, 0.7f},
                         Case{3841, 2161, 80, 0.5f, 1.5f}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " radius " << c.radius << " falloff " << c.falloff);
        QXUniforms u = filmStage(4);
        u.film.vignetteRadius = c.radius, u.film.vignetteFalloff = c.falloff, u.film.vignetteIntensity = c.intensity;
        const QXFilmChainRecord record = QXFilmChainRecordFor(u, QXFilmChainVignette, false, c.w, c.h);
        auto white = makeTexture(c.w, c.h, mtl::PixelFormat::RGBA32Float), out = makeTexture(c.w, c.h, mtl::PixelFormat::RGBA32Float);
        const std::vector<float> ones(c.w * 4, 1.0f);
        for (std::size_t y = 0; y < c.h; ++y) white->replaceRegion(mtl::Region::make2D(0, y, c.w, 1), 0, ones.data(), c.w * 16);
        auto cb = m_entry->queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(m_entry->kernel("qxFilmChain"));
        for (std::size_t i = 0; i < 6; ++i) enc->setTexture(i == 4 ? m_entry->identity : white, i);
        enc->setTexture(out, 6);
        enc->setBytes(&u, sizeof u, 0);
        enc->setBytes(&record, sizeof record, 1);
        enc->dispatchThreads(mtl::GridSize{c.w, c.h, 1}, mtl::GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
        std::vector<float> row(c.w * 4);
        double worst = 0;
        for (std::size_t y = 0; y < c.h; ++y) {
            out->getBytes(row.data(), c.w * 16, mtl::Region::make2D(0, y, c.w, 1), 0);
            for (std::size_t x = 0; x < c.w; ++x) {
                const double dx = double(x) + 0.5 - record.vignetteCenterX, dy = double(y) + 0.5 - record.vignetteCenterY;
                const double d = std::sqrt(dx * dx + dy * dy), inner = record.vignetteInner, outer = record.vignetteOuter;
                double v = d > inner ? 1.0 : 0.0;
                if (outer > inner) {
                    const double t = std::clamp((d - inner) / (outer - inner), 0.0, 1.0);
                    v = t * t * (3 - 2 * t);
                }
                const double expected = std::max(0.0, 1.0 - record.vignetteIntensity * v);
                if (outer <= inner || d <= inner) {
                    ASSERT_EQ(row[x * 4], float(expected)) << x << "," << y;
                } else {
                    worst = std::max(worst, std::fabs(row[x * 4] - expected));
                }
                ASSERT_EQ(row[x * 4 + 3], 1.0f);
            }
        }
        const double inner = record.vignetteInner, outer = record.vignetteOuter;
        const double bound = outer > inner ? 2.0 * 1.5 * std::fabs(record.vignetteIntensity) *
                                                     (1.5 * outer / (outer - inner) + 4.0) * std::ldexp(1.0, -24) +
                                                 std::ldexp(1.0, -22)
                                           : 0.0;
        EXPECT_LE(worst, bound);
    }
}

// qxFilmChain with `parts` over a w x h RGBA32Float frame (rows of `in`
// repeated), the halation blur the luminance of `second` (a plane, as the
// blur writes it): the image is never rounded to half.
std::vector<float> chainFloats(QXDeviceEntry& entry, const QXUniforms& u, std::uint32_t parts, bool managed,
                               const std::vector<float>& in, const std::vector<float>& second, std::size_t h) {
    const std::size_t w = in.size() / 4;
    auto a = makeTexture(w, h, mtl::PixelFormat::RGBA32Float), b = makeTexture(w, h, mtl::PixelFormat::RGBA32Float),
         luminance = makeTexture(w, h, mtl::PixelFormat::R32Float), out = makeTexture(w, h, mtl::PixelFormat::RGBA32Float);
    std::vector<float> row((w + 7) / 8 * 8);
    for (std::size_t y = 0; y < h; ++y) {
        a->replaceRegion(mtl::Region::make2D(0, y, w, 1), 0, in.data(), w * 16);
        b->replaceRegion(mtl::Region::make2D(0, y, w, 1), 0, second.data(), w * 16);
        QXFilmLuminanceRow(*b, y, row.data());
        luminance->replaceRegion(mtl::Region::make2D(0, y, w, 1), 0, row.data(), w * 4);
    }
    const QXFilmChainRecord record = QXFilmChainRecordFor(u, parts, managed, w, h);
    auto cb = entry.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(entry.kernel("qxFilmChain"));
    for (std::size_t i = 0; i < 6; ++i) enc->setTexture(i == 4 ? entry.identity : i == 1 ? luminance : a, i);
    enc->setTexture(out, 6);
    enc->setBytes(&u, sizeof u, 0);
    enc->setBytes(&record, sizeof record, 1);
    enc->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    return committedFloats(*cb, *out);
}

// The chain holds each part's result to the finite half range as the part's own
// pass does, but leaves out the holds that cannot change a bit: after the
// subtractive density (all but the floor at -65504 of a managed finishing) and
// after a vignette that darkens a pixel another part held. On float frames of
// extreme values (+-65504, +-inf, NaN, -0, subnormals), every bit as the parts'
// own passes give them, with a vignette that darkens and one that brightens
// (intensity below 0, where the hold is needed), hard-edged and soft.
TEST_F(QXRendererFilm, ChainHoldsEveryPartAsItsOwnPassDoes) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 0.18f, 1.0f, 2.5f, -0.3f, 60000.0f, 65504.0f, -65504.0f,
                            70000.0f, -70000.0f, inf, -inf, nan};
    // Every value in every channel against varied neighbours, on a row long
    // enough to reach the vignette's ramp and its darkest corners.
    const std::size_t w = 96, h = 40, count = std::size(values);
    std::vector<float> in(w * 4), blur(w * 4);
    for (std::size_t x = 0; x < w; ++x)
        for (std::size_t c = 0; c < 4; ++c) {
            in[x * 4 + c] = c == 3 ? 0.5f : values[(x + 5 * c) % count];
            blur[x * 4 + c] = c == 3 ? 1.0f : values[(3 * x + 7 * c + 1) % count];
        }
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    QXUniforms u = filmStage(1);
    u.film.subtractiveEnabled = 1, u.film.gammaAll = 1.1f, u.film.gammaCyan = 1.3f, u.film.density = 0.4f;
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "managed" : "display");
        const auto chained = chainFloats(*m_entry, u, QXFilmChainSubtractive, managed, in, blur, 1);
        const auto own = point(*m_entry, u, QXFilmStageSubtractive, managed, in, blur);
        for (std::size_t i = 0; i < own.size(); ++i) ASSERT_EQ(bits(chained[i]), bits(own[i])) << "value " << i;
    }
    u.film.subtractiveEnabled = 0;
    u.film.halationEnabled = 1, u.film.boost = 1.5f, u.film.dyeTransmission = 30;
    u.film.vignetteEnabled = 1, u.film.vignetteRadius = 40;
    const std::vector<float> white(w * 4, 1.0f);
    for (const float intensity : {0.8f, -0.8f})
        for (const float falloff : {0.0f, 0.4f}) {
            SCOPED_TRACE(testing::Message() << "intensity " << intensity << " falloff " << falloff);
            u.film.vignetteIntensity = intensity, u.film.vignetteFalloff = falloff;
            const auto factor = chainFloats(*m_entry, u, QXFilmChainVignette, false, white, white, h);
            const auto halo = point(*m_entry, u, QXFilmStageHalation, false, in, blur);
            const auto chained = chainFloats(*m_entry, u, QXFilmChainHalation | QXFilmChainVignette, false, in, blur, h);
            std::size_t beyond = 0;
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t i = 0; i < w * 4; ++i) {
                    const float k = factor[y * w * 4 + i], p = halo[i];
                    const float expected = i % 4 == 3 ? p : std::clamp(std::isnan(p * k) ? 0.0f : p * k, -65504.0f, 65504.0f);
                    beyond += i % 4 != 3 && std::fabs(p * k) > 65504.0f;
                    ASSERT_EQ(bits(chained[y * w * 4 + i]), bits(expected)) << "row " << y << " value " << i;
                }
            // Brightening pushes held values past the half range: the case the hold is for.
            EXPECT_EQ(beyond > 0, intensity < 0);
        }
}

// Runs qxFilmNoise alone into a w x h RGBA32Float texture.
std::vector<float> noise(QXDeviceEntry& entry, std::uint32_t key, std::uint32_t flip, std::size_t w, std::size_t h) {
    auto out = makeTexture(w, h, mtl::PixelFormat::RGBA32Float);
    auto cb = entry.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(entry.kernel("qxFilmNoise"));
    enc->setTexture(out, 0);
    enc->setBytes(&key, 4, 0);
    enc->setBytes(&flip, 4, 1);
    enc->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    return committedFloats(*cb, *out);
}

TEST_F(QXRendererFilm, GrainNoiseIsAPureFunctionOfPositionAndKey) {
    const std::size_t w = 203, h = 157;
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    std::vector<float> reference;
    for (unsigned threads : {1u, 2u, 8u}) {
        for (std::size_t chunk : {1u, 16u}) {
            pool.setThreadCount(std::min(threads, pool.capacity()));
            pool.setRowsPerChunk(chunk);
            const auto v = noise(*m_entry, 7, 0, w, h);
            if (reference.empty()) reference = v;
            EXPECT_EQ(0, std::memcmp(v.data(), reference.data(), v.size() * 4)) << threads << " threads, chunk " << chunk;
        }
    }
    // Another key: almost every value differs.
    const auto other = noise(*m_entry, 8, 0, w, h);
    std::size_t same = 0;
    for (std::size_t i = 0; i < other.size(); ++i) same += other[i] == reference[i];
    EXPECT_LT(same, other.size() / 1000);
    // A bottom-up texture holds the same noise with its rows turned over.
    const auto flipped = noise(*m_entry, 7, 1, w, h);
    for (std::size_t y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(&flipped[y * w * 4], &reference[(h - 1 - y) * w * 4], w * 16)) << y;
}

// The whole film in its fused passes against the same parts rendered one tool at a
// time (each render's output the next one's source, the film mix taken here): the
// staged frames are rounded to half after every part, so the two agree to a few
// half steps. A part reading another part's texture, or running out of order,
// lands far outside that.
TEST_F(QXRendererFilm, FusedFilmMatchesItsPartsRenderedOneByOne) {
    const std::size_t w = 83, h = 61;
    const auto source = pattern(w, h);
    QXUniforms all = defaults();
    all.film.enabled = 1;
    const int stages[] = {0, 1, 2, 3, 4, 5};
    for (int stage : stages) {
        const QXUniforms one = filmStage(stage);
        QXFilmSettings& f = all.film;
        const QXFilmSettings& o = one.film;
        switch (stage) {
        case 0: f.subtractiveEnabled = 1, f.gammaCyan = o.gammaCyan, f.gammaYellow = o.gammaYellow, f.density = o.density; break;
        case 1: f.halationEnabled = 1, f.scatter = o.scatter, f.dyeTransmission = o.dyeTransmission, f.boost = o.boost; break;
        case 2: f.bloomEnabled = 1, f.sensitivity = o.sensitivity, f.diffusion = o.diffusion, f.intensity = o.intensity; break;
        case 3: f.grainEnabled = 1, f.grainAmount = o.grainAmount, f.grainSize = o.grainSize, f.grainColor = o.grainColor; break;
        case 4: f.vignetteEnabled = 1, f.vignetteIntensity = 0.6f, f.vignetteRadius = 30; break;
        case 5: all.filmPrint = one.filmPrint; break;
        }
    }
    all.filmFrameKey = 7;
    all.film.mix = 0.8f;
    for (const bool bloomAndGrain : {true, false}) {
        SCOPED_TRACE(bloomAndGrain ? "every part" : "without bloom, grain of one pixel");
        QXUniforms u = all;
        if (!bloomAndGrain) u.film.bloomEnabled = 0, u.film.grainSize = 1;
        const auto fused = asFloats(render(u, source, w, h));
        // One part at a time, in the film's order.
        std::vector<float> staged = asFloats(asHalves(source));
        for (int stage : stages) {
            QXUniforms one = u;
            one.film.mix = 1;
            QXFilmSettings& f = one.film;
            f.subtractiveEnabled *= stage == 0, f.halationEnabled *= stage == 1, f.bloomEnabled *= stage == 2;
            f.grainEnabled *= stage == 3, f.vignetteEnabled *= stage == 4;
            if (stage != 5) one.filmPrint.y = 0;
            if (!QXFilmActive(one)) continue;
            staged = asFloats(render(one, staged, w, h));
        }
        const auto in = asFloats(asHalves(source));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float expected = i % 4 == 3 ? in[i] : in[i] + 0.8f * (staged[i] - in[i]);
            EXPECT_NEAR(fused[i], expected, 4e-3f * std::fabs(expected) + 2e-3f) << "pixel " << i / 4 << " channel " << i % 4;
        }
    }
}

// The bloom source of `current` into `out` as the film's kernels make it: the
// sparse pre-blur along rows into `planes`, then qxFilmBloomSource; whether the
// commands completed.
bool runBloomSource(QXDeviceEntry& entry, const std::shared_ptr<mtl::Texture>& current,
                    const std::shared_ptr<mtl::Texture> (&planes)[3], const std::shared_ptr<mtl::Texture>& out,
                    const QXFilmSettings& f, std::uint32_t codeValues = 0) {
    auto cb = entry.queue->commandBuffer();
    for (const bool rows : {true, false}) {
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(entry.kernel(rows ? "qxFilmSparseRows" : "qxFilmBloomSource"));
        const std::vector<std::shared_ptr<mtl::Texture>> textures =
            rows ? std::vector{current, planes[0], planes[1], planes[2]} : std::vector{planes[0], planes[1], planes[2], current, out};
        for (std::size_t i = 0; i < textures.size(); ++i) enc->setTexture(textures[i], i);
        if (!rows) enc->setBytes(&f, sizeof f, 0);
        enc->setBytes(&codeValues, sizeof codeValues, rows ? 0 : 1);
        enc->dispatchThreads(mtl::GridSize{current->width(), current->height(), 1}, mtl::GridSize{16, 16, 1});
        enc->endEncoding();
    }
    cb->commit();
    return cb->status() == mtl::CommandBufferStatus::Completed;
}

// The bloom source (the sparse pre-blur along rows, then along columns with the
// bright part) against the same computed here in double: on a frame whose width
// is no multiple of 8, and on a single row, where the passes get spans that start
// inside the row.
TEST_F(QXRendererFilm, BloomSourceIsTheSparseBlurOfTheBrightPart) {
    const double weights[7] = {0.0276766, 0.111357, 0.2476155, 0.3267016, 0.2476155, 0.111357, 0.0276766};
    struct Size {
        std::size_t w, h;
    };
    for (const Size size : {Size{37, 29}, Size{700, 1}}) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        const std::size_t w = size.w, h = size.h;
        std::vector<float> image(w * h * 4);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = float((i * 2654435761u) % 1000) / 400.0f;
        auto current = makeTexture(w, h, mtl::PixelFormat::RGBA32Float), out = makeTexture(w, h, mtl::PixelFormat::RGBA32Float);
        current->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, image.data(), w * 16);
        std::shared_ptr<mtl::Texture> planes[3];
        for (auto& plane : planes) plane = makeTexture(w, h, mtl::PixelFormat::R32Float);
        QXFilmSettings f = defaults().film;
        f.sensitivity = 40;
        ASSERT_TRUE(runBloomSource(*m_entry, current, planes, out, f));
        std::vector<float> got(w * h * 4);
        out->getBytes(got.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
        auto at = [&](long x, long y, int c) {
            return double(image[(std::size_t(std::clamp(y, 0L, long(h) - 1)) * w + std::size_t(std::clamp(x, 0L, long(w) - 1))) * 4 +
                                std::size_t(c)]);
        };
        const double threshold = 1.0 - 40.0 / 100.0;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                double s[3];
                for (int c = 0; c < 3; ++c) {
                    double sum = 0;
                    for (int j = 0; j < 7; ++j)
                        for (int k = 0; k < 7; ++k) sum += weights[j] * weights[k] * at(long(x) + 4 * (k - 3), long(y) + 4 * (j - 3), c);
                    s[c] = 0.5 * (sum + at(long(x), long(y), c));
                }
                const double t = std::clamp(0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2] - (threshold - 0.5), 0.0, 1.0);
                const double weight = t * t * (3 - 2 * t);
                const float* p = &got[(y * w + x) * 4];
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(p[c], std::max(s[c], 0.0) * weight, 1e-5 * (1 + s[c])) << x << "," << y << " channel " << c;
                EXPECT_EQ(p[3], 0.0f);
            }
    }
}

// The halation in the bloom's row pass against the halation's own chain pass
// followed by the row pass: the same image and the same planes, bit for bit, on
// half and float frames, a frame whose width is no multiple of 8 and a single
// row (spans starting inside the row), with values past the half range, inf and
// NaN.
// The bloom's blur makes its bright source row by row as it reads it: each row
// has the bits qxFilmBloomSource stores to a half-float texture (on a width
// that is no multiple of 8, zeros past it), and the film neither dispatches that
// kernel nor holds a texture for its frame.
TEST_F(QXRendererFilm, BloomBlursItsBrightSourceWithoutStoringIt) {
    const std::size_t w = 37, h = 29;
    auto current = makeTexture(w, h), stored = makeTexture(w, h);
    upload(*current, pattern(w, h));
    std::shared_ptr<mtl::Texture> planes[3];
    for (auto& plane : planes) plane = makeTexture(w, h, mtl::PixelFormat::R32Float);
    QXFilmSettings f = defaults().film;
    f.sensitivity = 40;
    ASSERT_TRUE(runBloomSource(*m_entry, current, planes, stored, f));
    const auto expected = asFloats(halves(*stored));
    const std::size_t padded = (w + 7) / 8 * 8;
    std::vector<float> rows(3 * padded, -1.0f);
    float* const channels[3] = {rows.data(), rows.data() + padded, rows.data() + 2 * padded};
    int lit = 0;
    for (std::size_t y = 0; y < h; ++y) {
        QXFilmBloomSourcePlanes(*planes[0], *planes[1], *planes[2], *current, f, false, y, channels);
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t x = 0; x < padded; ++x) {
                const float want = x < w ? expected[(y * w + x) * 4 + c] : 0.0f;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(channels[c][x]), std::bit_cast<std::uint32_t>(want))
                    << "row " << y << " pixel " << x << " channel " << c;
                lit += channels[c][x] > 0.0f;
            }
    }
    EXPECT_GT(lit, 100);

    QXUniforms u = filmStage(2);
    u.film.diffusion = 8;
    render(u, pattern(), 64, 48);  // warm: kernels
    mtl::faults::resetCounters();
    EXPECT_NE(render(u, pattern(), 64, 48), asHalves(pattern()));
    const mtl::Counters counters = mtl::faults::counters();
    EXPECT_EQ(counters.dispatchesOf("qxFilmBloomSource"), 0u);
    // The helper's two textures, the three planes and the diffused bloom.
    EXPECT_EQ(counters.allocations, 2u + 3u + 1u);
}

TEST_F(QXRendererFilm, HalationInTheRowPassMatchesItsChainPass) {
    const float values[] = {0.0f, -0.0f, 0.18f, 1.0f, 3.5f, -0.4f, 60000.0f, 65504.0f, -65504.0f,
                            std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 0.02f};
    QXUniforms u = filmStage(1);
    u.film.boost = 1.5f, u.film.dyeTransmission = 30;
    struct Size {
        std::size_t w, h;
    };
    // Light; code values; code values before a display tone mapping in Rec.709
    // and in Display P3 (the glow's floor, in the film's gamut and in another).
    for (const int light : {0, 1, 2, 3})
    for (const auto format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float})
        for (const Size size : {Size{37, 29}, Size{700, 1}}) {
            const std::uint32_t codes = light > 0 ? 1u : 0u;
            const QXFilmToneFollow tone = light == 2 ? QXFilmToneFollowFor(22, 22)
                                          : light == 3 ? QXFilmToneFollowFor(22, 20)
                                                       : QXFilmToneFollow{};
            SCOPED_TRACE(testing::Message() << size.w << " x " << size.h << (format == mtl::PixelFormat::RGBA16Float ? " half" : " float")
                                            << (codes ? ", code values" : "") << (tone.on ? ", tone mapped" : ""));
            const std::size_t w = size.w, h = size.h;
            std::vector<float> image(w * h * 4), blurred(w * h);
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = i % 4 == 3 ? 0.75f : i % 7 == 0 ? values[(i / 7) % std::size(values)] : float((i * 2654435761u) % 1000) / 400.0f;
            for (std::size_t i = 0; i < blurred.size(); ++i) blurred[i] = float((i * 40503u) % 1000) / 300.0f;
            auto upload = [&](const std::vector<float>& v) {
                auto t = makeTexture(w, h, format);
                if (format == mtl::PixelFormat::RGBA32Float) {
                    t->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, v.data(), w * 16);
                } else {
                    std::vector<std::uint16_t> halves(v.size());
                    mtl::convertFloatToHalf(v.data(), halves.data(), v.size());
                    t->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, halves.data(), w * 8);
                }
                return t;
            };
            auto current = upload(image), blur = makeTexture(w, h, mtl::PixelFormat::R32Float);
            blur->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, blurred.data(), w * 4);  // the blurred luminance
            struct Result {
                std::shared_ptr<mtl::Texture> image, planes[3];
            } fused, staged;
            for (Result* r : {&fused, &staged}) {
                r->image = makeTexture(w, h, format);
                for (auto& plane : r->planes) plane = makeTexture(w, h, mtl::PixelFormat::R32Float);
            }
            const QXFilmChainRecord record = QXFilmChainRecordFor(u, QXFilmChainHalation, false, w, h, codes != 0, tone);
            auto cb = m_entry->queue->commandBuffer();
            auto encode = [&](const char* kernel, const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                              const std::vector<std::pair<const void*, std::size_t>>& bytes) {
                auto enc = cb->computeCommandEncoder();
                enc->setComputePipelineState(m_entry->kernel(kernel));
                for (std::size_t i = 0; i < textures.size(); ++i) enc->setTexture(textures[i], i);
                for (std::size_t i = 0; i < bytes.size(); ++i) enc->setBytes(bytes[i].first, bytes[i].second, i);
                enc->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
                enc->endEncoding();
            };
            encode("qxFilmHalationSparseRows",
                   {current, blur, fused.image, fused.planes[0], fused.planes[1], fused.planes[2]},
                   {{&u.film, sizeof u.film}, {&codes, sizeof codes}, {&tone, sizeof tone}});
            encode("qxFilmChain", {current, blur, current, current, m_entry->identity, current, staged.image},
                   {{&u, sizeof u}, {&record, sizeof record}});
            encode("qxFilmSparseRows", {staged.image, staged.planes[0], staged.planes[1], staged.planes[2]}, {{&codes, sizeof codes}});
            cb->commit();
            ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
            const std::size_t bytesPerPixel = format == mtl::PixelFormat::RGBA16Float ? 8 : 16;
            auto bytesOf = [&](const mtl::Texture& t, std::size_t texel) {
                std::vector<unsigned char> v(w * h * texel);
                t.getBytes(v.data(), w * texel, mtl::Region::make2D(0, 0, w, h), 0);
                return v;
            };
            EXPECT_EQ(bytesOf(*fused.image, bytesPerPixel), bytesOf(*staged.image, bytesPerPixel)) << "image";
            for (int c = 0; c < 3; ++c) EXPECT_EQ(bytesOf(*fused.planes[c], 4), bytesOf(*staged.planes[c], 4)) << "plane " << c;
        }
}

// The whole film with diffused grain, halation and bloom: the same bits for any
// thread count and chunk size.
TEST_F(QXRendererFilm, WholeFilmIsBitIdenticalAcrossThreadsAndChunks) {
    QXUniforms u = filmStage(3);
    u.film.halationEnabled = 1, u.film.scatter = 5, u.film.boost = 1;
    u.film.bloomEnabled = 1, u.film.intensity = 40;
    const auto source = pattern(83, 61);
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    std::vector<std::uint16_t> reference;
    for (unsigned threads : {1u, 2u, 8u}) {
        for (std::size_t chunk : {1u, 16u}) {
            pool.setThreadCount(std::min(threads, pool.capacity()));
            pool.setRowsPerChunk(chunk);
            const auto out = render(u, source, 83, 61);
            if (reference.empty()) reference = out;
            EXPECT_EQ(out, reference) << threads << " threads, chunk " << chunk;
        }
    }
}

// A stage texture of a film call holds storage only from the command that
// writes it to the last that reads it. With every part on (halation, bloom,
// diffused grain, print, mix) the most held at once is while the bloom blurs: the
// image and the diffused bloom (two half-float slots), the bloom's three float
// planes and its blur's float plane of the colour, 8 + 8 + 12 + 12 = 40 bytes per
// pixel besides the tool's source and destination; the halation's image and blur
// (a slot and a float plane) have gone back, and their storage serves the blur's
// plane. Without the bloom the most is the grain's moment: the image, the raw and
// the diffused noise (three slots) and the halation's blurred luminance (a float
// plane), 28; the grain's diffusion may add no frame-sized plane of its own (16
// bytes per pixel), nor the grain a fourth slot (8 more). (While every stage
// texture lived to the end of the command buffer, the two were 56 and 36; with
// the halation's blur in a slot of its own, 40 and 32.)
TEST_F(QXRendererFilm, StageTexturesHoldStorageFromTheirWriterToTheirLastReader) {
    const std::size_t w = 320, h = 180;
    const auto source = pattern(w, h);
    for (const bool bloom : {true, false}) {
        QXUniforms u = filmStage(3);
        u.film.subtractiveEnabled = 1, u.film.gammaAll = 1.2f;
        u.film.halationEnabled = 1, u.film.scatter = 8, u.film.boost = 1.5f, u.film.dyeTransmission = 30;
        u.film.bloomEnabled = bloom ? 1 : 0, u.film.diffusion = 30, u.film.intensity = 50;
        u.film.vignetteEnabled = 1, u.film.vignetteIntensity = 0.4f;
        u.filmPrint.x = 1, u.filmPrint.y = 1;
        u.film.mix = 0.9f;
        render(u, source, w, h);  // warm: kernels, the print look
        mtl::TextureStorage::resetPeak();
        const std::size_t before = mtl::TextureStorage::liveBytes();
        render(u, source, w, h);
        const double perPixel = double(mtl::TextureStorage::peakLiveBytes() - before) / double(w * h);
        // 16 of the source and destination; below 1 of rounding to pages.
        const double held = bloom ? 40.0 : 28.0;
        EXPECT_GT(perPixel, 16.0 + held) << "bloom " << bloom;
        EXPECT_LT(perPixel, 16.0 + held + 1.0) << "bloom " << bloom;
    }
}

// Four standard normal channels, independent of each other and of their
// neighbours: mean, deviation and the share beyond 1.96 (the tails, not just the
// moments) per channel; the correlation of every pair of channels of a pixel and
// of each channel with its right and lower neighbour. On 262,144 pixels an
// estimate's spread is 0.002, so 0.01 is five spreads.
TEST_F(QXRendererFilm, GrainNoiseIsStandardNormalAndIndependent) {
    const std::size_t w = 512, h = 512;
    const auto v = noise(*m_entry, 31, 0, w, h);
    const double n = double(w * h);
    double mean[4] = {}, sd[4] = {};
    for (int c = 0; c < 4; ++c) {
        double sum = 0, squares = 0, beyond = 0;
        for (std::size_t i = std::size_t(c); i < v.size(); i += 4) {
            sum += v[i];
            squares += double(v[i]) * v[i];
            beyond += std::fabs(v[i]) > 1.959964;
        }
        mean[c] = sum / n, sd[c] = std::sqrt(squares / n - mean[c] * mean[c]);
        EXPECT_LT(std::fabs(mean[c]), 0.02) << c;  // within 2 % of the unit deviation
        EXPECT_NEAR(sd[c], 1.0, 0.02) << c;
        EXPECT_NEAR(beyond / n, 0.05, 0.003) << c;
    }
    // Correlation of channel a at (x, y) with channel b at (x + dx, y + dy).
    auto correlation = [&](int a, int b, std::size_t dx, std::size_t dy) {
        double sum = 0, count = 0;
        for (std::size_t y = 0; y + dy < h; ++y)
            for (std::size_t x = 0; x + dx < w; ++x) {
                const double p = v[(y * w + x) * 4 + std::size_t(a)] - mean[a];
                const double q = v[((y + dy) * w + x + dx) * 4 + std::size_t(b)] - mean[b];
                sum += p * q, ++count;
            }
        return sum / count / (sd[a] * sd[b]);
    };
    for (int a = 0; a < 4; ++a) {
        for (int b = a + 1; b < 4; ++b) EXPECT_LT(std::fabs(correlation(a, b, 0, 0)), 0.01) << a << " with " << b;
        EXPECT_LT(std::fabs(correlation(a, a, 1, 0)), 0.01) << a << " with its right neighbour";
        EXPECT_LT(std::fabs(correlation(a, a, 0, 1)), 0.01) << a << " with its lower neighbour";
    }
}

// The noise's own sine, cosine and logarithm against double precision: every one
// of the 65,536 turns, and the logarithm over the uniform draws' whole range
// (2^-24 .. 1) on a fine grid, with its exact powers of two.
TEST(QXFilmMath, NoiseSineCosineAndLogarithmHoldTheirBounds) {
    double sinCos = 0;
    for (std::uint32_t k0 = 0; k0 < 65536; k0 += 8) {
        const qxfilm::u32x8 k = qxfilm::u32x8{0, 1, 2, 3, 4, 5, 6, 7} + k0;
        qxfilm::f32x8 s, c;
        qxfilm::sinCosTurn16(k, s, c);
        for (int i = 0; i < 8; ++i) {
            const double angle = 2.0 * 3.14159265358979323846 * double(k[i]) / 65536.0;
            sinCos = std::max({sinCos, std::fabs(s[i] - std::sin(angle)), std::fabs(c[i] - std::cos(angle))});
        }
    }
    EXPECT_LT(sinCos, 4e-7);
    double logarithm = 0;
    for (double e = -24.0; e <= 0.0; e += 1.0 / 4096.0) {
        qxfilm::f32x8 u, l;
        for (int i = 0; i < 8; ++i) u[i] = std::min(1.0f, float(std::exp2(e + i / 32768.0)));
        qxfilm::log2Normal(u, l);
        for (int i = 0; i < 8; ++i) logarithm = std::max(logarithm, std::fabs(l[i] - std::log2(double(u[i]))));
    }
    EXPECT_LT(logarithm, 2e-7);
    for (int e = -24; e <= 0; ++e) {
        qxfilm::f32x8 u = qxfilm::f32x8{} + std::ldexp(1.0f, e), l;
        qxfilm::log2Normal(u, l);
        EXPECT_EQ(l[0], float(e)) << e;
    }
    // On every normal value the fast-maths logarithm's bits (subtractive density
    // takes it for that one).
    for (int e = -126; e <= 127; ++e) {
        qxfilm::f32x8 u, mine, shared;
        for (int i = 0; i < 8; ++i) u[i] = std::ldexp(1.0f + float(i) / 7.0f * 0.999f, e);
        qxfilm::log2Normal(u, mine);
        mtl::fast::detail::log2Core(u, shared);
        EXPECT_EQ(0, std::memcmp(&mine, &shared, sizeof mine)) << e;
    }
}

// The print's encoding to ACEScct takes its logarithm only where it counts, of
// normal values: the bits of the curve through the fast maths' full log2, on
// every class of input (NaN, both infinities and zeros, negative, subnormal,
// the break and its neighbours, normal values up to the largest).
TEST(QXFilmMath, ACEScctEncodingKeepsTheFullLogarithmsBits) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float lowest = std::numeric_limits<float>::denorm_min(), largest = std::numeric_limits<float>::max();
    const float brk = qxfilm::kACEScctBreakLinear;
    std::vector<float> values = {nan,   -nan,  inf,     -inf,     0.0f,  -0.0f, -1.0f, -largest, lowest, 1e-39f,
                                 1e-30f, brk,  std::nextafter(brk, 0.0f), std::nextafter(brk, 1.0f), 0.18f, 1.0f,
                                 65504.0f, largest};
    for (int e = -126; e <= 127; e += 3) values.push_back(std::ldexp(1.37f, e));
    while (values.size() % 8) values.push_back(1.0f);
    for (std::size_t i = 0; i < values.size(); i += 8) {
        qxfilm::f32x8 x, expected;
        std::memcpy(&x, &values[i], sizeof x);
        qxfilm::f32x8 l;
        mtl::fast::log2(x, l);
        const qxfilm::f32x8 logPart = (l + 9.72f) / 17.52f;
        const qxfilm::f32x8 linearPart = x * qxfilm::kACEScctSlope + qxfilm::kACEScctOffset;
        expected = x <= brk ? linearPart : logPart;
        qxfilm::linearToACEScct(x);
        EXPECT_EQ(0, std::memcmp(&x, &expected, sizeof x)) << "from value " << values[i];
    }
}

// Grain as strong along the frame's border as inside it, at grain sizes 4, 10 and
// 20 (the diffusion blur clamps at the edge, so its noise deviates more there):
// on a grey the deviation from the grey, over many frame keys, in the outer 8
// pixels, on the edge's own pixels, in the 16 x 16 corners and inside, beyond
// the blur's reach of an edge.
TEST_F(QXRendererFilm, GrainIsAsStrongAlongTheBorderAsInside) {
    const std::size_t side = 96;
    const std::vector<float> grey = flatFrame(side, side, 0.5f);
    for (const float size : {4.0f, 10.0f, 20.0f}) {
        SCOPED_TRACE(testing::Message() << "grain size " << size);
        QXUniforms u = filmStage(3);
        u.film.grainAmount = 0.5f, u.film.grainSize = size, u.film.grainColor = 0;
        double squares[4] = {}, counts[4] = {};  // border, corners, inside, edge pixels
        for (std::uint32_t key = 0; key < 160; ++key) {
            u.filmFrameKey = key;
            const auto out = asFloats(render(u, grey, side, side));
            for (std::size_t y = 0; y < side; ++y)
                for (std::size_t x = 0; x < side; ++x) {
                    const std::size_t dx = std::min(x, side - 1 - x), dy = std::min(y, side - 1 - y);
                    const double d = out[(y * side + x) * 4 + 1] - 0.5;
                    auto add = [&](int region) { squares[region] += d * d, counts[region] += 1; };
                    if (std::min(dx, dy) < 8) add(0);
                    if (dx < 16 && dy < 16) add(1);
                    if (std::min(dx, dy) >= 24) add(2);
                    if (std::min(dx, dy) == 0) add(3);
                }
        }
        const double inside = std::sqrt(squares[2] / counts[2]);
        EXPECT_NEAR(inside, 4 * 0.5 * 0.5 * 0.5 * 0.08, 0.04 * 0.02);  // w = 4 Y (1 - Y) x amount x 0.08
        EXPECT_NEAR(std::sqrt(squares[0] / counts[0]) / inside, 1.0, 0.1) << "outer 8 pixels";
        EXPECT_NEAR(std::sqrt(squares[1] / counts[1]) / inside, 1.0, 0.1) << "corners";
        EXPECT_NEAR(std::sqrt(squares[3] / counts[3]) / inside, 1.0, 0.1) << "edge pixels";
    }
}

// Grain keeps every channel's light at or above 0 on the portrait at amount 0.5
// and on a 0.18 grey at amount 1 (the deepest draws of the noise would take a
// grey's deviation below it), keeps a grey's mean (also where its roll-off works
// hardest, a dark grey at amount 1 favouring shadows, where holding each channel
// at 0 raises the mean by a percent) and its deviation (the luminance deviation
// w of the grain's formula).
TEST_F(QXRendererFilm, GrainKeepsLightNonNegativeAndAGreysMeanAndDeviation) {
    {
        const vntest::RGBA8 picture = vntest::portrait();
        ASSERT_GT(picture.width, 0u);
        std::vector<float> light(picture.bytes.size());
        for (std::size_t i = 0; i < light.size(); ++i) {
            const double v = picture.bytes[i] / 255.0;
            light[i] = i % 4 == 3 ? float(v) : float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        for (const float size : {1.0f, 3.0f}) {
            QXUniforms u = filmStage(3);
            u.film.grainAmount = 0.5f, u.film.grainSize = size;
            const auto out = asFloats(render(u, light, picture.width, picture.height));
            ASSERT_EQ(out.size(), light.size());
            std::size_t negative = 0;
            for (float v : out) negative += v < 0.0f;
            EXPECT_EQ(negative, 0u) << "portrait, grain size " << size;
        }
    }
    struct Case {
        float grey, response;
    };
    for (const Case c : {Case{0.18f, 0.0f}, Case{0.02f, 1.0f}, Case{0.5f, -1.0f}}) {
        SCOPED_TRACE(testing::Message() << "grey " << c.grey << ", response " << c.response);
        const std::size_t side = 256;
        QXUniforms u = filmStage(3);
        u.film.grainAmount = 1, u.film.grainSize = 1, u.film.grainColor = 0.35f, u.film.grainResponse = c.response;
        const auto out = asFloats(render(u, flatFrame(side, side, c.grey), side, side));
        const double grey = asFloats(asHalves({c.grey}))[0];
        double sum = 0, squares = 0, lowest = 1;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i % 4 == 3) continue;
            sum += out[i], squares += (out[i] - grey) * (out[i] - grey);
            lowest = std::min(lowest, double(out[i]));
        }
        const double n = double(side * side * 3), deviation = std::sqrt(squares / n);
        EXPECT_GE(lowest, 0.0);
        EXPECT_NEAR(sum / n, grey, 0.003 * grey);
        const double w = 4 * grey * (1 - grey) * (1 + c.response * (1 - 2 * grey)) * 0.08;
        // Unlimited, the deviation of n_r + c (n_ch - n_r) is sqrt(1 - 2 c + 2 c^2) for the
        // blue and green, 1 for the red.
        const double spread = std::sqrt((1 + 2 * (1 - 2 * 0.35 + 2 * 0.35 * 0.35)) / 3);
        if (c.grey > 0.1f) {
            EXPECT_NEAR(deviation, w * spread, 0.02 * w * spread);
        }
    }
}

TEST_F(QXRendererFilm, GrainFollowsCanonicalRowsAndTheFrameKey) {
    const std::size_t w = 64, h = 48;
    const auto top = pattern(w, h);
    std::vector<float> bottomUp(top.size());
    for (std::size_t y = 0; y < h; ++y) std::memcpy(&bottomUp[y * w * 4], &top[(h - 1 - y) * w * 4], w * 16);
    for (float size : {1.0f, 3.0f}) {
        QXUniforms u = filmStage(3);
        u.film.grainSize = size;
        u.filmFrameKey = 31;
        const auto a = render(u, top, w, h);
        const auto again = render(u, top, w, h);
        EXPECT_EQ(a, again);
        const auto b = render(u, bottomUp, w, h, "film", fx::kImageOriginBottomLeft);
        if (size == 1.0f) {
            // The destination is bottom-up too: turn its rows over to compare.
            for (std::size_t y = 0; y < h; ++y)
                EXPECT_EQ(0, std::memcmp(&b[y * w * 4], &a[(h - 1 - y) * w * 4], w * 8)) << y;
        }
        u.filmFrameKey = 32;
        const auto next = render(u, top, w, h);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != next[i];
        EXPECT_GT(changed, 100u);
    }
}

// The budget reads only the frame's size, so 8-bit textures stand in for frames
// of 33 million pixels. A frame within the budget goes on to the next step, which
// an armed context fault stops there.
TEST_F(QXRendererFilm, BudgetAt16And32And64BytesPerPixelAgainstTheWorkingSet) {
    struct Case {
        const char* type;
        int stage;  // -1: the mixer
        std::size_t w, h;
        std::uint64_t workingSet;
        bool allowed;
    };
    constexpr std::uint64_t GiB = std::uint64_t(1) << 30;
    const Case cases[] = {
        {"mixer", -1, 8192, 4096, 0, true},        // 512 MiB floor / 16 = 33,554,432 pixels
        {"mixer", -1, 8192, 4097, 0, false},
        {"film", 0, 8192, 2048, 0, true},          // / 32 = 16,777,216
        {"film", 0, 8192, 2049, 0, false},
        {"film", 2, 4096, 2048, 0, true},          // bloom: / 64 = 8,388,608
        {"film", 2, 4096, 2049, 0, false},
        {"film", 2, 4096, 4096, 3 * GiB, true},    // w / 3 = 1 GiB: 16,777,216 pixels at 64
        {"film", 2, 4096, 4097, 3 * GiB, false},
        {"film", 2, 8192, 4096, 64 * GiB, true},   // 2 GiB ceiling: 33,554,432 pixels at 64
        {"film", 2, 8192, 4097, 64 * GiB, false},
    };
    QXUniforms mixer = defaults();
    mixer.mixerRed.y = 0.5f;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    const std::uint64_t original = m_entry->device->recommendedMaxWorkingSetSize();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.stage << " " << c.w << " x " << c.h << " at " << c.workingSet);
        m_entry->device->setRecommendedMaxWorkingSetSize(c.workingSet);
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::R8Unorm, c.w, c.h);
        auto in = m_entry->device->newTexture(d), out = m_entry->device->newTexture(d);
        ASSERT_TRUE(in && out);
        QXExportTile src(in, m_entry->device->registryID()), dst(out, m_entry->device->registryID());
        mtl::faults::resetCounters();
        ci::faults::failContextCreation(1);
        qx::Error error;
        EXPECT_FALSE(m_renderer.renderFilmTool(c.type, src, dst, c.stage < 0 ? mixer : filmStage(c.stage), ns::Value(),
                                               *m_entry, &error));
        EXPECT_EQ(error.localizedDescription,
                  c.allowed ? "胶片空间处理器不可用" : "当前画面超过胶片处理内存预算，请降低工程分辨率后重试。");
        EXPECT_EQ(mtl::faults::counters().allocations, 0u);
        EXPECT_EQ(mtl::faults::counters().commandBuffers, 0u);
        ci::faults::reset();
    }
    m_entry->device->setRecommendedMaxWorkingSetSize(original);
}

// The last pass writes a half-float destination of the source's size, bounds and
// row order itself, and a tool run in place its source: no slot for its result,
// no copy out, the same halves as through a slot and the copy into a float
// destination. A destination whose rows run the other way still takes the copy,
// which turns them over. Both the mixer and a film of one pass (no slot at all)
// and of several (the chain after the halation's blur).
TEST_F(QXRendererFilm, LastPassWritesAMatchingDestinationItself) {
    const auto source = pattern();
    QXUniforms mixer = defaults();
    mixer.mixerRed = {0.6f, 0.3f, 0.1f, 0}, mixer.mixerMix = 0.7f;
    QXUniforms halation = filmStage(0);
    halation.film.halationEnabled = 1, halation.film.scatter = 4, halation.film.boost = 1;
    halation.film.mix = 0.6f;
    struct Case {
        const char* type;
        QXUniforms uniforms;
        std::uint64_t slots;  // the slots of the passes before the last
    } cases[] = {{"mixer", mixer, 0}, {"film", filmStage(0), 0}, {"film", halation, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + std::to_string(c.slots));
        qx::Error error;
        renderInto(c.uniforms, source, 64, 48, makeTexture(64, 48), c.type, &error);  // warm: kernels
        // A float destination: the last pass writes a slot, copied out. The
        // allocations counted: the source's texture and the slots.
        auto floats = makeTexture(64, 48, mtl::PixelFormat::RGBA32Float);
        mtl::faults::resetCounters();
        ASSERT_TRUE(renderInto(c.uniforms, source, 64, 48, floats, c.type, &error)) << error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().allocations, 1 + c.slots + 1);
        std::vector<float> viaSlot(64 * 48 * 4);
        floats->getBytes(viaSlot.data(), 64 * 16, mtl::Region::make2D(0, 0, 64, 48), 0);
        const auto expected = asHalves(viaSlot);
        // A half-float destination, then the source itself.
        auto direct = makeTexture(64, 48);
        mtl::faults::resetCounters();
        ASSERT_TRUE(renderInto(c.uniforms, source, 64, 48, direct, c.type, &error)) << error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().allocations, 1 + c.slots);
        EXPECT_EQ(halves(*direct), expected);
        mtl::faults::resetCounters();
        const auto inPlace = renderInto(c.uniforms, source, 64, 48, nullptr, c.type, &error);
        ASSERT_TRUE(inPlace) << error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().allocations, 1 + c.slots);
        EXPECT_EQ(halves(*inPlace), expected);
        EXPECT_NE(expected, asHalves(source));
        auto upward = makeTexture(64, 48);
        mtl::faults::resetCounters();
        ASSERT_TRUE(renderInto(c.uniforms, source, 64, 48, upward, c.type, &error, fx::kImageOriginBottomLeft))
            << error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().allocations, 1 + c.slots + 1);
        const auto turned = halves(*upward);
        for (std::size_t y = 0; y < 48; ++y)
            ASSERT_TRUE(std::equal(turned.begin() + y * 256, turned.begin() + (y + 1) * 256,
                                   expected.begin() + (47 - y) * 256))
                << "row " << y;
    }
}

TEST_F(QXRendererFilm, FailuresReportTheirStep) {
    const auto source = pattern();
    qx::Error error;
    QXUniforms mixer = defaults();
    mixer.mixerRed.y = 0.5f;
    // Into a float destination the mixer writes a slot of its own: after the
    // source's texture, the call's second allocation.
    auto floats = makeTexture(64, 48, mtl::PixelFormat::RGBA32Float);
    mtl::faults::failAllocation(2);
    EXPECT_FALSE(renderInto(mixer, source, 64, 48, floats, "mixer", &error));
    EXPECT_EQ(error.localizedDescription, "无法分配通道混合缓冲区");
    mtl::faults::failAllocation(3);
    EXPECT_TRUE(render(filmStage(3), source, 64, 48, "film", fx::kImageOriginTopLeft, &error).empty());
    EXPECT_EQ(error.localizedDescription, "无法分配颗粒缓冲区");
    mtl::faults::reset();
    mtl::faults::failCommandBuffer(1, mtl::CommandBufferErrorPageFault);
    EXPECT_TRUE(render(filmStage(0), source, 64, 48, "film", fx::kImageOriginTopLeft, &error).empty());
    EXPECT_EQ(error.domain, QXRendererErrorDomain);
    EXPECT_FALSE(error.localizedDescription.empty());
}

}  // namespace

}  // namespace qx_renderer_film_test
