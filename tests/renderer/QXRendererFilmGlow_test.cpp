// SPDX-License-Identifier: Apache-2.0
// The film's glows follow a moving light: lamps of 50 on a 0.005 ground at
// 1920 x 1080, through the effect's own render. Lamps placed every 97 pixels
// glow alike, a lamp moved by n pixels moves its glow by n, the glows keep the
// light they gave before they blurred at full resolution, and in mode 5 a host
// whose rows run bottom up gets the frame a top-down host gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"

#include "QXManagedFrames.h"

namespace qx_renderer_film_glow_test {

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr float kGround = 0.005f, kLamp = 50.0f;
constexpr int kLampSide = 4, kRow = 538;  // the lamps' top row; they cover rows 538..541
constexpr int kDistances[] = {12, 24, 48};

// Straight RGBA floats, rows top first.
struct Frame {
    std::size_t w = kWidth, h = kHeight;
    std::vector<float> rgba = std::vector<float>(kWidth * kHeight * 4, 0.0f);
    float* at(std::size_t x, std::size_t y) { return &rgba[4 * (y * w + x)]; }
    const float* at(std::size_t x, std::size_t y) const { return &rgba[4 * (y * w + x)]; }
    double luma(std::size_t x, std::size_t y) const {
        const float* p = at(x, y);
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
};

// The ground with a 4 x 4 lamp whose left column is each of `lamps`.
Frame lamps(const std::vector<int>& lefts) {
    Frame f;
    for (std::size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = i % 4 == 3 ? 1.0f : kGround;
    for (const int x0 : lefts)
        for (int y = kRow; y < kRow + kLampSide; ++y)
            for (int x = x0; x < x0 + kLampSide; ++x) std::fill_n(f.at(std::size_t(x), std::size_t(y)), 3, kLamp);
    return f;
}

Frame turnedOver(const Frame& f) {
    Frame out = f;
    for (std::size_t y = 0; y < f.h; ++y) std::copy(f.at(0, f.h - 1 - y), f.at(0, f.h - 1 - y) + 4 * f.w, out.at(0, y));
    return out;
}

enum class Glow { Bloom, Halation, WideHalation };
const char* nameOf(Glow g) { return g == Glow::Bloom ? "bloom" : g == Glow::Halation ? "halation" : "halation of scatter 20"; }

// The glow at its defaults (the halation's strength a boost of 1; scatter 5,
// or 20), nothing else of the film on.
QXUniforms withGlow(QXUniforms u, Glow glow) {
    u.film.enabled = 1;
    if (glow == Glow::Bloom) u.film.bloomEnabled = 1;
    else u.film.halationEnabled = 1;
    if (glow == Glow::WideHalation) u.film.scatter = 20;
    return u;
}

QXUniforms unmanaged() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;
    return u;
}

class QXRendererFilmGlow : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
    }

    // `in` rendered with `u` and colour state `state`; with a bottom-left
    // origin the tiles hold the rows bottom first, as such a host's do (the
    // result's rows top first either way).
    Frame render(const Frame& in, const QXUniforms& u, const ns::Value& state = ns::Value(),
                 fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        const bool up = origin == fx::kImageOriginBottomLeft;
        auto src = qx::testing::makeFrameTexture(in.w, in.h, mtl::PixelFormat::RGBA32Float);
        auto dst = qx::testing::makeFrameTexture(in.w, in.h, mtl::PixelFormat::RGBA32Float);
        const Frame* stored = &in;
        Frame turned;
        if (up) stored = &(turned = turnedOver(in));
        src->replaceRegion(mtl::Region::make2D(0, 0, in.w, in.h), 0, stored->rgba.data(), in.w * 16);
        renderTextures(src, dst, u, state, origin);
        Frame out;
        dst->getBytes(out.rgba.data(), in.w * 16, mtl::Region::make2D(0, 0, in.w, in.h), 0);
        if (up) return turnedOver(out);
        return out;
    }

    // The frame in `src` rendered into `dst` (RGBA32Float textures of the frame's
    // size, rows in the order `origin` says).
    void renderTextures(const std::shared_ptr<mtl::Texture>& src, const std::shared_ptr<mtl::Texture>& dst,
                        const QXUniforms& u, const ns::Value& state = ns::Value(),
                        fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        const int w = int(src->width()), h = int(src->height());
        QXExportTile source(src, src->device()->registryID()), destination(dst, src->device()->registryID());
        source.setBounds(fx::Rect{0, 0, w, h}, origin);
        destination.setBounds(fx::Rect{0, 0, w, h}, origin);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderSource(source, destination, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}),
                                            QXInitialToolDocument(), state, 0, &error))
            << error.localizedDescription;
    }

    QXRenderer m_renderer;
};

// Lamps every 97 pixels along one row, so that each sits elsewhere on any grid
// of a few pixels; the interior ones (each with a neighbour on either side).
std::vector<int> rowOfLamps() {
    std::vector<int> lefts;
    for (int x = 64; x + 97 < int(kWidth) - 64; x += 97) lefts.push_back(x);
    return lefts;
}

// The light each glow adds 12, 24 and 48 pixels right of a lamp's right edge, on
// its second row, averaged over the interior lamps of the 97-pixel row, as the
// film gave it when its glows blurred on a reduced grid (block means floor(sigma
// / 2) pixels wide, bilinear back), measured by this file's RowOfLampsGlowAlike
// on that code: the look the full-resolution blur keeps.
struct Look {
    Glow glow;
    double added[3];
};
constexpr Look kLooks[] = {
    {Glow::Bloom, {0.0634357, 0.0518504, 0.0375301}},
    {Glow::Halation, {0.0300693, 1.06823e-06, 1.06823e-06}},  // a scatter of 5 reaches no further than 12 pixels
    {Glow::WideHalation, {0.048417, 0.0271136, 0.0066483}},
};

// Every interior lamp of the row glows alike: the frame's light (luminance) 12,
// 24 and 48 pixels right of each varies across the lamps by no more than 0.03
// stop. Blurred on a reduced grid, the bloom varied by 0.115, 0.236 and 0.267
// stop and the halation at 12 pixels by 0.150. And the light the glows add there
// is, on average, within 10 % of what they added then.
TEST_F(QXRendererFilmGlow, RowOfLampsGlowAlike) {
    const std::vector<int> lefts = rowOfLamps();
    const Frame picture = lamps(lefts);
    const Frame off = render(picture, unmanaged());
    for (const Look& look : kLooks) {
        SCOPED_TRACE(nameOf(look.glow));
        const Frame on = render(picture, withGlow(unmanaged(), look.glow));
        for (std::size_t d = 0; d < 3; ++d) {
            double low = 1e30, high = -1e30, added = 0;
            std::size_t count = 0;
            for (std::size_t i = 1; i + 1 < lefts.size(); ++i) {
                const std::size_t x = std::size_t(lefts[i] + kLampSide - 1 + kDistances[d]), y = kRow + 1;
                const double stops = std::log2(on.luma(x, y));
                low = std::min(low, stops), high = std::max(high, stops);
                added += on.luma(x, y) - off.luma(x, y);
                ++count;
            }
            added /= double(count);
            EXPECT_LE(high - low, 0.03) << kDistances[d] << " px";
            if (look.added[d] > 1e-4) {
                EXPECT_NEAR(added / look.added[d], 1.0, 0.1) << kDistances[d] << " px: " << added;
            }
        }
    }
}

// A lamp moved by 1 to 16 pixels, right and down (a whole period of every grid
// the glows blurred on: 2 pixels for a scatter of 5, 10 for 20, 15 for the
// bloom's 30), moves its glow with it: every pixel within 64 of the lamp keeps
// its light within 0.003 stop (two roundings to half of the film's stages).
// Blurred on a reduced grid, the bloom 48 pixels right of the lamp followed a
// sawtooth of 0.33 stop.
TEST_F(QXRendererFilmGlow, MovedLampMovesItsGlowWithIt) {
    constexpr int x0 = 900, reach = 64, most = 16;
    // One source frame, the ground laid once: a case paints its lamp's 4 x 4
    // pixels and puts the ground back after its render, and reads back only the
    // window its checks look at (within `reach` of the lamp wherever it moved),
    // rather than building, copying and reading whole frames.
    auto src = qx::testing::makeFrameTexture(kWidth, kHeight, mtl::PixelFormat::RGBA32Float);
    auto dst = qx::testing::makeFrameTexture(kWidth, kHeight, mtl::PixelFormat::RGBA32Float);
    src->replaceRegion(mtl::Region::make2D(0, 0, kWidth, kHeight), 0, lamps({}).rgba.data(), kWidth * 16);
    auto paint = [&](int dx, int dy, float value) {
        std::vector<float> texels(kLampSide * kLampSide * 4, value);
        for (std::size_t i = 3; i < texels.size(); i += 4) texels[i] = 1.0f;
        src->replaceRegion(mtl::Region::make2D(std::size_t(x0 + dx), std::size_t(kRow + dy), kLampSide, kLampSide), 0,
                           texels.data(), kLampSide * 16);
    };
    constexpr int side = 2 * reach + most + 1;
    struct Window {
        std::vector<float> rgba = std::vector<float>(side * side * 4);
        // Luminance at (x0 + x, kRow + y).
        double luma(int x, int y) const {
            const float* p = &rgba[4 * (std::size_t(y + reach) * side + std::size_t(x + reach))];
            return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        }
    };
    auto renderLamp = [&](const QXUniforms& u, int dx, int dy) {
        paint(dx, dy, kLamp);
        renderTextures(src, dst, u);
        paint(dx, dy, kGround);
        Window out;
        dst->getBytes(out.rgba.data(), side * 16,
                      mtl::Region::make2D(std::size_t(x0 - reach), std::size_t(kRow - reach), side, side), 0);
        return out;
    };
    auto glowOf = [&](const Window& f, int dx, int dy, int x, int y) { return f.luma(dx + x, dy + y); };
    for (const Glow glow : {Glow::Bloom, Glow::Halation, Glow::WideHalation}) {
        const QXUniforms u = withGlow(unmanaged(), glow);
        const Window still = renderLamp(u, 0, 0);
        for (int n = 1; n <= most; ++n)
            for (const bool down : {false, true}) {
                SCOPED_TRACE(testing::Message() << nameOf(glow) << " moved " << n << (down ? " down" : " right"));
                const int dx = down ? 0 : n, dy = down ? n : 0;
                const Window out = renderLamp(u, dx, dy);
                double worst = 0;
                for (int y = -reach; y <= reach; y += 2)
                    for (int x = -reach; x <= reach; ++x)
                        worst = std::max(worst, std::fabs(std::log2(glowOf(out, dx, dy, x, y) / glowOf(still, 0, 0, x, y))));
                EXPECT_LE(worst, 0.003);
            }
    }
}

// A host whose rows run bottom up gets the frame a top-down host gets, bit for
// bit, with each glow on, unmanaged and in modes 4 and 5 (the record's defaults:
// camera input, tone-mapped Rec.709 output). Blurred on a grid laid from the
// texture's first row, mode 5's two differed by up to 0.0106 (bloom) and 0.028
// (halation) in output values; the glows now run down the image from its top
// row whatever the texture's order, and the bloom's pre-blur adds its taps in
// pairs about the centre.
TEST_F(QXRendererFilmGlow, BottomUpFramesMatchTopDownOnesOnEveryPath) {
    QXUniforms record;
    QXDefaultUniforms(&record);
    record.primarySectionEnabled = 1;
    Frame picture = lamps(rowOfLamps());
    // Lamps on a column too, each 97 rows from the next.
    for (int y = 40; y + kLampSide < int(kHeight); y += 97)
        for (int dy = 0; dy < kLampSide; ++dy)
            for (int dx = 0; dx < kLampSide; ++dx) std::fill_n(picture.at(std::size_t(700 + dx), std::size_t(y + dy)), 3, kLamp);
    const struct {
        const char* name;
        QXUniforms uniforms;
        ns::Value state;
    } paths[] = {{"unmanaged", unmanaged(), ns::Value()},
                 {"mode 4", record, QXPrimaryColorDefaults()},
                 {"mode 5", record, QXUnifiedColorDefaults()}};
    for (const auto& path : paths)
        for (const Glow glow : {Glow::Bloom, Glow::Halation, Glow::WideHalation}) {
            SCOPED_TRACE(testing::Message() << path.name << ", " << nameOf(glow));
            const QXUniforms u = withGlow(path.uniforms, glow);
            const Frame down = render(picture, u, path.state);
            const Frame up = render(picture, u, path.state, fx::kImageOriginBottomLeft);
            float worst = 0;
            std::size_t differ = 0;
            for (std::size_t i = 0; i < down.rgba.size(); ++i) {
                if (up.rgba[i] == down.rgba[i]) continue;
                worst = std::max(worst, std::fabs(up.rgba[i] - down.rgba[i]));
                if (++differ <= 3)
                    ADD_FAILURE() << "pixel (" << i / 4 % kWidth << ", " << i / 4 / kWidth << ") channel " << i % 4 << ": "
                                  << down.rgba[i] << " top down, " << up.rgba[i] << " bottom up";
            }
            EXPECT_EQ(differ, 0u) << "largest difference " << worst;
        }
}

// The glows' blur is the sampled Gaussian of its sigma, to its edges: a point,
// a bright column on the left edge, lights 1 to 3 pixels from each end of a
// row and of a column, and a ground, blurred with the edges repeated or zero,
// against the separable sum in double over the frame continued the same way,
// on frames of odd and even widths and heights: within 0.5 % of the picture's
// peak, and a flat frame with its edges repeated exactly its value, at sigmas
// from 0.5 (the direct taps, 3 a side) to 30 (the sliding sums). Up to sigma
// 2.9 (the taps) the frame mirrored left to right comes back as the first
// one's result mirrored, to the bit. (A
// recursive filter's start at the right and bottom edges once took the last
// two values of its forward pass in each other's place: lights there were off
// by up to 42 % of the glow's peak at sigma 5 while a flat end hid it. Taps
// continuing a signal taken less its first sample with its last sample as it
// stood brought the last column of a flat frame back 30 to 43 % too bright.)
TEST(QXFilmGlowBlur, IsTheSampledGaussianToTheFramesEdges) {
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{203, 150}, {150, 203}})
        for (const bool flat : {true, false}) {
            std::vector<double> source(w * h, 0.25);
            if (!flat) {
                source[40 * w + 60] += 100.0;
                for (std::size_t y = 0; y < h; ++y) source[y * w] += 2.0;
                source[20 * w + (w - 3)] += 50.0;        // near a row's right end
                source[(h / 2) * w + 2] += 50.0;         // and its left one, beside the bright column
                source[(h - 2) * w + w / 3] += 50.0;     // near a column's bottom end
                source[1 * w + 2 * w / 3] += 50.0;       // and its top one
                source[(h - 1) * w + (w - 1)] += 20.0;   // the last pixel
            }
            for (const float sigma : {0.5f, 1.0f, 2.0f, 2.9f, 5.0f, 12.0f, 30.0f})
                for (const bool clamp : {true, false}) {
                    SCOPED_TRACE(testing::Message() << w << " x " << h << (flat ? ", flat" : ", lights") << ", sigma "
                                                    << sigma << (clamp ? ", edges repeated" : ", zero edges"));
                    const int reach = int(std::ceil(8 * sigma));
                    std::vector<double> g(std::size_t(2 * reach + 1));
                    double total = 0;
                    for (int i = -reach; i <= reach; ++i)
                        total += g[std::size_t(i + reach)] = std::exp(-0.5 * i * i / (sigma * sigma));
                    auto along = [&](const std::vector<double>& in, std::size_t n, std::size_t step, std::size_t lines,
                                     std::size_t lineStep) {
                        std::vector<double> out(in.size());
                        for (std::size_t l = 0; l < lines; ++l)
                            for (int i = 0; i < int(n); ++i) {
                                double sum = 0;
                                for (int k = -reach; k <= reach; ++k) {
                                    const int j = i + k;
                                    if (!clamp && (j < 0 || j >= int(n))) continue;
                                    sum += g[std::size_t(k + reach)] *
                                           in[l * lineStep + std::size_t(std::clamp(j, 0, int(n) - 1)) * step];
                                }
                                out[l * lineStep + std::size_t(i) * step] = sum / total;
                            }
                        return out;
                    };
                    const std::vector<double> want = along(along(source, w, 1, h, w), h, w, w, 1);
                    const std::vector<float> got = qx::testing::glowBlurredPlane(
                        sigma, clamp, w, h, [&](std::size_t y, float* row) {
                            for (std::size_t x = 0; x < w; ++x) row[x] = float(source[y * w + x]);
                        });
                    ASSERT_EQ(got.size(), w * h);
                    double peak = 0, worst = 0;
                    std::size_t at = 0;
                    for (std::size_t i = 0; i < w * h; ++i) {
                        peak = std::max(peak, want[i]);
                        const double off = std::abs(double(got[i]) - want[i]);
                        if (off > worst) worst = off, at = i;
                    }
                    EXPECT_LT(worst, 0.005 * peak) << worst / peak << " at (" << at % w << ", " << at / w << ")";
                    if (flat && clamp) {
                        EXPECT_EQ(std::count(got.begin(), got.end(), 0.25f), std::ptrdiff_t(got.size()));
                    }
                    if (flat || sigma > 2.9f) continue;
                    const std::vector<float> mirrored = qx::testing::glowBlurredPlane(
                        sigma, clamp, w, h, [&](std::size_t y, float* row) {
                            for (std::size_t x = 0; x < w; ++x) row[x] = float(source[y * w + (w - 1 - x)]);
                        });
                    std::size_t differ = 0;
                    for (std::size_t i = 0; i < w * h; ++i)
                        differ += std::memcmp(&mirrored[i], &got[i / w * w + (w - 1 - i % w)], sizeof(float)) != 0;
                    EXPECT_EQ(differ, 0u) << "pixels of the mirrored frame not the mirror of the first's";
                }
        }
}

}  // namespace qx_renderer_film_glow_test
