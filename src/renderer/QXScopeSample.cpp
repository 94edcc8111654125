// SPDX-License-Identifier: Apache-2.0
// The scope sample, its canvas histogram, and the scope measurement and plot images
// (see QXScopeSample.h).
#include "renderer/QXScopeSample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// Alpha is tested along with the colours, so one NaN or infinity in any channel rules out the
// whole pixel.
bool finite4(const QXCompositeRGBA& p) {
    return std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a);
}

// Nearest integer, halves away from zero, of a value already limited to 0..255.
std::size_t byteBin(double value) { return static_cast<std::size_t>(std::round(value)); }

// NaN fails both comparisons and comes back unchanged, so callers filter with finite4 before the
// result reaches an integer cast.
double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// BT.709 luma, summed in double in this order.
double luma709(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

// Vectorscope axis position of a colour difference over -0.6 .. 0.6.
std::size_t vectorBin(double c) {
    if (!(c > -0.6)) return 0;  // NaN too
    if (c >= 0.6) return 255;
    // A neutral colour gives c = 0, so 0.5 * 255 = 127.5 rounds to bin 128.
    const double b = std::round((c + 0.6) / 1.2 * 255.0);
    return static_cast<std::size_t>(std::clamp(b, 0.0, 255.0));
}

// Returns 0 for empty or all-zero bins, which binBrightness accepts without dividing by log(1).
std::uint32_t largest(std::span<const std::uint32_t> bins) {
    std::uint32_t m = 0;
    for (const std::uint32_t c : bins) m = std::max(m, c);
    return m;
}

std::uint8_t toByte(double t) { return static_cast<std::uint8_t>(std::clamp(std::round(t), 0.0, 255.0)); }

}  // namespace

// ---- QXScopeSample -----------------------------------------------------------------

QXScopeSample::QXScopeSample(ns::Value pixels, ns::Value metadata, ns::Time time, std::uint64_t generation,
                             cg::ColorSpaceRef space)
    : m_pixels(pixels.isData() ? std::move(pixels) : ns::Value::data(ns::Bytes{})),
      m_metadata(std::move(metadata)),
      m_time(time),
      m_generation(generation),
      m_space(std::move(space)) {}

// The reference is copied while the lock is held, so a concurrent setSpace cannot replace it
// halfway through the copy.
cg::ColorSpaceRef QXScopeSample::space() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_space;
}

void QXScopeSample::setSpace(cg::ColorSpaceRef space) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_space = std::move(space);
}

// Built on the first call and kept. The lock is held for the whole build, so concurrent callers
// wait for one result; nothing inside may call space() or setSpace(), because std::mutex is not
// recursive.
ns::Value QXScopeSample::canvasHistogram() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_histogramBuilt) return m_canvasHistogram;
    m_histogramBuilt = true;
    const ns::Bytes& bytes = m_pixels.bytes();
    // A pixel is four floats, 16 bytes. Empty data passes this test and yields a histogram of
    // zeros, not nil.
    if (bytes.size() % 16 != 0) return m_canvasHistogram;  // nil, and kept so

    // Layout: luma in 0..255, red from 256, green from 512, blue from 768, and the number of
    // counted pixels at 1024.
    std::array<std::uint32_t, QXCanvasHistogramCounts> counts{};
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        QXCompositeRGBA p;
        // Copied out because a byte buffer promises no alignment for floats.
        std::memcpy(&p, bytes.data() + offset, sizeof p);
        if (!finite4(p) || !(double(p.a) > QXScopeTransparentAlpha)) continue;
        const double alpha = p.a;
        // The same fused sum as the self-test's histogram reference, so the two agree
        // bit for bit wherever alpha is 1.
        double t = double(p.g) * 0.7152;
        t = std::fma(double(p.r), 0.2126, t);
        t = std::fma(double(p.b), 0.0722, t);
        // Dividing by alpha undoes premultiplication. Out-of-range values pile up in bins 0 and
        // 255 here, whereas levelBin leaves room on both sides of 0..1.
        counts[byteBin(clamp01(t / alpha) * 255.0)] += 1;
        const float channels[3] = {p.r, p.g, p.b};
        // For example, red 0.25 at alpha 0.5 becomes 0.5, rounds to bin 128 and is counted at
        // index 384.
        for (std::size_t c = 0; c < 3; ++c)
            counts[256 * (1 + c) + byteBin(clamp01(double(channels[c]) / alpha) * 255.0)] += 1;
        counts[1024] += 1;
    }
    m_canvasHistogram = ns::Value::data(counts.data(), sizeof counts);
    return m_canvasHistogram;
}

// ---- Measurement -------------------------------------------------------------------

namespace qxscope {

// Spreads -0.1 .. 1.1 over 256 bins: 0.0 gives 21.25, bin 21, and 1.0 gives 233.75, bin 234.
std::size_t levelBin(double value) {
    if (!(value > -0.1)) return 0;  // NaN too
    if (value >= 1.1) return 255;
    const double b = std::round((value + 0.1) / 1.2 * 255.0);
    return static_cast<std::size_t>(std::clamp(b, 0.0, 255.0));
}

// Colours are used as they stand, without dividing by alpha, so premultiplied pixels need
// unpremultiply first. That call zeroes non-finite pixels, so their number is then in its return
// value, not in m.nonfinite.
Measurement measure(std::span<const QXCompositeRGBA> pixels, std::size_t width, std::size_t height) {
    Measurement m;
    m.waveform.assign(QXScopeLevels * QXScopeWaveformWidth, 0);
    m.parade.assign(QXScopeLevels * QXScopeParadeWidth, 0);
    m.vectorscope.assign(QXScopeVectorSide * QXScopeVectorSide, 0);
    m.histogram.assign(4 * QXScopeLevels, 0);
    // Dividing avoids an overflow in width * height: 10 pixels at width 4 allow 2 rows, so height
    // 3 is refused. The bins are already sized, so the image functions still accept the zeroed
    // result.
    if (width == 0 || height == 0 || pixels.size() / width < height) return m;

    bool first = true;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const QXCompositeRGBA& p = pixels[y * width + x];
            if (!finite4(p)) {
                ++m.nonfinite;
                continue;
            }
            if (double(p.a) <= QXScopeTransparentAlpha) {
                ++m.transparent;
                continue;
            }
            const double r = p.r, g = p.g, b = p.b;
            const double luma = luma709(r, g, b);
            // Multiplying before dividing keeps the integer precision. Wide images share columns;
            // images narrower than the scope leave some empty.
            const std::size_t column = std::min<std::size_t>(x * QXScopeWaveformWidth / width, QXScopeWaveformWidth - 1);

            const std::size_t levels[4] = {levelBin(luma), levelBin(r), levelBin(g), levelBin(b)};
            for (std::size_t k = 0; k < 4; ++k) m.histogram[k * QXScopeLevels + levels[k]] += 1;
            // Row 0 is the top of the plot, so the level is flipped to put bright values there.
            m.waveform[(255 - levels[0]) * QXScopeWaveformWidth + column] += 1;
            // Red, green and blue sit side by side, each one waveform width across; paradeImage
            // recovers the channel from the same layout.
            for (std::size_t k = 0; k < 3; ++k)
                m.parade[(255 - levels[k + 1]) * QXScopeParadeWidth + column + k * QXScopeWaveformWidth] += 1;

            // The divisors are 2 * (1 - 0.2126) and 2 * (1 - 0.0722), so colours within 0..1 stay
            // within -0.5 .. 0.5. Pure red gives cr = 0.5.
            const double cr = (r - luma) / 1.5748;
            const double cb = (b - luma) / 1.8556;
            m.vectorscope[(255 - vectorBin(cr)) * QXScopeVectorSide + vectorBin(cb)] += 1;

            const float lo = std::min({p.r, p.g, p.b});
            const float hi = std::max({p.r, p.g, p.b});
            // The first valid pixel seeds both extremes, so the initial values never take part in
            // the comparison.
            if (first) {
                m.minimum = lo;
                m.maximum = hi;
                first = false;
            } else {
                m.minimum = std::min(m.minimum, lo);
                m.maximum = std::max(m.maximum, hi);
            }
            // One pixel can count in both: (-0.2, 0.5, 1.3) is below and above.
            if (double(lo) < -0.1) ++m.below;
            if (double(hi) > 1.1) ++m.above;
            ++m.valid;
        }
    }
    return m;
}

// The logarithm keeps sparse bins visible beside crowded ones: a count of 1 against a largest of
// 255 gives 0.125, raised to about 0.26, or byte 66. The fullest bin gives 1.
double binBrightness(std::uint32_t count, std::uint32_t largest) {
    if (count == 0 || largest == 0) return 0.0;
    return std::pow(std::log(1.0 + double(count)) / std::log(1.0 + double(largest)), 0.65);
}

// Bins of the wrong size give an empty image. Otherwise each bin becomes one opaque RGBA pixel, in
// the same row order.
ns::Bytes waveformImage(std::span<const std::uint32_t> bins) {
    if (bins.size() != QXScopeLevels * QXScopeWaveformWidth) return {};
    const std::uint32_t m = largest(bins);
    ns::Bytes image(bins.size() * 4);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const std::uint8_t t = toByte(255.0 * binBrightness(bins[i], m));
        image[i * 4 + 0] = image[i * 4 + 1] = image[i * 4 + 2] = t;
        image[i * 4 + 3] = 255;
    }
    return image;
}

ns::Bytes paradeImage(std::span<const std::uint32_t> bins) {
    if (bins.size() != QXScopeLevels * QXScopeParadeWidth) return {};
    const std::uint32_t m = largest(bins);
    ns::Bytes image(bins.size() * 4);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const std::uint8_t t = toByte(255.0 * binBrightness(bins[i], m));
        // The other two channels get a faint share, at most 35 of 255, so the trace is not a pure
        // primary.
        const auto tint = static_cast<std::uint8_t>(double(t) * 0.14);  // truncated
        const std::size_t channel = (i % QXScopeParadeWidth) / QXScopeWaveformWidth;
        for (std::size_t c = 0; c < 3; ++c) image[i * 4 + c] = c == channel ? t : tint;
        image[i * 4 + 3] = 255;
    }
    return image;
}

ns::Bytes vectorImage(std::span<const std::uint32_t> bins) {
    if (bins.size() != QXScopeVectorSide * QXScopeVectorSide) return {};
    const std::uint32_t m = largest(bins);
    ns::Bytes image(bins.size() * 4);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const double row = double(i / QXScopeVectorSide), column = double(i % QXScopeVectorSide);
        // Inverts vectorBin together with the row flip in measure; the ranges and the flip must
        // change together, or traces take the wrong hue.
        const double cr = 0.6 - 1.2 * row / 255.0;
        const double cb = -0.6 + 1.2 * column / 255.0;
        // The BT.709 inverse around mid grey: G = Y - 0.187324 Cb - 0.468124 Cr.
        const double colour[3] = {0.5 + 1.5748 * cr, 0.5 - 0.187324 * cb - 0.468124 * cr, 0.5 + 1.8556 * cb};
        // Position decides the hue and the count decides the brightness: scaling by the peak
        // brings the strongest channel to full before f dims it.
        const double peak = std::max({colour[0], colour[1], colour[2], 0.001});
        const double f = binBrightness(bins[i], m);
        for (std::size_t c = 0; c < 3; ++c) image[i * 4 + c] = toByte(f * clamp01(colour[c] / peak) * 255.0);
        image[i * 4 + 3] = 255;
    }
    return image;
}

// Works in place, so a second call would divide by alpha again. The count covers non-finite pixels
// but not transparent ones, though both are zeroed.
std::uint64_t unpremultiply(std::span<QXCompositeRGBA> pixels) {
    std::uint64_t nonfinite = 0;
    for (QXCompositeRGBA& p : pixels) {
        if (!finite4(p)) {
            ++nonfinite;
            p = QXCompositeRGBA{0, 0, 0, 0};
            continue;
        }
        if (double(p.a) <= QXScopeTransparentAlpha) {
            p = QXCompositeRGBA{0, 0, 0, 0};
            continue;
        }
        const QXCompositeRGBA q{p.r / p.a, p.g / p.a, p.b / p.a, p.a};
        // Finite inputs can still overflow float when divided by a small alpha, so the quotient is
        // tested as well.
        if (!std::isfinite(q.r) || !std::isfinite(q.g) || !std::isfinite(q.b)) {
            ++nonfinite;
            p = QXCompositeRGBA{0, 0, 0, 0};
            continue;
        }
        p = q;
    }
    return nonfinite;
}

}  // namespace qxscope
