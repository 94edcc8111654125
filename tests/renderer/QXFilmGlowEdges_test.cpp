// SPDX-License-Identifier: Apache-2.0
// The film's glows right to the frame's edges, round, and steady as their
// radius passes 3 pixels, through the effect's own render: a lamp near the
// left or top edge and its mirror near the right or bottom glow as mirrors; a
// very bright light glows as much along its row and column as along its
// diagonal; a scatter or diffusion stepped by 0.01 through 3 moves the ring
// round a lamp by little; and the halation blurs the luminance of every
// channel (a saturated blue light glows as its luminance says).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

namespace qx_film_glow_edges_test {

// Straight RGBA floats, rows top first.
struct Picture {
    std::size_t w, h;
    std::vector<float> rgba;
    Picture(std::size_t width, std::size_t height, float ground) : w(width), h(height), rgba(width * height * 4) {
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 1.0f : ground;
    }
    float* at(std::size_t x, std::size_t y) { return &rgba[4 * (y * w + x)]; }
    const float* at(std::size_t x, std::size_t y) const { return &rgba[4 * (y * w + x)]; }
    double luma(std::size_t x, std::size_t y) const {
        const float* p = at(x, y);
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
    // A side x side lamp of `rgb` whose top left pixel is (x0, y0).
    void lamp(std::size_t x0, std::size_t y0, std::size_t side, const float (&rgb)[3]) {
        for (std::size_t y = y0; y < y0 + side; ++y)
            for (std::size_t x = x0; x < x0 + side; ++x) std::copy(rgb, rgb + 3, at(x, y));
    }
    // Turned half a turn: mirrored left to right and top to bottom.
    Picture turned() const {
        Picture out = *this;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) std::copy_n(at(w - 1 - x, h - 1 - y), 4, out.at(x, y));
        return out;
    }
};

// Distance from (x, y) to the nearest pixel of the side x side lamp whose top
// left pixel is (x0, x0).
double fromLamp(std::size_t x, std::size_t y, std::size_t x0, std::size_t side) {
    const double dx = std::max({0.0, double(x0) - double(x), double(x) - double(x0 + side - 1)});
    const double dy = std::max({0.0, double(x0) - double(y), double(y) - double(x0 + side - 1)});
    return std::hypot(dx, dy);
}

QXUniforms unmanagedRecord() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;
    return u;
}

QXUniforms withBloom(QXUniforms u, float diffusion) {
    u.film.enabled = 1, u.film.bloomEnabled = 1, u.film.diffusion = diffusion;
    return u;
}
QXUniforms withHalation(QXUniforms u, float scatter) {
    u.film.enabled = 1, u.film.halationEnabled = 1, u.film.scatter = scatter;
    return u;
}

// The paths a glow is rendered on: unmanaged, and modes 4 and 5.
struct GlowPath {
    const char* name;
    QXUniforms uniforms;
    ns::Value state;
};
std::vector<GlowPath> glowPaths() {
    QXUniforms record;
    QXDefaultUniforms(&record);
    record.primarySectionEnabled = 1;
    return {{"unmanaged", unmanagedRecord(), ns::Value()},
            {"mode 4", record, QXPrimaryColorDefaults()},
            {"mode 5", record, QXUnifiedColorDefaults()}};
}

class QXFilmGlowEdges : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
    }
    Picture render(const Picture& in, const QXUniforms& u, const ns::Value& state = ns::Value()) {
        Picture out(in.w, in.h, 0.0f);
        out.rgba = qx::testing::renderStraightFrame(m_renderer, in.w, in.h, in.rgba, u, state);
        return out;
    }
    QXRenderer m_renderer;
};

// Lamps of 10 on a 0.02 ground, 4 x 4, 3 pixels from the left edge and from
// the top edge of a 1920 x 1080 frame; the frame turned half a turn puts them 3
// pixels from the right and the bottom edges. Each glow (the bloom, the
// halation of scatter 5 and 20), unmanaged and in modes 4 and 5, gives the
// turned frame's glow within 0.01 stop of the first one's, turned, over every
// pixel within 64 of either lamp. The recursive filter's start at the right and
// bottom edges once lost the bloom there (nothing added 6 px inward against
// 0.009 at the left edge).
TEST_F(QXFilmGlowEdges, LampsNearAnEdgeGlowAsTheirMirrors) {
    constexpr std::size_t w = 1920, h = 1080, side = 4;
    constexpr float lampLight[3] = {10.0f, 10.0f, 10.0f};
    Picture picture(w, h, 0.02f);
    picture.lamp(3, 500, side, lampLight);   // 3 px from the left edge
    picture.lamp(1300, 3, side, lampLight);  // 3 px from the top edge
    const Picture turnedPicture = picture.turned();
    for (const GlowPath& path : glowPaths())
        for (const int glow : {0, 1, 2}) {
            const QXUniforms u = glow == 0 ? withBloom(path.uniforms, 30.0f)
                                           : withHalation(path.uniforms, glow == 1 ? 5.0f : 20.0f);
            SCOPED_TRACE(testing::Message() << path.name << (glow == 0 ? ", bloom" : glow == 1 ? ", halation 5" : ", halation 20"));
            const Picture out = render(picture, u, path.state);
            const Picture back = render(turnedPicture, u, path.state).turned();
            double worst = 0;
            std::size_t wx = 0, wy = 0;
            for (const auto& [lx, ly] : {std::pair<int, int>{3, 500}, {1300, 3}})
                for (int y = std::max(0, ly - 64); y < std::min(int(h), ly + int(side) + 64); ++y)
                    for (int x = std::max(0, lx - 64); x < std::min(int(w), lx + int(side) + 64); ++x) {
                        const double stops = std::fabs(std::log2(back.luma(std::size_t(x), std::size_t(y)) /
                                                                 out.luma(std::size_t(x), std::size_t(y))));
                        if (stops > worst) worst = stops, wx = std::size_t(x), wy = std::size_t(y);
                    }
            EXPECT_LE(worst, 0.01) << "at (" << wx << ", " << wy << ")";
        }
}

// Row, column and diagonal from a 5 x 5 lamp's centre: the light a glow adds at
// distance d along the diagonal, and along the row and the column at the same
// distance (the glow's logarithm taken as a parabola through the three nearest
// pixels, as a Gaussian's is), for d near 2, 3 and 4 sigma. Points where the
// glow adds less than 2 % of the ground are under the half floats' resolution
// and left out.
struct Spokes {
    double diagonal, row, column;
};
Spokes spokesOf(const Picture& on, const Picture& off, std::size_t cx, std::size_t cy, double d) {
    auto added = [&](long dx, long dy) {
        const std::size_t x = std::size_t(long(cx) + dx), y = std::size_t(long(cy) + dy);
        return on.luma(x, y) - off.luma(x, y);
    };
    const long k = std::lround(d / std::sqrt(2.0));
    const double distance = double(k) * std::sqrt(2.0);
    auto along = [&](bool row) {
        const long j = std::lround(distance);
        double l[3];
        for (int i = 0; i < 3; ++i) {
            const double a = row ? added(j - 1 + i, 0) : added(0, j - 1 + i);
            l[i] = std::log(std::max(a, 1e-30));
        }
        const double t = distance - double(j);
        // The parabola through (-1, l0), (0, l1), (1, l2) at t.
        return std::exp(l[1] + 0.5 * t * (l[2] - l[0]) + 0.5 * t * t * (l[2] - 2 * l[1] + l[0]));
    };
    return {added(k, k), along(true), along(false)};
}

// A 5 x 5 light of 1 to 1000 on a 0.005 ground: what the bloom (diffusion 30)
// and the halation of scatter 30 add at 2, 3 and 4 sigma agrees along the row,
// the column and the diagonal within 0.15 stop. A fourth-order recursive
// filter's tail (nine times the Gaussian's at 4 sigma) made the bloom of a
// light of 1000 3.3 stop stronger along its row than along its diagonal.
TEST_F(QXFilmGlowEdges, BrightLightsGlowRound) {
    constexpr std::size_t size = 400, c = 200;
    constexpr float ground = 0.005f;
    std::size_t measured = 0;
    for (const float light : {1.0f, 10.0f, 100.0f, 1000.0f}) {
        Picture picture(size, size, ground);
        const float rgb[3] = {light, light, light};
        picture.lamp(c - 2, c - 2, 5, rgb);
        const Picture off = render(picture, unmanagedRecord());
        for (const bool bloom : {true, false}) {
            SCOPED_TRACE(testing::Message() << "light " << light << (bloom ? ", bloom" : ", halation"));
            const Picture on = render(picture, bloom ? withBloom(unmanagedRecord(), 30.0f) : withHalation(unmanagedRecord(), 30.0f));
            for (const double sigmas : {2.0, 3.0, 4.0}) {
                const Spokes s = spokesOf(on, off, c, c, sigmas * 30.0);
                if (std::min({s.diagonal, s.row, s.column}) < 0.02 * ground) continue;
                ++measured;
                EXPECT_LE(std::fabs(std::log2(s.row / s.diagonal)), 0.15) << sigmas << " sigma: row " << s.row << ", diagonal " << s.diagonal;
                EXPECT_LE(std::fabs(std::log2(s.column / s.diagonal)), 0.15) << sigmas << " sigma: column " << s.column << ", diagonal " << s.diagonal;
            }
        }
    }
    EXPECT_GE(measured, 12u);
}

// A scatter or a diffusion stepped by 0.01 from 2.98 to 3.03 moves the ring 6
// to 16 pixels from a 4 x 4 lamp (on a 0.005 ground) smoothly: round a lamp of
// 10 no pixel changes by more than 0.02 stop a step. Round a lamp of 1000 the
// Gaussian's own tail moves by about 0.05 stop a step there (at 16 pixels,
// 5.3 sigma, a hundredth of a pixel of sigma is 3 % of the light), so there no
// step may differ from the one before it by more than 0.02 stop at any pixel.
// Direct taps up to 3 and a recursive filter above once differed in the tail:
// the halation 12 px from a lamp of 10 jumped 0.171 stop from 3.00 to 3.01, 3.2
// stop for a lamp of 1000.
TEST_F(QXFilmGlowEdges, RadiusThroughThreeMovesTheRingByLittle) {
    constexpr std::size_t size = 96, x0 = 46, side = 4;
    for (const float light : {10.0f, 1000.0f}) {
        Picture picture(size, size, 0.005f);
        const float rgb[3] = {light, light, light};
        picture.lamp(x0, x0, side, rgb);
        for (const bool bloom : {true, false}) {
            std::vector<Picture> steps;
            for (int step = 0; step <= 5; ++step) {
                const float radius = 2.98f + 0.01f * float(step);
                steps.push_back(render(picture, bloom ? withBloom(unmanagedRecord(), radius) : withHalation(unmanagedRecord(), radius)));
            }
            // Per pixel of the ring, the change of each step in stops.
            std::vector<std::vector<double>> changes(steps.size() - 1);
            for (std::size_t y = 0; y < size; ++y)
                for (std::size_t x = 0; x < size; ++x) {
                    const double d = fromLamp(x, y, x0, side);
                    if (d < 6.0 || d > 16.0) continue;
                    for (std::size_t s = 0; s + 1 < steps.size(); ++s)
                        changes[s].push_back(std::log2(steps[s + 1].luma(x, y) / steps[s].luma(x, y)));
                }
            for (std::size_t s = 0; s < changes.size(); ++s) {
                SCOPED_TRACE(testing::Message() << "light " << light << (bloom ? ", bloom " : ", halation ") << 2.98 + 0.01 * double(s)
                                                << " to " << 2.99 + 0.01 * double(s));
                double worst = 0;
                for (std::size_t p = 0; p < changes[s].size(); ++p)
                    worst = std::max(worst, std::fabs(light < 100.0f ? changes[s][p] : s == 0 ? 0.0 : changes[s][p] - changes[s - 1][p]));
                EXPECT_LE(worst, 0.02);
            }
        }
    }
}

// The halation blurs the light's luminance, of every channel: lamps of pure
// red, green and blue and of grey, each of luminance 4, on a 0.02 grey ground,
// get in red what the halation's rule gives from the Gaussian of the frame's
// luminance (a sum in double with the edges repeated): strength x (blurred
// luminance - the pixel's), within 2 % over the ground 3 to 14 pixels from the
// lamp. A blur of the luminance that counted green twice and blue not at all
// left the blue lamp without halation.
TEST_F(QXFilmGlowEdges, HalationBlursTheLuminanceOfEveryChannel) {
    constexpr std::size_t size = 64, x0 = 30, side = 4;
    constexpr float ground = 0.02f, sigma = 5.0f;
    const QXUniforms u = withHalation(unmanagedRecord(), sigma);
    const double strength = 0.5 * u.film.boost + u.film.dyeTransmission / 100.0;
    const float lamps[4][3] = {{4.0f / 0.2126f, 0, 0}, {0, 4.0f / 0.7152f, 0}, {0, 0, 4.0f / 0.0722f}, {4.0f, 4.0f, 4.0f}};
    const int reach = int(std::ceil(8 * sigma));
    std::vector<double> g(std::size_t(2 * reach + 1));
    double total = 0;
    for (int i = -reach; i <= reach; ++i) total += g[std::size_t(i + reach)] = std::exp(-0.5 * i * i / double(sigma * sigma));
    for (const auto& lampLight : lamps) {
        SCOPED_TRACE(testing::Message() << "lamp " << lampLight[0] << ", " << lampLight[1] << ", " << lampLight[2]);
        Picture picture(size, size, ground);
        picture.lamp(x0, x0, side, lampLight);
        std::vector<double> luminance(size * size), rows(size * size), blurred(size * size);
        for (std::size_t i = 0; i < size * size; ++i) luminance[i] = picture.luma(i % size, i / size);
        auto tap = [&](const std::vector<double>& in, long x, long y) {
            return in[std::size_t(std::clamp(y, 0L, long(size) - 1)) * size + std::size_t(std::clamp(x, 0L, long(size) - 1))];
        };
        for (long y = 0; y < long(size); ++y)
            for (long x = 0; x < long(size); ++x) {
                double a = 0, b = 0;
                for (int k = -reach; k <= reach; ++k) a += g[std::size_t(k + reach)] * tap(luminance, x + k, y);
                rows[std::size_t(y) * size + std::size_t(x)] = a / total;
                (void)b;
            }
        for (long y = 0; y < long(size); ++y)
            for (long x = 0; x < long(size); ++x) {
                double a = 0;
                for (int k = -reach; k <= reach; ++k) a += g[std::size_t(k + reach)] * tap(rows, x, y + k);
                blurred[std::size_t(y) * size + std::size_t(x)] = a / total;
            }
        const Picture out = render(picture, u);
        double worst = 0;
        for (std::size_t y = 0; y < size; ++y)
            for (std::size_t x = 0; x < size; ++x) {
                const double d = fromLamp(x, y, x0, side);
                if (d < 3.0 || d > 14.0) continue;
                const std::size_t i = y * size + x;
                const double want = strength * std::max(blurred[i] - luminance[i], 0.0);
                const double got = double(out.at(x, y)[0]) - double(picture.at(x, y)[0]);
                worst = std::max(worst, std::fabs(got - want) / want);
            }
        EXPECT_LE(worst, 0.02);
    }
}

// The blur alone, in floats: a light of 1000 on a 0.005 ground, blurred at
// sigma 5, 12 and 30, adds along its row, its column and its diagonal at 2, 3,
// 4 and 4.5 sigma within 0.03 stop of the separable Gaussian's sum in double
// (a fourth-order recursive filter's row and column carried 9 times the
// Gaussian at 4 sigma, 42 times at 4.5).
TEST(QXFilmGlowBlur, TailIsTheGaussiansOutToFourAndAHalfSigma) {
    constexpr std::size_t w = 401, h = 401, c = 200;
    constexpr double ground = 0.005, light = 1000.0;
    for (const float sigma : {5.0f, 12.0f, 30.0f}) {
        SCOPED_TRACE(testing::Message() << "sigma " << sigma);
        const std::vector<float> got = qx::testing::glowBlurredPlane(sigma, true, w, h, [&](std::size_t y, float* row) {
            std::fill_n(row, w, float(ground));
            if (y == c) row[c] = float(ground + light);
        });
        ASSERT_EQ(got.size(), w * h);
        double total = 0;
        for (int i = -int(c); i <= int(c); ++i) total += std::exp(-0.5 * i * i / double(sigma * sigma));
        auto gauss = [&](long i) { return std::exp(-0.5 * double(i * i) / double(sigma * sigma)) / total; };
        for (const double sigmas : {2.0, 3.0, 4.0, 4.5}) {
            const long d = std::lround(sigmas * sigma), k = std::lround(sigmas * sigma / std::sqrt(2.0));
            const struct {
                long dx, dy;
            } points[] = {{d, 0}, {-d, 0}, {0, d}, {0, -d}, {k, k}, {-k, k}};
            for (const auto& p : points) {
                const double want = light * gauss(p.dx) * gauss(p.dy);
                const double added = double(got[(c + std::size_t(p.dy)) * w + c + std::size_t(p.dx)]) - ground;
                EXPECT_LE(std::fabs(std::log2(added / want)), 0.03)
                    << sigmas << " sigma at (" << p.dx << ", " << p.dy << "): " << added << " for " << want;
            }
        }
    }
}

// The blur's kernel alone, along a row (a frame one pixel high, its column
// repeated) and along a column (one pixel wide): a point of 1 on nothing comes
// back as the sampled Gaussian within 0.9 % out to 5 sigma, at sigmas from 0.5
// (3 taps a side, fewer than the cosines) through 3 (the last taps, and the
// first sliding sums) to 100 (the widest glow), and from sigma 6 up within
// 0.35 % to 4.5 sigma and 0.8 % to 5. (Fitted to the relative
// error out to 3 sigma alone, the kernel held to 4.5 sigma but was 0.28 to 0.54
// stop high at 5, where a very bright light's glow is a faint cross again.)
TEST(QXFilmGlowBlur, KernelIsTheGaussianWithinItsBoundOutToFiveSigma) {
    for (const float sigma : {0.5f, 0.8f, 1.0f, 1.2f, 1.3f, 1.6f, 2.0f, 2.235f, 2.5f, 2.9f, 2.98f, 3.1f, 4.0f, 5.0f, 6.0f, 12.0f,
                              30.0f, 56.0f, 98.23f, 100.0f})
        for (const bool alongRows : {true, false}) {
            const std::size_t c = std::max<std::size_t>(200, std::size_t(std::ceil(5.5 * sigma))), n = 2 * c + 1;
            SCOPED_TRACE(testing::Message() << "sigma " << sigma << (alongRows ? ", along a row" : ", along a column"));
            const std::size_t w = alongRows ? n : 1, h = alongRows ? 1 : n;
            const std::vector<float> got = qx::testing::glowBlurredPlane(sigma, true, w, h, [&](std::size_t y, float* row) {
                if (alongRows) row[c] = 1.0f;
                else if (y == c) row[0] = 1.0f;
            });
            ASSERT_EQ(got.size(), n);
            double total = 0;
            for (int i = -int(c); i <= int(c); ++i) total += std::exp(-0.5 * i * i / double(sigma * sigma));
            for (int k = 0; k <= int(std::floor(5.0 * sigma)); ++k) {
                const double want = std::exp(-0.5 * k * k / double(sigma * sigma)) / total;
                const double bound = sigma < 6.0f ? 0.009 : k <= 4.5 * sigma ? 0.0035 : 0.008;
                for (const int side : {-1, 1})
                    EXPECT_LE(std::fabs(double(got[std::size_t(int(c) + side * k)]) / want - 1.0), bound)
                        << "at " << side * k << ": " << got[std::size_t(int(c) + side * k)] << " for " << want;
            }
        }
}

// A very bright light cut by the frame's left or top edge, in a tight glow
// (the direct taps): a 4 x 4 light of 1,000 to 65,504 touching the left edge,
// and another touching the top edge, of a 240 x 136 frame of a dark ground
// with 20 % grain, under the halation of scatter 1 and 2.5 (edges repeated)
// and the bloom of diffusion 2.5 (zero edges), unmanaged and in modes 4 and 5:
// no pixel 40 or more from either light differs from the frame without them
// by more than 0.01 stop, and the frame turned half a turn (the lights at the
// right and bottom edges) gives the first one's result turned, within 0.01
// stop everywhere. Taps taken against the row's first sample once rounded the
// whole row of a light at the left edge to the light's float spacing: up to
// 0.5 stop along it on a ground of 0.005, 2.6 stop on one of 0.0005.
TEST_F(QXFilmGlowEdges, BrightLightAtTheLeftOrTopEdgeStaysInItsGlow) {
    constexpr std::size_t w = 240, h = 136, side = 4, leftRow = 60, topColumn = 150;
    const std::vector<GlowPath> paths = glowPaths();
    // Stops between two pixels' luminances (a floor for a black that a display
    // mapping may give).
    auto stops = [](double a, double b) { return std::fabs(std::log2((a + 1e-9) / (b + 1e-9))); };
    // Each path on a ground of 0.005, and the unmanaged one on 0.0005 too.
    for (const auto& [path, ground] : {std::pair<GlowPath, float>{paths[0], 0.005f}, {paths[0], 0.0005f},
                                       {paths[1], 0.005f}, {paths[2], 0.005f}}) {
        Picture off(w, h, ground);
        std::uint32_t seed = 12345;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const float grain = 1.0f + 0.4f * (float(seed >> 8) / float(1u << 24) - 0.5f);
                std::fill_n(off.at(x, y), 3, ground * grain);
            }
        for (const int glow : {0, 1, 2}) {
            const QXUniforms u = glow == 0 ? withBloom(path.uniforms, 2.5f) : withHalation(path.uniforms, glow == 1 ? 1.0f : 2.5f);
            const Picture without = render(off, u, path.state);
            for (const float light : {1000.0f, 10000.0f, 65504.0f}) {
                SCOPED_TRACE(testing::Message() << path.name << ", ground " << ground
                                                << (glow == 0 ? ", bloom 2.5" : glow == 1 ? ", halation 1" : ", halation 2.5")
                                                << ", light " << light);
                Picture picture = off;
                const float rgb[3] = {light, light, light};
                picture.lamp(0, leftRow, side, rgb);
                picture.lamp(topColumn, 0, side, rgb);
                const Picture out = render(picture, u, path.state);
                const Picture back = render(picture.turned(), u, path.state).turned();
                double far = 0, mirrored = 0;
                for (std::size_t y = 0; y < h; ++y)
                    for (std::size_t x = 0; x < w; ++x) {
                        ASSERT_TRUE(std::isfinite(out.luma(x, y)) && std::isfinite(back.luma(x, y)));
                        mirrored = std::max(mirrored, stops(back.luma(x, y), out.luma(x, y)));
                        const double dl = std::hypot(double(x) - std::min<double>(double(x), side - 1),
                                                     std::max({0.0, double(leftRow) - double(y), double(y) - double(leftRow + side - 1)}));
                        const double dt = std::hypot(std::max({0.0, double(topColumn) - double(x), double(x) - double(topColumn + side - 1)}),
                                                     double(y) - std::min<double>(double(y), side - 1));
                        if (std::min(dl, dt) >= 40.0) far = std::max(far, stops(out.luma(x, y), without.luma(x, y)));
                    }
                EXPECT_LE(far, 0.01);
                EXPECT_LE(mirrored, 0.01);
            }
        }
    }
}

}  // namespace qx_film_glow_edges_test
