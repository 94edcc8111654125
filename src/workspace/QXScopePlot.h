// SPDX-License-Identifier: Apache-2.0
// QXScopePlot: one of the four final-output scopes of the workspace's scope pane (luma
// waveform, RGB parade, histogram, vectorscope with the skin-tone line), drawn from the
// metadata the renderer publishes (QXRenderer::scopeMetadata). Beside it, as pure
// functions, the plot's geometry and the texts the scope pane shows for a measurement,
// and the time the pane asks the renderer to measure.
//
// Metadata keys read: "waveform" (320 × 256 RGBA 8-bit, rows top-down), "parade"
// (960 × 256), "vectorscope" (256 × 256), "histogram" (1024 unsigned 32-bit counts:
// 256 bins each of luma, red, green, blue), "domain", "note", "source", "time"
// (seconds), "converted", and the counts "valid", "transparent", "nonfinite",
// "below", "above". Data of any other length draws no raster (or no curves); the
// texts and guides are drawn whatever the data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"

inline constexpr std::int64_t QXScopeModeWaveform = 0;
inline constexpr std::int64_t QXScopeModeParade = 1;
inline constexpr std::int64_t QXScopeModeHistogram = 2;
inline constexpr std::int64_t QXScopeModeVectorscope = 3;

// Rasters are 256 rows high; the histogram holds 4 channels of 256 bins.
inline constexpr int QXScopeRasterHeight = 256;
inline constexpr std::size_t QXScopeHistogramBytes = 4 * 256 * sizeof(std::uint32_t);

// "亮度波形", "RGB 分列", "直方图", "矢量图"; empty for another mode.
std::string QXScopeTitle(std::int64_t mode);
// The metadata key of a raster mode's pixels and the raster's width: "waveform" 320,
// "parade" 960, "vectorscope" 256; empty and 0 for the histogram and other modes.
const char* QXScopeRasterKey(std::int64_t mode);
int QXScopeRasterWidth(std::int64_t mode);

// The rectangle the plot draws its scope into, in its flipped bounds of `size`:
// x0 23 for the waveform and parade (room for the level labels), else 8; y0 22 (below
// the title); width W − 31 or W − 16, height H − 34, none below 1. The vectorscope
// takes the largest square centred in it.
ns::Rect QXScopePlotRect(std::int64_t mode, ns::Size size);
// The y of a signal level in percent: −10 % at the plot's bottom, 110 % at its top.
double QXScopeLevelY(double levelPercent, const ns::Rect& plot);

// The histogram's curve of one channel (0 luma, 1 red, 2 green, 3 blue): 256 points,
// bin j at x0 + w·j/255 and y = bottom − ln(1 + count) / ln(1 + m) · h, m the largest
// of all 1024 counts and 1. Empty unless the data holds exactly 1024 counts.
std::vector<ns::Point> QXHistogramCurve(const ns::Value& histogram, int channel, const ns::Rect& plot);

// The vectorscope's colour targets in its square: Rec. 709 luma and colour
// differences of the primaries and secondaries, each axis divided by its full range
// and by 1.2 so that the saturated colours sit inside the circle.
struct QXVectorscopeTarget {
    const char* name;
    double red, green, blue;
    ns::Point position;
};
std::array<QXVectorscopeTarget, 6> QXVectorscopeTargets(const ns::Rect& square);
// The end of the skin-tone line, 0.49 of the square's side from its centre.
ns::Point QXSkinToneLineEnd(const ns::Rect& square);

// Texts of the scope pane for metadata M (nil before the first measurement).
// The caption: M["domain"], else "示波器 · 显示参考".
std::string QXScopeDescriptionText(const ns::Value& metadata);
// The caption's tool tip "宿主输出配置：<source>\n<note>"; empty without metadata.
std::string QXScopeDescriptionToolTip(const ns::Value& metadata);
// Each plot's tool tip: M["note"], else "当前效果最终输出 · 显示参考".
std::string QXScopePlotToolTip(const ns::Value& metadata);
// The pane's status: the conversion, the time ("%.3f 秒", or "静帧" for a time that is
// not finite) and the counts; without metadata the line that says what the scopes show.
std::string QXScopeStatusText(const ns::Value& metadata);
// The accessibility label of a plot: "<title> · <domain or 等待画面> · 有效取样 <valid>".
std::string QXScopeAccessibilityLabel(std::int64_t mode, const ns::Value& metadata);

// The time the scope pane asks the renderer to measure for the playhead `toolTime`.
// When the playhead stands exactly on the end boundary of the input (start +
// duration, all of epoch 0 and positive), that boundary shows no frame of the input,
// so the last frame's start is measured: max(start, start + duration − frameDuration).
// Every other time, and any invalid input, measures the playhead itself.
ns::Time QXWorkspaceScopeDisplayTime(const ns::Time& toolTime, const ns::Time& start, const ns::Time& duration,
                                     const ns::Time& frameDuration);

class QXScopePlot : public ns::View {
public:
    explicit QXScopePlot(ns::Rect frame = {}, std::int64_t mode = QXScopeModeWaveform);

    bool isFlipped() const override { return true; }
    bool isOpaque() const override { return true; }

    std::int64_t mode() const { return m_mode; }
    void setMode(std::int64_t mode);
    const ns::Value& metadata() const { return m_metadata; }
    // A new measurement: keeps it, rebuilds the raster of this plot's mode (none for a
    // length other than width × 1024 bytes) and the accessibility label. The very same
    // metadata object again changes nothing once the label is set.
    void setMetadata(const ns::Value& metadata);
    // The raster image of the last measurement, or null.
    const std::shared_ptr<ns::Image>& raster() const { return m_raster; }
    std::string scopeTitle() const { return QXScopeTitle(m_mode); }

    void drawRect(const ns::Rect& dirtyRect) override;

private:
    void rebuild();

    std::shared_ptr<ns::Image> m_raster;
    ns::Value m_metadata;
    std::int64_t m_mode = QXScopeModeWaveform;
};
