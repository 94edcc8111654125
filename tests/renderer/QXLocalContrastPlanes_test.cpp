// SPDX-License-Identifier: Apache-2.0
// What texture, clarity and dehaze do to pictures, through the base pass as a
// host frame reaches it (linear light): the portrait fixture decoded from sRGB,
// and small synthetic frames (flat fields, a lamp on grey, a step, a frame of
// 0 ... 65504). Their bits against the reference lanes are held in
// QXRendererBase_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "QXMaskPrediction.h"
#include "RendererTestSupport.h"
#include "VNTestImages.h"
#include "effect/QXColorTables.h"
#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace local_contrast_test {

// A linear RGBA frame of w x h, rows top first.
struct Picture {
    std::size_t w = 0, h = 0;
    std::vector<float> rgba;
    float* at(std::size_t x, std::size_t y) { return &rgba[4 * (y * w + x)]; }
    const float* at(std::size_t x, std::size_t y) const { return &rgba[4 * (y * w + x)]; }
};

Picture flat(std::size_t w, std::size_t h, float v) {
    Picture p{w, h, std::vector<float>(w * h * 4, v)};
    for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 1;
    return p;
}

// The portrait fixture as a host hands it over: sRGB decoded to linear light.
Picture portrait() {
    const vntest::RGBA8 picture = vntest::portrait();
    Picture p{picture.width, picture.height, std::vector<float>(picture.bytes.size())};
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        p.rgba[i] = i % 4 == 3 ? 1.0f : float(qxtest::srgbDecode(picture.bytes[i] / 255.0));
    return p;
}

// The w x h part of `p` from (x0, y0).
Picture cut(const Picture& p, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    Picture out = flat(w, h, 0);
    for (std::size_t y = 0; y < h; ++y)
        std::copy(p.at(x0, y0 + y), p.at(x0, y0 + y) + 4 * w, out.at(0, y));
    return out;
}

// The rows bottom first.
Picture turnedOver(const Picture& p) {
    Picture out = p;
    for (std::size_t y = 0; y < p.h; ++y) std::copy(p.at(0, p.h - 1 - y), p.at(0, p.h - 1 - y) + 4 * p.w, out.at(0, y));
    return out;
}

// A sky: R 0.25 ... 0.55, G 0.35 ... 0.65, B 0.6 ... 0.8 from the top row down.
Picture skyGradient(std::size_t w, std::size_t h) {
    Picture p = flat(w, h, 1);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float t = float(y) / float(h - 1);
            p.at(x, y)[0] = 0.25f + 0.3f * t, p.at(x, y)[1] = 0.35f + 0.3f * t, p.at(x, y)[2] = 0.6f + 0.2f * t;
        }
    return p;
}

// Rows made columns: pixel (x, y) goes to (y, x).
Picture transposed(const Picture& p) {
    Picture out = flat(p.h, p.w, 0);
    for (std::size_t y = 0; y < p.h; ++y)
        for (std::size_t x = 0; x < p.w; ++x) std::copy_n(p.at(x, y), 4, out.at(y, x));
    return out;
}

// Each 2 x 2 block's mean, in light.
Picture halved(const Picture& p) {
    Picture out = flat(p.w / 2, p.h / 2, 0);
    for (std::size_t y = 0; y < out.h; ++y)
        for (std::size_t x = 0; x < out.w; ++x)
            for (int c = 0; c < 3; ++c)
                out.at(x, y)[c] = 0.25f * (p.at(2 * x, 2 * y)[c] + p.at(2 * x + 1, 2 * y)[c] +
                                           p.at(2 * x, 2 * y + 1)[c] + p.at(2 * x + 1, 2 * y + 1)[c]);
    return out;
}

double luma(const float* px) { return 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]; }

struct Spread {
    double mean = 0, deviation = 0;
};
Spread lumaSpread(const Picture& p) {
    Spread s;
    const std::size_t n = p.w * p.h;
    for (std::size_t i = 0; i < n; ++i) s.mean += luma(&p.rgba[4 * i]);
    s.mean /= double(n);
    for (std::size_t i = 0; i < n; ++i) s.deviation += std::pow(luma(&p.rgba[4 * i]) - s.mean, 2);
    s.deviation = std::sqrt(s.deviation / double(n));
    return s;
}

// What a slider is set to.
struct Sliders {
    float texture = 0, clarity = 0, dehaze = 0;
};
std::string describe(const Sliders& s) {
    return "texture " + std::to_string(int(s.texture)) + ", clarity " + std::to_string(int(s.clarity)) +
           ", dehaze " + std::to_string(int(s.dehaze));
}

}  // namespace local_contrast_test

namespace {

using local_contrast_test::Picture;
using local_contrast_test::Sliders;

class QXLocalContrastPlanesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(qxtest::kLibrary);
        m_device = mtl::CreateSystemDefaultDevice();
    }

    // A tile over `p` (rows top first); with a bottom-left origin its texture
    // holds the rows bottom first, as such a host's tile does.
    std::shared_ptr<QXExportTile> tile(const Picture& p, fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, p.w, p.h);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto texture = m_device->newTexture(d);
        if (!p.rgba.empty()) {
            const Picture stored = origin == fx::kImageOriginTopLeft ? p : local_contrast_test::turnedOver(p);
            texture->replaceRegion(mtl::Region::make2D(0, 0, p.w, p.h), 0, stored.rgba.data(), p.w * 16);
        }
        auto made = std::make_shared<QXExportTile>(texture, m_device->registryID());
        made->setBounds(fx::Rect{0, 0, std::int32_t(p.w), std::int32_t(p.h)}, origin);
        return made;
    }

    // `p` through the whole base pass with the sliders set (the rest neutral);
    // `picture` (when not 0) the width of the picture the frame is a tile of,
    // `pictureHeight` its height (0: half its width); `origin` that of the
    // source and destination tiles (the result's rows top first either way).
    Picture render(const Picture& p, const Sliders& s, int picture = 0,
                   fx::ImageOrigin origin = fx::kImageOriginTopLeft, int pictureHeight = 0) {
        QXUniforms u = qxtest::defaults();
        u.cm.configured = -1.0f;  // unmanaged
        u.texture = s.texture, u.clarity = s.clarity, u.dehaze = s.dehaze;
        auto source = tile(p, origin);
        Picture out{p.w, p.h, std::vector<float>(p.rgba.size())};
        auto destination = tile(Picture{p.w, p.h, {}}, origin);
        const std::int32_t high = pictureHeight ? pictureHeight : picture / 2;
        const qxtest::PictureTile whole(source, fx::Rect{0, 0, picture ? picture : std::int32_t(p.w),
                                                         picture ? high : std::int32_t(p.h)});
        qx::Error error;
        const bool rendered = m_renderer.renderLegacy(whole, *destination, u, ns::Value(ns::Dictionary{}),
                                                      ns::Value::data(ns::Bytes{}), ns::Value(ns::Array{}), &error);
        EXPECT_TRUE(rendered) << error.localizedDescription;
        destination->texture()->getBytes(out.rgba.data(), p.w * 16, mtl::Region::make2D(0, 0, p.w, p.h), 0);
        return origin == fx::kImageOriginTopLeft ? out : local_contrast_test::turnedOver(out);
    }

    QXRenderer m_renderer;
    std::shared_ptr<mtl::Device> m_device;
};

// Dehaze takes off what a veil adds and gives back the contrast under it: the
// portrait under a veil (0.5 x picture + 0.3) comes back toward the portrait
// at +50 and +100, in mean and in contrast. A flat field (its own dark level,
// which no estimate can tell from a veil) of any level, dark ones most of all
// (a share of a dark level is a larger step in stops), and the clear portrait
// move less than a third of a stop at +50; -50 lays a veil over the portrait:
// its shadows rise and its contrast falls.
TEST_F(QXLocalContrastPlanesTest, DehazeTakesOffAVeilAndLeavesAClearPictureNearlyAlone) {
    using local_contrast_test::lumaSpread;
    const Picture clear = local_contrast_test::portrait();
    Picture veiled = clear;
    for (std::size_t i = 0; i < veiled.rgba.size(); ++i)
        if (i % 4 != 3) veiled.rgba[i] = 0.5f * clear.rgba[i] + 0.3f;
    const auto target = lumaSpread(clear), before = lumaSpread(veiled);
    for (const float amount : {50.0f, 100.0f}) {
        const Picture out = render(veiled, {0, 0, amount});
        double error = 0, veil = 0;
        for (std::size_t i = 0; i < out.rgba.size(); ++i)
            if (i % 4 != 3) {
                error += std::pow(double(out.rgba[i]) - double(clear.rgba[i]), 2);
                veil += std::pow(double(veiled.rgba[i]) - double(clear.rgba[i]), 2);
            }
        // The share of the veil's error taken off: at least 27 % at +100.
        if (amount == 100.0f) {
            EXPECT_GE(1 - std::sqrt(error / veil), 0.27);
        }
        const auto after = lumaSpread(out);
        EXPECT_LT(std::fabs(after.mean - target.mean), std::fabs(before.mean - target.mean)) << amount;
        EXPECT_LT(std::fabs(after.deviation - target.deviation), std::fabs(before.deviation - target.deviation))
            << amount;
    }

    for (const float level : {0.0005f, 0.01f, 0.05f, 0.18f, 0.6f}) {
        const Picture grey = local_contrast_test::flat(45, 37, level);
        const Picture out = render(grey, {0, 0, 50});
        for (std::size_t i = 0; i < out.rgba.size(); ++i)
            ASSERT_LE(std::fabs(std::log2(out.rgba[i] / grey.rgba[i])), 1.0 / 3) << "flat field " << level << ", value " << i;
    }
    const auto kept = lumaSpread(render(clear, {0, 0, 50}));
    EXPECT_LE(std::fabs(std::log2(kept.mean / target.mean)), 1.0 / 3);

    const Picture hazed = render(clear, {0, 0, -50});
    const auto spread = lumaSpread(hazed);
    EXPECT_LT(spread.deviation, target.deviation);
    auto darkest = [](const Picture& p) {
        double d = 1e9;
        for (std::size_t i = 0; i < p.w * p.h; ++i) d = std::min(d, local_contrast_test::luma(&p.rgba[4 * i]));
        return d;
    };
    EXPECT_GT(darkest(hazed), darkest(clear) + 0.02);
}

// No slider makes negative light from light, and none leaves the half range
// on a frame of 0 ... 65504 (a tile of a 1920-pixel picture, whose radii are
// the tools' full ones) or on the portrait; a smoothing (below 0) lifts no
// value above the frame's largest.
TEST_F(QXLocalContrastPlanesTest, NoSliderMakesNegativeLightOrLeavesTheHalfRange) {
    Picture hdr = local_contrast_test::flat(96, 96, 0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> stops(-20.0, std::log2(65504.0));
    for (std::size_t i = 0; i < hdr.rgba.size(); ++i)
        if (i % 4 != 3) hdr.rgba[i] = i % 7 == 0 ? 0.0f : (i % 11 == 0 ? 65504.0f : float(std::exp2(stops(rng))));
    struct Frame {
        const char* name;
        Picture picture;
        int side;
    };
    const Frame frames[] = {{"frame of 0 ... 65504", hdr, 1920}, {"portrait", local_contrast_test::portrait(), 0}};
    const Sliders sliders[] = {{100, 0, 0}, {-100, 0, 0}, {0, 100, 0}, {0, -100, 0},
                               {0, 0, 100}, {0, 0, -100}, {100, 100, 100}};
    for (const Frame& f : frames) {
        float largest = 0;
        for (std::size_t i = 0; i < f.picture.rgba.size(); ++i)
            if (i % 4 != 3) largest = std::max(largest, f.picture.rgba[i]);
        for (const Sliders& s : sliders) {
            const Picture out = render(f.picture, s, f.side);
            const bool smoothing = s.texture < 0 || s.clarity < 0;
            for (std::size_t i = 0; i < out.rgba.size(); ++i) {
                if (i % 4 == 3) continue;
                ASSERT_TRUE(std::isfinite(out.rgba[i]) && out.rgba[i] >= 0.0f && out.rgba[i] <= 65504.0f)
                    << f.name << ", " << local_contrast_test::describe(s) << ": value " << i << " is "
                    << out.rgba[i];
                if (smoothing) {
                    ASSERT_LE(out.rgba[i], largest) << f.name << ", " << local_contrast_test::describe(s)
                                                    << ": value " << i;
                }
            }
        }
    }
}

// A 3 x 3 lamp of 100 on 0.18 grey: texture and clarity darken no ring around
// it and do not brighten it. On a soft edge (0.05 rising to 0.8 over eight
// pixels) they change the pixels on and near the edge and leave alone those
// farther from it than their reach (13 pixels on a 1920-pixel picture: the
// clarity radius, 12, and one more; texture's range reaches 4).
TEST_F(QXLocalContrastPlanesTest, ALampGetsNoDarkRingAndHalosStayWithinTheRadius) {
    Picture lamp = local_contrast_test::flat(48, 48, 0.18f);
    for (std::size_t y = 23; y < 26; ++y)
        for (std::size_t x = 23; x < 26; ++x) lamp.at(x, y)[0] = lamp.at(x, y)[1] = lamp.at(x, y)[2] = 100.0f;
    for (const Sliders& s : {Sliders{25, 0, 0}, Sliders{50, 0, 0}, Sliders{100, 0, 0}, Sliders{0, 100, 0}}) {
        const Picture out = render(lamp, s, 1920);
        for (std::size_t y = 0; y < lamp.h; ++y)
            for (std::size_t x = 0; x < lamp.w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const float in = lamp.at(x, y)[c], got = out.at(x, y)[c];
                    ASSERT_GE(got, in * (1 - 1e-5f)) << local_contrast_test::describe(s) << " at " << x << ", " << y;
                    ASSERT_LE(got, 100.0f * (1 + 1e-5f)) << local_contrast_test::describe(s) << " at " << x << ", "
                                                         << y;
                }
    }

    Picture step = local_contrast_test::flat(96, 24, 0.05f);
    for (std::size_t y = 0; y < step.h; ++y)
        for (std::size_t x = 44; x < step.w; ++x)
            step.at(x, y)[0] = step.at(x, y)[1] = step.at(x, y)[2] = x >= 52 ? 0.8f : 0.05f + 0.75f * float(x - 43) / 9;
    for (const Sliders& s : {Sliders{100, 0, 0}, Sliders{0, 100, 0}, Sliders{0, -100, 0}}) {
        const Picture out = render(step, s, 1920);
        double nearest = 0;
        for (std::size_t y = 0; y < step.h; ++y)
            for (std::size_t x = 0; x < step.w; ++x) {
                const double change = std::fabs(out.at(x, y)[1] / step.at(x, y)[1] - 1);
                const std::size_t distance = x < 44 ? 44 - x : (x < 52 ? 0 : x - 51);
                if (distance > 13)
                    ASSERT_LE(change, 1e-5) << local_contrast_test::describe(s) << " at " << x << ", " << y;
                else
                    nearest = std::max(nearest, change);
            }
        EXPECT_GT(nearest, 0.02) << local_contrast_test::describe(s);
    }
}

// Clarity and texture reach as far in the picture whatever its size: a picture
// rendered whole and at half size (its 2 x 2 means), the whole result halved,
// shows changes of the same strength (root mean square of the luminance change)
// within 15 %: the portrait, and for clarity smooth shapes (waves some 230
// pixels long on a 640 x 360 frame), whose detail a blur draws out in
// proportion to its variance, so that the blur must shrink with the picture as
// a blur does (clarity's radii there are 4 and 2 pixels; texture's, under a
// pixel, follow the picture's finest detail instead).
TEST_F(QXLocalContrastPlanesTest, ClarityAndTextureFollowThePicturesSize) {
    Picture waves = local_contrast_test::flat(640, 360, 0);
    for (std::size_t y = 0; y < waves.h; ++y)
        for (std::size_t x = 0; x < waves.w; ++x) {
            const float v = float(0.2 + 0.15 * std::sin(double(x) / 37) * std::cos(double(y) / 23));
            waves.at(x, y)[0] = 1.1f * v, waves.at(x, y)[1] = v, waves.at(x, y)[2] = 0.8f * v;
        }
    for (const Picture& whole : {local_contrast_test::portrait(), waves}) {
        const Picture half = local_contrast_test::halved(whole);
        for (const Sliders& s : {Sliders{0, 60, 0}, Sliders{60, 0, 0}, Sliders{0, -60, 0}, Sliders{-60, 0, 0}}) {
            if (whole.w == waves.w && s.texture != 0) continue;
            const Picture fromWhole = local_contrast_test::halved(render(whole, s)), fromHalf = render(half, s);
            double wholeChange = 0, halfChange = 0;
            for (std::size_t i = 0; i < half.w * half.h; ++i) {
                const double in = local_contrast_test::luma(&half.rgba[4 * i]);
                wholeChange += std::pow(local_contrast_test::luma(&fromWhole.rgba[4 * i]) - in, 2);
                halfChange += std::pow(local_contrast_test::luma(&fromHalf.rgba[4 * i]) - in, 2);
            }
            const double ratio = std::sqrt(halfChange / wholeChange);
            EXPECT_GT(wholeChange, 0) << whole.w << " x " << whole.h << ", " << local_contrast_test::describe(s);
            EXPECT_NEAR(ratio, 1.0, 0.15) << whole.w << " x " << whole.h << ", " << local_contrast_test::describe(s);
        }
    }
}

// Dehaze reads the veil around each pixel from the picture, not from a grid: a
// 12 x 6 object of 0.01 moved along a sky gradient in 4-pixel steps keeps the
// same light wherever it sits (within 0.05 stop of its light at x = 128, pixel
// for pixel), and the sky 4 to 20 pixels around it is dehazed as the sky is
// without it (within 0.03 stop), at +50 and +100: on a 256 x 256 picture and
// on a part of a 1920 x 1080 one (its sky gradient, its haze radius), where
// the object sits well inside the square the veil is read over.
TEST_F(QXLocalContrastPlanesTest, DehazeOfADarkObjectInTheSkyDoesNotDependOnWhereItSits) {
    const Picture wide = local_contrast_test::skyGradient(1920, 1080);
    for (const int picture : {0, 1920}) {
    const Picture sky = picture ? local_contrast_test::cut(wide, 832, 412, 256, 256)
                                : local_contrast_test::skyGradient(256, 256);
    const std::size_t top = 125, w = 12, h = 6;
    auto withObject = [&](std::size_t x0) {
        Picture p = sky;
        for (std::size_t y = top; y < top + h; ++y)
            for (std::size_t x = x0; x < x0 + w; ++x) p.at(x, y)[0] = p.at(x, y)[1] = p.at(x, y)[2] = 0.01f;
        return p;
    };
    auto stops = [](const Picture& out, const Picture& in, std::size_t x, std::size_t y, int c) {
        return std::log2(double(out.at(x, y)[c]) / double(in.at(x, y)[c]));
    };
    for (const float amount : {50.0f, 100.0f}) {
        const Picture clearSky = render(sky, {0, 0, amount}, picture);
        const Picture centred = withObject(128), centredOut = render(centred, {0, 0, amount}, picture);
        for (std::size_t x0 = 4; x0 + w <= 252; x0 += 4) {
            const Picture in = withObject(x0), out = render(in, {0, 0, amount}, picture);
            for (std::size_t y = top - 20; y < top + h + 20; ++y)
                for (std::size_t x = x0 >= 20 ? x0 - 20 : 0; x < std::min<std::size_t>(x0 + w + 20, 256); ++x) {
                    const std::size_t dx = x < x0 ? x0 - x : (x >= x0 + w ? x - (x0 + w - 1) : 0);
                    const std::size_t dy = y < top ? top - y : (y >= top + h ? y - (top + h - 1) : 0);
                    const std::size_t distance = std::max(dx, dy);
                    for (int c = 0; c < 3; ++c) {
                        if (distance == 0) {
                            ASSERT_NEAR(stops(out, in, x, y, c), stops(centredOut, centred, x - x0 + 128, y, c), 0.05)
                                << "+" << amount << ", picture " << picture << ", object at x = " << x0 << ", pixel "
                                << x << ", " << y;
                        } else if (distance >= 4) {
                            ASSERT_NEAR(stops(out, in, x, y, c), stops(clearSky, sky, x, y, c), 0.03)
                                << "+" << amount << ", picture " << picture << ", object at x = " << x0 << ", sky at "
                                << x << ", " << y;
                        }
                    }
                }
        }
        EXPECT_LT(stops(clearSky, sky, 128, 128, 1), -0.05) << "+" << amount;  // the sky is dehazed at all
    }
    }
}

// Sky seen through a lattice is sky: on a 1920 x 1080 sky gradient, a lattice
// of 1-pixel wires of 0.02 every 24 pixels in a 200 x 200 box (gaps narrower
// than the square the veil is read over) moves the sky between the wires by at
// least 75 % of what the open sky beside it moves, in green, at +50 and +100.
// Rendered as the part of the picture round the box, with the picture's radius.
TEST_F(QXLocalContrastPlanesTest, DehazeTreatsSkyBetweenWiresAsSky) {
    Picture sky = local_contrast_test::cut(local_contrast_test::skyGradient(1920, 1080), 760, 340, 400, 400);
    const std::size_t box = 100, side = 200;
    auto wire = [&](std::size_t x, std::size_t y) {
        return x >= box && x < box + side && y >= box && y < box + side && ((x - box) % 24 == 0 || (y - box) % 24 == 0);
    };
    for (std::size_t y = 0; y < sky.h; ++y)
        for (std::size_t x = 0; x < sky.w; ++x)
            if (wire(x, y)) sky.at(x, y)[0] = sky.at(x, y)[1] = sky.at(x, y)[2] = 0.02f;
    for (const float amount : {50.0f, 100.0f}) {
        const Picture out = render(sky, {0, 0, amount}, 1920);
        double gaps = 0, open = 0;
        std::size_t gapCount = 0, openCount = 0;
        for (std::size_t y = box; y < box + side; ++y)
            for (std::size_t x = 0; x < sky.w; ++x) {
                const double change = std::log2(double(out.at(x, y)[1]) / double(sky.at(x, y)[1]));
                if (x >= box && x < box + side) {
                    if (!wire(x, y)) gaps += change, ++gapCount;
                } else if (x < box - 40 || x >= box + side + 40) {
                    open += change, ++openCount;
                }
            }
        gaps /= double(gapCount), open /= double(openCount);
        EXPECT_LT(open, -0.1) << "+" << amount;
        EXPECT_GE(gaps / open, 0.75) << "+" << amount << ": gaps " << gaps << ", open sky " << open;
    }
}

// Dehaze draws no box round a light, along a lit line or inside a dark object
// under a bright sky: a small bright thing inside the square the veil is read
// over must not lower the veil of the ground round it for exactly as far as
// that square reaches. On parts of a 1920 x 1080 picture: a 4 x 4 lamp of 1 on
// a ground of 0.02 and one of 4 on 0.005, a 1-pixel line of 1 on 0.02, and a
// building of 0.02 under a sky of 0.3 (its roof a straight edge), at +-50 and
// +-100. From 6 pixels out (or in) no two neighbouring ground pixels differ by
// more than 0.005 stop; the ground 8 to 40 pixels from the light, or 8 to 100
// inside the building, moves within 0.04 stop (+-100) or 0.02 (+50) of what
// the far ground moves.
TEST_F(QXLocalContrastPlanesTest, DehazeDrawsNoBoxRoundALightALineOrInsideADarkObject) {
    struct Scene {
        const char* name;
        std::size_t w, h;
        float ground, light;
        int kind;  // 0 a 4 x 4 lamp in the middle, 1 a line down the middle, 2 a building below row 128
        std::size_t near;  // how far from the light the halo is measured
    };
    const Scene scenes[] = {{"lamp of 1 on 0.02", 320, 320, 0.02f, 1.0f, 0, 40},
                            {"lamp of 4 on 0.005", 320, 320, 0.005f, 4.0f, 0, 40},
                            {"line of 1 on 0.02", 320, 160, 0.02f, 1.0f, 1, 40},
                            {"building of 0.02 under a sky of 0.3", 160, 448, 0.02f, 0.3f, 2, 100}};
    constexpr std::size_t kRoof = 128;
    for (const Scene& scene : scenes) {
        Picture in = local_contrast_test::flat(scene.w, scene.h, scene.ground);
        // Each pixel's distance from the light (0 on it); the building's ground
        // is inside it, the sky its light.
        std::vector<std::size_t> distance(scene.w * scene.h);
        for (std::size_t y = 0; y < scene.h; ++y)
            for (std::size_t x = 0; x < scene.w; ++x) {
                // From the lamp's columns and rows [c, c + 3], or the line's column.
                auto from = [](std::size_t v, std::size_t c, std::size_t span) {
                    return v < c ? c - v : (v > c + span ? v - c - span : 0);
                };
                const std::size_t d = scene.kind == 0 ? std::max(from(x, scene.w / 2 - 2, 3), from(y, scene.h / 2 - 2, 3))
                                      : scene.kind == 1 ? from(x, scene.w / 2, 0)
                                                        : (y < kRoof ? 0 : y - kRoof + 1);
                distance[y * scene.w + x] = d;
                if (d == 0) in.at(x, y)[0] = in.at(x, y)[1] = in.at(x, y)[2] = scene.light;
            }
        const std::size_t far = scene.kind == 2 ? 220 : (scene.kind == 1 ? 120 : 130);
        for (const float amount : {50.0f, -50.0f, 100.0f, -100.0f}) {
            const Picture out = render(in, {0, 0, amount}, 1920);
            auto stops = [&](std::size_t x, std::size_t y) { return std::log2(double(out.at(x, y)[1]) / double(scene.ground)); };
            double farStops = 0;
            std::size_t farCount = 0;
            for (std::size_t y = 0; y < scene.h; ++y)
                for (std::size_t x = 0; x < scene.w; ++x)
                    if (distance[y * scene.w + x] >= far) farStops += stops(x, y), ++farCount;
            ASSERT_GT(farCount, 0u) << scene.name;
            farStops /= double(farCount);
            double step = 0, halo = 0;
            for (std::size_t y = 0; y < scene.h; ++y)
                for (std::size_t x = 0; x < scene.w; ++x) {
                    const std::size_t d = distance[y * scene.w + x];
                    if (d < 6) continue;
                    if (x + 1 < scene.w && distance[y * scene.w + x + 1] >= 6)
                        step = std::max(step, std::fabs(stops(x + 1, y) - stops(x, y)));
                    if (y + 1 < scene.h && distance[(y + 1) * scene.w + x] >= 6)
                        step = std::max(step, std::fabs(stops(x, y + 1) - stops(x, y)));
                    if (d >= 8 && d <= scene.near) halo = std::max(halo, std::fabs(stops(x, y) - farStops));
                }
            EXPECT_LE(step, 0.005) << scene.name << ", " << amount;
            if (amount != -50.0f) {
                EXPECT_LE(halo, amount == 50.0f ? 0.02 : 0.04) << scene.name << ", " << amount;
            }
        }
    }
}

// The haze estimate's square follows the picture's longer side whichever way
// the picture stands: a part of a picture 1080 wide and 1920 high (the
// portrait turned on its side) dehazes as the same part of the picture
// 1920 x 1080 with rows and columns exchanged, within float rounding, at +100
// and -100.
TEST_F(QXLocalContrastPlanesTest, DehazeOfAnUprightPictureIsThatOfTheSamePictureLyingDown) {
    const Picture upright = local_contrast_test::cut(local_contrast_test::portrait(), 96, 64, 192, 288);
    for (const float amount : {100.0f, -100.0f}) {
        const Picture standing = render(upright, {0, 0, amount}, 1080, fx::kImageOriginTopLeft, 1920);
        const Picture lying =
            local_contrast_test::transposed(render(local_contrast_test::transposed(upright), {0, 0, amount}, 1920));
        double worst = 0;
        for (std::size_t i = 0; i < standing.rgba.size(); ++i)
            if (i % 4 != 3) worst = std::max(worst, std::fabs(std::log2(double(standing.rgba[i]) / double(lying.rgba[i]))));
        EXPECT_LE(worst, 1e-4) << amount;
    }
}

// What dehaze does to a bright object changes smoothly with its size and its
// angle: squares of 0.3 on a 0.05 ground grown a pixel at a time from 20 to
// 48 pixels, and a 40 x 160-pixel bar of 0.3 turned from 0 to 45 degrees in
// 3-degree steps, on a part of a 1920-pixel picture (the square the veil is
// read over is 65 pixels): the object's mean change in stops (green) moves by
// no more than 0.02 stop from one to the next at +50, 0.04 at +100.
TEST_F(QXLocalContrastPlanesTest, DehazeOfAGrowingOrTurningObjectChangesSmoothly) {
    constexpr std::size_t kSide = 224;
    auto move = [&](const std::vector<bool>& inside, float amount) {
        Picture in = local_contrast_test::flat(kSide, kSide, 0.05f);
        for (std::size_t i = 0; i < inside.size(); ++i)
            if (inside[i]) in.rgba[4 * i] = in.rgba[4 * i + 1] = in.rgba[4 * i + 2] = 0.3f;
        const Picture out = render(in, {0, 0, amount}, 1920);
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < inside.size(); ++i)
            if (inside[i]) sum += std::log2(double(out.rgba[4 * i + 1]) / double(in.rgba[4 * i + 1])), ++count;
        return sum / double(count);
    };
    for (const float amount : {50.0f, 100.0f}) {
        const double bound = amount == 50.0f ? 0.02 : 0.04;
        double last = 0;
        for (std::size_t side = 20; side <= 48; ++side) {
            std::vector<bool> inside(kSide * kSide);
            const std::size_t from = (kSide - side) / 2;
            for (std::size_t y = from; y < from + side; ++y)
                for (std::size_t x = from; x < from + side; ++x) inside[y * kSide + x] = true;
            const double now = move(inside, amount);
            if (side > 20) {
                EXPECT_LE(std::fabs(now - last), bound)
                    << "+" << amount << ", square of " << side << ": " << last << " -> " << now;
            }
            last = now;
        }
        for (int degrees = 0; degrees <= 45; degrees += 3) {
            const double turn = degrees * 3.14159265358979 / 180, c = std::cos(turn), s = std::sin(turn);
            std::vector<bool> inside(kSide * kSide);
            for (std::size_t y = 0; y < kSide; ++y)
                for (std::size_t x = 0; x < kSide; ++x) {
                    const double px = double(x) + 0.5 - kSide / 2.0, py = double(y) + 0.5 - kSide / 2.0;
                    inside[y * kSide + x] = std::fabs(c * px + s * py) <= 20 && std::fabs(-s * px + c * py) <= 80;
                }
            const double now = move(inside, amount);
            if (degrees > 0) {
                EXPECT_LE(std::fabs(now - last), bound)
                    << "+" << amount << ", bar at " << degrees << " degrees: " << last << " -> " << now;
            }
            last = now;
        }
    }
}

// The haze radius is the whole picture's, not the tile's: a part of a 1920 x
// 1080 picture (a lattice on a sky, a dark object) rendered as a tile of it
// gives, farther from the tile's edges than the estimate reaches (two squares'
// radii and one), the bits of the same region of the whole render, at +50 and
// -50.
TEST_F(QXLocalContrastPlanesTest, DehazeOfATileIsThatRegionOfTheWholePicture) {
    Picture whole = local_contrast_test::skyGradient(1920, 1080);
    for (std::size_t y = 300; y < 600; ++y)
        for (std::size_t x = 800; x < 1100; ++x)
            if ((x - 800) % 24 == 0 || (y - 300) % 24 == 0 || (x > 1000 && y > 500))
                whole.at(x, y)[0] = whole.at(x, y)[1] = whole.at(x, y)[2] = 0.02f;
    constexpr std::size_t kX = 700, kY = 250, kW = 500, kH = 400, kMargin = 65;
    for (const float amount : {50.0f, -50.0f}) {
        const Picture all = render(whole, {0, 0, amount});
        const Picture part = render(local_contrast_test::cut(whole, kX, kY, kW, kH), {0, 0, amount}, 1920);
        for (std::size_t y = kMargin; y + kMargin < kH; ++y)
            for (std::size_t x = kMargin; x + kMargin < kW; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(part.at(x, y)[c], all.at(kX + x, kY + y)[c]) << amount << " at " << x << ", " << y;
    }
}

// A pan of 16 pixels across the portrait and down it changes the dehazed
// result on the overlap by at most 5 % of the effect; a half-size render (2 x 2
// means) agrees with the whole render halved within 15 % of the effect, on the
// portrait, on the sky with a dark object and on a 1920 x 1080 sky with thin
// wires and masts, at +50 and +100.
TEST_F(QXLocalContrastPlanesTest, DehazeFollowsPansAndThePicturesSize) {
    // The root mean square of a - b over pixels (a, b, a's input), relative to
    // that of a's change from its input: how much of the effect changes.
    auto relativeDifference = [](const std::vector<std::array<const float*, 3>>& pixels) {
        double difference = 0, effect = 0;
        for (const auto& [a, b, in] : pixels)
            for (int c = 0; c < 3; ++c) {
                difference += std::pow(double(a[c]) - double(b[c]), 2);
                effect += std::pow(double(a[c]) - double(in[c]), 2);
            }
        return effect > 0 ? std::sqrt(difference / effect) : 1.0;
    };
    const Picture portrait = local_contrast_test::portrait();
    for (const float amount : {50.0f, 100.0f}) {
        for (const auto& [dx, dy] : {std::pair<std::size_t, std::size_t>{16, 0}, {0, 16}}) {
            const std::size_t w = portrait.w - dx, h = portrait.h - dy;
            const Picture a = local_contrast_test::cut(portrait, 0, 0, w, h), b = local_contrast_test::cut(portrait, dx, dy, w, h);
            const Picture outA = render(a, {0, 0, amount}, 512), outB = render(b, {0, 0, amount}, 512);
            std::vector<std::array<const float*, 3>> overlap;
            for (std::size_t y = dy; y < h; ++y)
                for (std::size_t x = dx; x < w; ++x) overlap.push_back({outA.at(x, y), outB.at(x - dx, y - dy), a.at(x, y)});
            EXPECT_LE(relativeDifference(overlap), 0.05) << "+" << amount << ", pan " << dx << ", " << dy;
        }
        Picture sky = local_contrast_test::skyGradient(256, 256);
        for (std::size_t y = 125; y < 131; ++y)
            for (std::size_t x = 122; x < 134; ++x) sky.at(x, y)[0] = sky.at(x, y)[1] = sky.at(x, y)[2] = 0.01f;
        // Thin structures at 1920 x 1080: a lattice of 1-pixel wires of 0.02
        // every 24 pixels and a few 3-pixel masts on the sky, which the half
        // size blends into their surroundings.
        Picture lattice = local_contrast_test::skyGradient(1920, 1080);
        for (std::size_t y = 300; y < 900; ++y)
            for (std::size_t x = 600; x < 1300; ++x)
                if ((x - 600) % 24 == 0 || (y - 300) % 24 == 0 || (x > 1000 && (x - 1000) % 97 < 3))
                    lattice.at(x, y)[0] = lattice.at(x, y)[1] = lattice.at(x, y)[2] = 0.02f;
        for (const Picture& whole : {portrait, sky, lattice}) {
            const Picture half = local_contrast_test::halved(whole);
            const Picture fromWhole = local_contrast_test::halved(render(whole, {0, 0, amount}));
            const Picture fromHalf = render(half, {0, 0, amount});
            std::vector<std::array<const float*, 3>> pixels;
            for (std::size_t y = 0; y < half.h; ++y)
                for (std::size_t x = 0; x < half.w; ++x) pixels.push_back({fromWhole.at(x, y), fromHalf.at(x, y), half.at(x, y)});
            EXPECT_LE(relativeDifference(pixels), 0.15) << "+" << amount << ", " << whole.w << " x " << whole.h;
        }
    }
}

// A tool's result follows the picture, not the frame's grid: the same content
// moved down or to the right by 1 to 4 pixels gives the result moved with it,
// and a frame stored bottom-up the result of the same frame stored top-down,
// at every height. On the portrait at its own size (radii of a pixel or three)
// and as a tile of a 1920-pixel picture (the tools' full radii). One row per
// tool: its slider, how far its windows reach on a 1920-pixel picture (moved
// results are compared that far and one more from either frame's edge) and how
// far apart, in stops, the two results of a channel may lie. Every tool agrees
// to the bit: texture's and clarity's blurs' sums are exact on the picture (the
// same in any order), their ranges are smallest and largest values, and
// dehaze's veil comes from exact sums of whole steps of the dark values.
struct ShiftTool {
    const char* name;
    Sliders sliders;
    int reach;
    double stops;
};

void PrintTo(const ShiftTool& tool, std::ostream* out) { *out << tool.name; }

class QXLocalContrastShiftTest : public QXLocalContrastPlanesTest, public ::testing::WithParamInterface<ShiftTool> {
protected:
    // The largest difference in stops between a and b (pixels of b from
    // (dx, dy) against those of a from 0, 0) over the pixels at least `margin`
    // from either frame's edges, with where it lies; every channel that is no
    // positive number in one must be the same in the other.
    struct Worst {
        double stops = 0;
        std::size_t x = 0, y = 0;
        int channel = 0;
    };
    static Worst compare(const Picture& a, const Picture& b, std::size_t dx, std::size_t dy, std::size_t margin) {
        Worst worst;
        for (std::size_t y = margin + dy; y + margin < b.h; ++y)
            for (std::size_t x = margin + dx; x + margin < b.w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const float u = a.at(x - dx, y - dy)[c], v = b.at(x, y)[c];
                    const double stops = u > 0 && v > 0 ? std::fabs(std::log2(double(v) / double(u)))
                                                         : (u == v ? 0.0 : HUGE_VAL);
                    if (stops > worst.stops) worst = Worst{stops, x, y, c};
                }
        return worst;
    }
};

TEST_P(QXLocalContrastShiftTest, MovedContentGivesTheResultMovedWithIt) {
    const ShiftTool& tool = GetParam();
    const Picture portrait = local_contrast_test::portrait();
    constexpr std::size_t kSide = 504, kFrom = 4;
    for (const int picture : {0, 1920}) {
        const Picture base =
            render(local_contrast_test::cut(portrait, kFrom, kFrom, kSide, kSide), tool.sliders, picture);
        for (std::size_t d = 1; d <= 4; ++d)
            for (const bool down : {true, false}) {
                const std::size_t dx = down ? 0 : d, dy = down ? d : 0;
                const Picture moved = render(local_contrast_test::cut(portrait, kFrom - dx, kFrom - dy, kSide, kSide),
                                             tool.sliders, picture);
                const auto worst = compare(base, moved, dx, dy, std::size_t(tool.reach) + 1);
                EXPECT_LE(worst.stops, tool.stops)
                    << tool.name << " on a picture of " << (picture ? picture : int(kSide)) << ", content moved "
                    << (down ? "down " : "right ") << d << ": channel " << worst.channel << " at " << worst.x << ", "
                    << worst.y;
            }
    }
}

TEST_P(QXLocalContrastShiftTest, BottomUpFramesMatchTopDownOnesAtEveryHeight) {
    const ShiftTool& tool = GetParam();
    const Picture portrait = local_contrast_test::portrait();
    for (const std::size_t height : {276u, 277u, 512u})
        for (const int picture : {0, 1920}) {
            const Picture frame = local_contrast_test::cut(portrait, 0, 0, portrait.w, height);
            const Picture topDown = render(frame, tool.sliders, picture);
            const Picture bottomUp = render(frame, tool.sliders, picture, fx::kImageOriginBottomLeft);
            const auto worst = compare(topDown, bottomUp, 0, 0, 0);
            EXPECT_LE(worst.stops, tool.stops)
                << tool.name << " on a frame " << height << " high of a picture of "
                << (picture ? picture : int(portrait.w)) << ": channel " << worst.channel << " at " << worst.x
                << ", " << worst.y;
        }
}

const ShiftTool kShiftTools[] = {
    {"texture", {50, 0, 0}, 4, 0.0},
    {"clarity", {0, 50, 0}, 13, 0.0},
    {"dehaze", {0, 0, 50}, 64, 0.0},
    {"addedHaze", {0, 0, -50}, 64, 0.0},
};
INSTANTIATE_TEST_SUITE_P(Tools, QXLocalContrastShiftTest, ::testing::ValuesIn(kShiftTools),
                         [](const ::testing::TestParamInfo<ShiftTool>& tool) { return std::string(tool.param.name); });

}  // namespace
