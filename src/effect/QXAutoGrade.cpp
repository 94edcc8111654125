// SPDX-License-Identifier: Apache-2.0
// Automatic grade and automatic white balance over the renderer's preview: luma
// percentiles and mean saturation set the tone and chroma sliders, the weighted
// mean of near-neutral pixels sets temperature and tint.
#include "effect/QXAutoGrade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXRounding.h"

namespace {

// More usable pixels than this are needed before anything is measured.
constexpr std::size_t kMinimumPixels = 128;

struct Samples {
    std::vector<double> luma;
    std::vector<double> saturation;
    double neutral[4] = {0, 0, 0, 0};  // sum of r w, g w, b w and of w
};

// Pixel value on the 8-bit grid the measurements are tuned for.
double quantise(float v) { return std::round(double(std::clamp(v, 0.0f, 1.0f)) * 255.0) / 255.0; }

bool gather(const void* pixels, std::size_t length, Samples* samples) {
    if (!pixels || length == 0 || length % 16 != 0) return false;
    const std::size_t count = length / 16;
    samples->luma.reserve(count);
    samples->saturation.reserve(count);
    const auto* bytes = static_cast<const unsigned char*>(pixels);
    for (std::size_t i = 0; i < count; ++i) {
        float px[4];
        std::memcpy(px, bytes + 16 * i, 16);
        if (!std::isfinite(px[0]) || !std::isfinite(px[1]) || !std::isfinite(px[2]) || !std::isfinite(px[3])) continue;
        // Pixels that are (nearly) transparent carry no picture.
        if (!(std::round(double(std::clamp(px[3], 0.0f, 1.0f)) * 255.0) > 8.0)) continue;
        const double r = quantise(px[0]), g = quantise(px[1]), b = quantise(px[2]);
        const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
        const double saturation = mx > 0.001 ? (mx - mn) / mx : 0.0;
        const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        samples->luma.push_back(luma);
        samples->saturation.push_back(saturation);
        // Bright enough, unclipped and nearly grey: a candidate for what should be
        // neutral, weighted toward brighter and greyer pixels.
        if (mx < 0.98 && luma > 0.18 && luma < 0.92 && saturation < 0.16) {
            const double w = (std::min(luma, 0.55) + 0.45) * std::max(0.16 - saturation, 0.0) / 0.16;
            samples->neutral[0] += r * w;
            samples->neutral[1] += g * w;
            samples->neutral[2] += b * w;
            samples->neutral[3] += w;
        }
    }
    return samples->luma.size() > kMinimumPixels;
}

// v below `lo` gives lo, otherwise min(v, hi) rounded.
double floorThenRound(double v, double lo, double hi) { return v < lo ? lo : qx::rounding::roundHalfAway(std::min(v, hi)); }

bool hasNeutrals(const Samples& s) { return s.neutral[3] > 0.003 * double(s.luma.size()); }

}  // namespace

ns::Value QXAutoGrade(const void* pixels, std::size_t length) {
    Samples s;
    if (!gather(pixels, length, &s)) return {};
    const std::size_t n = s.luma.size();
    std::sort(s.luma.begin(), s.luma.end());
    std::sort(s.saturation.begin(), s.saturation.end());
    auto percentile = [&](double q) {
        const std::size_t at = std::size_t(qx::rounding::roundHalfAway(double(n - 1) * q));
        return s.luma[std::min(n - 1, at)];
    };
    const double p2 = percentile(0.02), p5 = percentile(0.05), p10 = percentile(0.1), p50 = percentile(0.5),
                 p90 = percentile(0.9), p95 = percentile(0.95), p98 = percentile(0.98);
    double meanSaturation = 0.0;
    for (double v : s.saturation) meanSaturation += v;
    meanSaturation /= double(n);

    // Exposure brings the median toward 0.46, in stops scaled by 0.72.
    const double e = 0.72 * std::log2(0.46 / std::max(p50, 0.05));
    const double exposure = e < -1.1 ? -1.1 : qx::rounding::roundHalfAway(std::min(e, 1.1) * 100.0) / 100.0;
    const double contrast = floorThenRound((0.7 - std::max(p95 - p5, 0.001)) * 82.0, -22.0, 34.0);
    double h = std::clamp((0.84 - p95) * 150.0, -55.0, 26.0);
    if (p90 > 0.93) h += (p90 - 0.93) * -25.0;
    const double highlights = qx::rounding::roundHalfAway(h);
    const double shadows = floorThenRound((0.18 - p10) * 180.0, -22.0, 55.0);
    const double whites = floorThenRound((0.93 - p98) * 92.0, -35.0, 42.0);
    const double blacks = floorThenRound((0.045 - p2) * 175.0, -36.0, 24.0);
    const double vibrance = floorThenRound((0.28 - meanSaturation) * 90.0, -8.0, 28.0);
    const double saturation = floorThenRound((0.22 - meanSaturation) * 42.0, -12.0, 12.0);

    // Temperature and tint move the mean near-neutral colour toward grey: positive
    // temperature warms a bluish frame, positive tint takes green out.
    double temperature = 0.0, tint = 0.0;
    if (hasNeutrals(s)) {
        const double w = s.neutral[3];
        const double r = s.neutral[0] / w, g = s.neutral[1] / w, b = s.neutral[2] / w;
        const double confidence = std::min(w / double(n) * 18.0, 1.0);
        temperature = std::clamp(qx::rounding::roundHalfAway((b - r) * 125.0 * confidence), -36.0, 36.0);
        tint = std::clamp(qx::rounding::roundHalfAway((g - (r + b) / 2.0) * 120.0 * confidence), -32.0, 32.0);
    }

    return ns::Value(ns::Dictionary{
        {"exposure", ns::Value(exposure)},       {"contrast", ns::Value(contrast)},
        {"highlights", ns::Value(highlights)},   {"shadows", ns::Value(shadows)},
        {"whites", ns::Value(whites)},           {"blacks", ns::Value(blacks)},
        {"vibrance", ns::Value(vibrance)},       {"saturation", ns::Value(saturation)},
        {"temperature", ns::Value(temperature)}, {"tint", ns::Value(tint)},
    });
}

ns::Value QXAutoWhiteBalance(const void* pixels, std::size_t length) {
    Samples s;
    if (!gather(pixels, length, &s) || !hasNeutrals(s)) return {};
    const double w = s.neutral[3];
    const QXColorTableColor mean{float(s.neutral[0] / w), float(s.neutral[1] / w), float(s.neutral[2] / w)};
    float temperature = 0.0f, tint = 0.0f;
    if (!QXColorTables::neutralizeColor(mean, &temperature, &tint)) return {};
    return ns::Value(ns::Dictionary{{"temperature", ns::Value(temperature)}, {"tint", ns::Value(tint)}});
}
