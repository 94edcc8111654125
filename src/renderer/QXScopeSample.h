// SPDX-License-Identifier: Apache-2.0
// QXScopeSample: one 320 x 180 capture of the graded output, and the scope maths
// that turn such a capture into plots (namespace qxscope).
//
// A sample keeps its pixels premultiplied, exactly as the capture kernel wrote them
// (four 32-bit floats per pixel, rows top first); whoever reads them un-premultiplies
// on their own: the canvas histogram divides by alpha per pixel, the scope worker
// prepares a copy before it measures.
//
// Level bins. The scopes map a value v to one of 256 levels over -0.1 .. 1.1:
// 0 for v <= -0.1, 255 for v >= 1.1, else round((v + 0.1) / 1.2 x 255), halves away
// from zero. The 0.1 of head- and footroom keeps super-whites and sub-blacks visible
// instead of piling them onto the edge rows. Luma uses the BT.709 weights
// 0.2126 / 0.7152 / 0.0722; colour differences are BT.709's
// Cr = (R - Y) / 1.5748 and Cb = (B - Y) / 1.8556. Sums are evaluated in double in
// the order written, so a plain double-precision reference reproduces every bin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "colormanagement/QXColorSpaces.h"
#include "colorsync/CGColorSpace.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"

// Geometry of a capture and of the plots.
inline constexpr std::size_t QXScopeSampleWidth = 320;
inline constexpr std::size_t QXScopeSampleHeight = 180;
inline constexpr std::size_t QXScopeSampleBytes = QXScopeSampleWidth * QXScopeSampleHeight * 16;  // 921,600
inline constexpr std::size_t QXScopeLevels = 256;
inline constexpr std::size_t QXScopeWaveformWidth = 320;
inline constexpr std::size_t QXScopeParadeWidth = 960;
inline constexpr std::size_t QXScopeVectorSide = 256;
// The canvas histogram: 256 luma bins, 256 each for red, green and blue, then the
// number of counted pixels; 1025 native-order unsigned 32-bit counts.
inline constexpr std::size_t QXCanvasHistogramCounts = 1025;
// Alpha at or below this counts as transparent everywhere in the scope path.
inline constexpr double QXScopeTransparentAlpha = 0.000001;

class QXScopeSample {
public:
    // `pixels`: data of float RGBA pixels (nil counts as empty); `metadata`: the
    // capture metadata dictionary; `time`: the render time it describes; `space` may
    // be null. Data values are immutable and shared, so no bytes are copied.
    QXScopeSample(ns::Value pixels, ns::Value metadata, ns::Time time, std::uint64_t generation, cg::ColorSpaceRef space);
    QXScopeSample(const QXScopeSample&) = delete;
    QXScopeSample& operator=(const QXScopeSample&) = delete;

    // Data of premultiplied float RGBA pixels, rows top first.
    const ns::Value& pixels() const { return m_pixels; }
    const ns::Value& metadata() const { return m_metadata; }
    std::uint64_t generation() const { return m_generation.load(); }
    void setGeneration(std::uint64_t generation) { m_generation.store(generation); }
    cg::ColorSpaceRef space() const;
    void setSpace(cg::ColorSpaceRef space);
    // The render time of the capture.
    const ns::Time& time() const { return m_time; }

    // The output histogram (4100 bytes, see QXCanvasHistogramCounts), built on first
    // request under the sample's lock and kept; nil when the pixel data's length is
    // not a multiple of 16. A pixel counts when its four components are finite and
    // its alpha is above 0.000001; luma (BT.709 weights, fused multiply-adds in
    // double) and each of R, G, B are divided by alpha, clamped to 0..1 and binned
    // at round(x * 255).
    ns::Value canvasHistogram() const;

private:
    mutable std::mutex m_lock;
    mutable ns::Value m_canvasHistogram;
    mutable bool m_histogramBuilt = false;
    ns::Value m_pixels;
    ns::Value m_metadata;
    ns::Time m_time;
    std::atomic<std::uint64_t> m_generation;
    cg::ColorSpaceRef m_space;
};
using QXScopeSampleRef = std::shared_ptr<QXScopeSample>;

namespace qxscope {

// What `measure` counts over a grid. Plots are row-major with the top row first:
// row 255 - level, so higher values sit higher.
struct Measurement {
    std::vector<std::uint32_t> waveform;     // 256 rows x 320 columns: luma level per column
    std::vector<std::uint32_t> parade;       // 256 rows x 960: R, G, B levels side by side
    std::vector<std::uint32_t> vectorscope;  // 256 x 256: Cr upward, Cb rightward
    std::vector<std::uint32_t> histogram;    // 4 x 256: luma, R, G, B levels
    std::uint64_t valid = 0;                 // pixels measured
    std::uint64_t transparent = 0;           // alpha <= 0.000001 (and finite)
    std::uint64_t nonfinite = 0;             // a NaN or infinite component
    std::uint64_t below = 0;                 // smallest of R, G, B below -0.1
    std::uint64_t above = 0;                 // largest of R, G, B above 1.1
    float minimum = 0.0f;                    // smallest R, G or B measured
    float maximum = 0.0f;                    // largest R, G or B measured
};

// The level bin of a value (see the file comment).
std::size_t levelBin(double value);

// Measures a width x height grid of straight (not premultiplied) float RGBA pixels,
// row by row; grid columns map onto the 320 plot columns as column x 320 / width.
// A span shorter than width x height, or a zero width or height, gives all counts 0.
Measurement measure(std::span<const QXCompositeRGBA> pixels, std::size_t width, std::size_t height);

// Brightness of a plot bin holding `count` when the plot's largest bin holds
// `largest`: (log(1 + count) / log(1 + largest))^0.65, 0 for an empty bin or plot.
// The logarithm keeps single stray pixels visible next to a crowded trace.
double binBrightness(std::uint32_t count, std::uint32_t largest);

// RGBA 8-bit images of the plots, rows top first, alpha 255. The waveform is grey;
// each third of the parade is tinted by its channel (the other two channels at 14 %
// of the rounded brightness, truncated). The vectorscope image colours each bin by
// the BT.709 colour it stands for at mid grey, scaled so its largest channel is 1.
// Each is empty when the bins are not of the plot's size.
ns::Bytes waveformImage(std::span<const std::uint32_t> bins);
ns::Bytes paradeImage(std::span<const std::uint32_t> bins);
ns::Bytes vectorImage(std::span<const std::uint32_t> bins);

// Prepares captured (premultiplied) pixels for measurement in place: a pixel with a
// non-finite component, with alpha <= 0.000001, or whose colour divided by alpha is
// not finite becomes (0, 0, 0, 0); every other pixel is divided by its alpha
// (alpha kept). Returns how many pixels were zeroed for being non-finite.
std::uint64_t unpremultiply(std::span<QXCompositeRGBA> pixels);

}  // namespace qxscope
