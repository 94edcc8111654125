// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXBaseStageReference.h"

#include <algorithm>
#include <cmath>

namespace qx::reference {

namespace {

constexpr double kLog2Grey = -2.4739311883324122;  // log2 0.18
constexpr double kGamma = 2.4;
constexpr double kAirlight = 1.0;

double clamp01(double x) { return x > 0 ? (x < 1 ? x : 1) : 0; }  // NaN gives 0
double smoothstep(double x, double e0, double e1) {
    const double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}
double lumaOf(const Colour& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

}  // namespace

double decode(double v) { return std::copysign(std::pow(std::fabs(v), kGamma), v); }
double encode(double v) { return std::copysign(std::pow(std::fabs(v), 1 / kGamma), v); }

// The published OKLab matrices (linear sRGB primaries to LMS, cube-rooted LMS to
// Lab, and their inverses).
Colour linearToOKLab(const Colour& c) {
    const double l = std::cbrt(0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2]);
    const double m = std::cbrt(0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2]);
    const double s = std::cbrt(0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2]);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
Colour okLabToLinear(const Colour& lab) {
    const double l = std::pow(lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2], 3);
    const double m = std::pow(lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2], 3);
    const double s = std::pow(lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2], 3);
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

// Texture and clarity: the luminance l is moved by amount x (its detail in
// stops against its blur), clarity's detail weighted by 4 c (1 - c) with c the
// luminance held to 0..1; detail taken with l and the blur no lower than 2^-20
// and held to 16 stops either way. The gain 2^stops is then kept where no
// channel leaves the range around the pixel, with a margin of 2^-16: at most
// the larger of 1 and (1 - 2^-16) nearHigh / ownHigh, at least the smaller of 1
// and (1 + 2^-16) nearLow / ownLow (each where the pixel's channel is above 0),
// and 1 for a pixel with a negative channel.
double localGain(const qx::base::LocalContrastPlan& p, double luma, double textureBlur, double clarityBlur,
                 double ownLow, double ownHigh, double nearLow, double nearHigh) {
    constexpr double floor = 1.0 / 1048576.0, bound = 16;
    // Values not above the floor (NaN among them) read as the floor.
    auto held = [&](double v) { return v > floor ? v : floor; };
    auto stops = [&](double blur) {
        const double d = std::log2(held(luma) / held(blur));
        return std::isnan(d) ? bound : std::clamp(d, -bound, bound);
    };
    double e = 0;
    if (p.texture != 0) e += p.texture * stops(textureBlur);
    if (p.clarity != 0) {
        const double c = clamp01(luma);
        e += p.clarity * 4 * c * (1 - c) * stops(clarityBlur);
    }
    if (ownLow < 0) return 1;
    double gain = std::exp2(e);
    constexpr double margin = 1.0 / 65536;
    if (ownHigh > 0) gain = std::min(gain, std::max((1 - margin) * nearHigh / ownHigh, 1.0));
    if (ownLow > 0) gain = std::max(gain, std::min((1 + margin) * nearLow / ownLow, 1.0));
    return gain;
}

// Dehaze above 0: the veil dehaze x the dark level d x a share of it, 0.38, or
// 0.19 / (1 - d) where that is less; below 0: the white veil's weight
// 0.5 |dehaze| (1 - dark level).
double localHaze(const qx::base::LocalContrastPlan& p, double dark) {
    const double d = clamp01(dark);
    if (p.dehaze > 0) return std::min(0.38, 0.19 / (1 - d)) * p.dehaze * d;
    return -p.dehaze * 0.5 * (1 - d);
}

// The gain scales every channel. Removing a veil v: a pixel of finite channels
// whose smallest is m > 0 sheds s = v m / (m + v) and the rest is stretched by
// 1 / (1 - s), channels at or above the airlight (1) kept; adding one mixes each
// channel toward 1 by the weight.
Colour localContrast(const qx::base::LocalContrastPlan& p, double gain, double haze, const Colour& c) {
    if (p.neutral) return c;
    Colour out = c;
    if (p.texture != 0 || p.clarity != 0)
        for (double& v : out) v *= gain;
    if (p.dehaze > 0) {
        const double m = std::min({out[0], out[1], out[2]});
        const bool finite = std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
        const double shed = finite && m > 0 && haze > 0 ? haze * m / (m + haze) : 0;
        for (double& v : out)
            if (v < kAirlight) v = (v - shed) / (1 - shed);
    } else if (p.dehaze < 0) {
        for (double& v : out) v += (kAirlight - v) * haze;
    }
    return out;
}

// Exposure on light; contrast, highlights and shadows in stops about 18 % grey
// (contrast scales the distance from grey, highlights and shadows shift stops
// under smoothstep windows above +0.5 and below -0.5 stops, the windows' ends
// at 2.5 and -3); light below 2^-20 takes a plain gain, continuous with the
// shaped light at 2^-20. Then whites and
// blacks move the ends of the code values.
Colour tone(const qx::base::TonePlan& p, const Colour& c) {
    if (p.neutral) return c;
    Colour out = c;
    auto shape = [&](double stops) {
        return stops * p.contrastSlope + p.highlightStops * smoothstep(stops, 0.5, 2.5) +
               p.shadowStops * (1 - smoothstep(stops, -3, -0.5));
    };
    // Below the limit a plain gain on the code value, the one that meets the shaped
    // value at the limit.
    const double low = -20 - kLog2Grey;
    const double lowGain = std::exp2((shape(low) - low + p.stopOffset + kLog2Grey) / kGamma);
    for (double& v : out) {
        if (p.logShape) {
            const double stops = kGamma * std::log2(std::fabs(v)) + p.stopOffset;
            if (stops > low) {
                v = std::copysign(std::exp2((shape(stops) + kLog2Grey) / kGamma), v);
            } else {
                v = v * lowGain;
            }
        } else if (p.exposure) {
            v = v * p.codeGain;
        }
        if (p.whites) v += p.whiteAmount * v * clamp01(v) * clamp01(v);
        if (p.blacks) v += p.blackAmount * (1 - clamp01(v)) * (1 - clamp01(v));
    }
    return out;
}

Colour colourTable(std::span<const float> lattice, const Colour& c) {
    constexpr int n = 33;
    Colour held, f;
    int cell[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = clamp01(c[i]);
        const double x = held[i] * (n - 1);
        cell[i] = std::min(int(x), n - 2);
        f[i] = x - cell[i];
    }
    Colour out{};
    for (int corner = 0; corner < 8; ++corner) {
        const int dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
        const double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
        const std::size_t at = 4 * std::size_t(((cell[2] + dz) * n + cell[1] + dy) * n + cell[0] + dx);
        for (int i = 0; i < 3; ++i) out[i] += w * lattice[at + std::size_t(i)];
    }
    for (int i = 0; i < 3; ++i) out[i] += c[i] - held[i];
    return out;
}

// The monotone cubic through the knots (the plan's spans 1 .. spans - 1 start at
// them, the last knot starts the line above), in Hermite form from each knot's
// value and slope (the last knot's is the end tangent); below the first knot a
// line with its slope, above the last one every value moved by the last knot's
// move (slope 1).
double curve(const qx::base::CurvePlan& p, double v) {
    if (p.neutral || std::isnan(v)) return v;
    const int last = p.spans - 1;  // the last knot's span
    if (v < p.x[1]) return p.y[1] + p.m[1] * (v - p.x[1]);
    if (v >= p.x[last]) return v + (double(p.y[last]) - p.x[last]);
    int k = 1;
    while (k + 1 < last && v >= p.x[k + 1]) ++k;
    const double x0 = p.x[k], x1 = p.x[k + 1], h = x1 - x0, t = (v - x0) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double m1 = k + 1 == last ? p.endTangent : p.m[k + 1];
    return (2 * t3 - 3 * t2 + 1) * p.y[k] + (t3 - 2 * t2 + t) * h * p.m[k] + (-2 * t3 + 3 * t2) * p.y[k + 1] +
           (t3 - t2) * h * m1;
}

Colour curves(const qx::base::CurvesPlan& p, const Colour& c) {
    if (p.neutral) return c;
    Colour out;
    for (int i = 0; i < 3; ++i) out[i] = curve(p.channel[i], curve(p.master, c[i]));
    return out;
}

// Input black and scale, the gamma on what lies above the black point (linear
// below it), output black and range.
Colour levels(const qx::base::LevelsPlan& p, const Colour& c) {
    if (p.neutral) return c;
    auto lane = [](const qx::base::LevelsLane& l, double v) {
        if (l.neutral) return v;
        double t = (v - l.inBlack) * l.inScale;
        if (t > 0) t = std::pow(t, l.inverseGamma);
        return l.outBlack + t * l.outRange;
    };
    Colour out;
    for (int i = 0; i < 3; ++i) out[i] = lane(p.channel[i], lane(p.master, c[i]));
    return out;
}

// Offsets weighted (1 - Y)^2, 2 Y (1 - Y) and Y^2 by the clamped code luminance;
// with the luminance preserved, the offsets' own luminance taken back out.
Colour balance(const qx::base::BalancePlan& p, const Colour& c) {
    if (p.neutral) return c;
    const double y = clamp01(lumaOf(c));
    const double w[3] = {(1 - y) * (1 - y), 2 * y * (1 - y), y * y};
    Colour d;
    for (int i = 0; i < 3; ++i) d[i] = w[0] * p.shadows[i] + w[1] * p.midtones[i] + w[2] * p.highlights[i];
    const double shift = p.preserveLuma ? lumaOf(d) : 0;
    return {c[0] + d[0] - shift, c[1] + d[1] - shift, c[2] + d[2] - shift};
}

// The skin ellipse in a-b (its centre along the skin hue's axis, radii along
// and across it), squared, times a smoothstep on lightness from 0.12 to 0.3.
double skinWeight(const qx::base::SkinPlan& p, const Colour& lab) {
    const double along = (lab[1] * p.axis[0] + lab[2] * p.axis[1] - p.centre) / p.alongRadius;
    const double across = (lab[2] * p.axis[0] - lab[1] * p.axis[1]) / p.acrossRadius;
    const double w = clamp01(1 - (along * along + across * across));
    return w * w * smoothstep(lab[0], 0.12, 0.3);
}

// a and b scaled by the saturation factor, times 1 + vibrance x dullness (1 at
// chroma 0, 0 from chroma 0.2 on) x (1 - 0.8 skin weight); a chroma increase is
// then held inside the gamut: with `reach` the least over the channels of
// (room + 4 rise) / (drop + spread) (room: the channel's linear value, at least
// 0; drop and rise: how far the change lowers or raises it; spread: a quarter of
// the largest channel change), the change is scaled by reach (1 - reach / 4)
// where that is below 1 and no channel goes below the lower of 0 and its own
// value.
Colour chroma(const qx::base::ChromaPlan& p, const qx::base::SkinPlan& skinHue, const Colour& c) {
    if (p.neutral) return c;
    // A colour with a non-finite channel is left as it is: OKLab would spread it to every channel.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return c;
    const Colour linear = {decode(c[0]), decode(c[1]), decode(c[2])};
    Colour lab = linearToOKLab(linear);
    double factor = p.saturation;
    if (p.vibrance != 0) {
        const double dull = clamp01(1 - std::hypot(lab[1], lab[2]) / 0.2);
        factor *= 1 + p.vibrance * dull * (1 - 0.8 * skinWeight(skinHue, lab));
    }
    if (factor == 1) return c;  // nothing to scale
    lab[1] *= factor;
    lab[2] *= factor;
    Colour out = okLabToLinear(lab);
    if (factor > 1) {
        double size = 0;
        for (int i = 0; i < 3; ++i) size = std::max(size, std::fabs(linear[i] - out[i]));
        double reach = 2;
        for (int i = 0; i < 3; ++i) {
            const double fall = linear[i] - out[i];
            if (size > 0)
                reach = std::min(reach, (std::max(linear[i], 0.0) + 4 * std::max(-fall, 0.0)) /
                                            (std::max(fall, 0.0) + size / 4));
        }
        const double s = reach * (1 - reach / 4);
        for (int i = 0; i < 3; ++i) {
            if (s < 1) out[i] = linear[i] - s * (linear[i] - out[i]);
            out[i] = std::max(out[i], std::min(linear[i], 0.0));
        }
    } else {
        for (int i = 0; i < 3; ++i) out[i] = std::max(out[i], std::min(linear[i], 0.0));
    }
    return {encode(out[0]), encode(out[1]), encode(out[2])};
}

// grey = min + (mid - min) x secondary + (max - mid) x primary: the primary
// weight of the largest channel's colour (red, green, blue), the secondary of
// the two largest channels' mixture (yellow, cyan, magenta); ties go to red,
// then green. Then the tint, and the mix with the colour.
Colour blackWhite(const qx::base::BlackWhitePlan& p, const Colour& c) {
    if (p.neutral) return c;
    enum { red, yellow, green, cyan, blue, magenta };
    const double r = c[0], g = c[1], b = c[2];
    int top, second;
    if (r >= g && r >= b) top = 0, second = g >= b ? 1 : 2;
    else if (g >= b) top = 1, second = r >= b ? 0 : 2;
    else top = 2, second = g >= r ? 1 : 0;
    const int primary[3] = {red, green, blue};
    // The mixture of two channels by the pair: red-green, green-blue, blue-red.
    const int pair[3][3] = {{-1, yellow, magenta}, {yellow, -1, cyan}, {magenta, cyan, -1}};
    const double hi = c[top], mid = c[second], lo = c[3 - top - second];
    const double grey =
        lo + (mid - lo) * p.weights[pair[top][second]] + (hi - mid) * p.weights[primary[top]];
    Colour out;
    for (int i = 0; i < 3; ++i) out[i] = c[i] + (grey + p.tint[i] - c[i]) * p.mix;
    return out;
}

Colour skin(const qx::base::SkinPlan& p, const Colour& reference, double face, bool visualize, const Colour& c) {
    if (p.neutral && !visualize) return c;
    const Colour linear = {decode(reference[0]), decode(reference[1]), decode(reference[2])};
    double w = skinWeight(p, linearToOKLab(linear));
    if (p.faceOnly) w *= face;
    if (visualize) return {w, w, w};
    const double k = w * p.strength;
    Colour out;
    for (int i = 0; i < 3; ++i) out[i] = c[i] + (reference[i] - c[i]) * k;
    return out;
}

Colour stages(const qx::base::BaseStagePlan& plan, int first, int last, const StageInputs& in, const Colour& c) {
    auto covers = [&](QXBaseStage s) { return first <= QXStageIndex(s) && QXStageIndex(s) <= last; };
    Colour v = c;
    if (covers(QXBaseStage::tone)) v = tone(plan.tone, localContrast(plan.local, in.gain, in.haze, v));
    if (covers(QXBaseStage::curves)) v = curves(plan.curves, v);
    if (covers(QXBaseStage::levels)) v = levels(plan.levels, v);
    if (covers(QXBaseStage::balance)) v = balance(plan.balance, v);
    const Colour reference = in.skinReference ? *in.skinReference : v;
    if (covers(QXBaseStage::chroma)) v = chroma(plan.chroma, plan.skin, v);
    if (covers(QXBaseStage::blackWhite)) v = blackWhite(plan.blackWhite, v);
    if (covers(QXBaseStage::skin)) v = skin(plan.skin, reference, in.face, in.visualizeSkin, v);
    return v;
}

}  // namespace qx::reference
