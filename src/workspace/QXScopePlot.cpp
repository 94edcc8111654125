// SPDX-License-Identifier: Apache-2.0
// The scope plot, its geometry and the scope pane's texts (see the header).
#include "workspace/QXScopePlot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "appkit/NSBezierPath.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"

namespace {

// A value as a "%@" format shows it: strings as they are, numbers in their shortest
// exact form, booleans as 1 or 0, nil as "(null)".
std::string objectText(const ns::Value& value) {
    if (value.isString()) return value.string();
    if (value.isBoolean()) return value.boolValue() ? "1" : "0";
    if (value.isInteger()) {
        // Unsigned values take their own branch so that one beyond the signed range is not printed
        // as a negative number.
        return value.isUnsigned() ? std::to_string(value.unsignedValue()) : std::to_string(value.integerValue());
    }
    if (value.isReal()) {
        char buffer[32];
        // Without a precision argument, to_chars writes the fewest digits that read back as the
        // same double. That is at most 24 characters, so 32 are enough and the error code needs no
        // check. It adds no terminator, hence the string built from the end pointer.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.doubleValue()).ptr;
        return std::string(buffer, end);
    }
    if (value.isNil()) return "(null)";
    return value.description();
}

ns::TextAttributes labelAttributes() {
    return {ns::Font::monospacedDigitSystemFontOfSize(8), ns::Color::colorWithWhite(0.68), std::nullopt, std::nullopt};
}

ns::TextAttributes titleAttributes() {
    return {ns::Font::systemFontOfSize(10, ns::FontWeightMedium), ns::Color::colorWithWhite(0.83), std::nullopt,
            std::nullopt};
}

// Draws in whatever stroke colour is current, so the caller sets the colour first.
void strokeLine(ns::Point from, ns::Point to) {
    ns::BezierPath path;
    path.moveToPoint(from);
    path.lineToPoint(to);
    path.stroke();
}

}  // namespace

std::string QXScopeTitle(std::int64_t mode) {
    switch (mode) {
        case QXScopeModeWaveform: return "亮度波形";
        case QXScopeModeParade: return "RGB 分列";
        case QXScopeModeHistogram: return "直方图";
        case QXScopeModeVectorscope: return "矢量图";
        default: return {};
    }
}

// The histogram falls to the default on purpose: its data is counts, not pixels, and it is read by
// QXHistogramCurve instead.
const char* QXScopeRasterKey(std::int64_t mode) {
    switch (mode) {
        case QXScopeModeWaveform: return "waveform";
        case QXScopeModeParade: return "parade";
        case QXScopeModeVectorscope: return "vectorscope";
        default: return "";
    }
}

// Keep these widths in step with the keys above: rebuild accepts pixel data only at exactly width
// × 256 × 4 bytes, for example 327680 for the waveform.
int QXScopeRasterWidth(std::int64_t mode) {
    switch (mode) {
        case QXScopeModeWaveform: return 320;
        case QXScopeModeParade: return 960;
        case QXScopeModeVectorscope: return 256;
        default: return 0;
    }
}

ns::Rect QXScopePlotRect(std::int64_t mode, ns::Size size) {
    const bool levels = mode == QXScopeModeWaveform || mode == QXScopeModeParade;
    double x0 = levels ? 23 : 8;
    double y0 = 22;
    // The 31 is the left margin of 23 plus 8 on the right; the 16 is 8 on either side.
    const double w = std::max(size.width - (levels ? 31 : 16), 1.0);
    // Of the 34, 22 lie above the plot for the title and 12 below it, where the parade writes its
    // channel letters. The floor of 1 keeps the rectangle from turning empty or negative in a tiny
    // view.
    const double h = std::max(size.height - 34, 1.0);
    if (mode != QXScopeModeVectorscope) return {x0, y0, w, h};
    // A 200 × 150 view leaves 184 × 116, so the square has side 116; x0 becomes 8 + 92 − 58 = 42
    // and y0 stays 22.
    const double s = std::min(w, h);
    x0 = x0 + w / 2 - s / 2;
    y0 = y0 + h / 2 - s / 2;
    return {x0, y0, s, s};
}

double QXScopeLevelY(double levelPercent, const ns::Rect& plot) {
    // The 120 is the span from −10 to 110. In a plot 120 high starting at y 22, 100 % lies at 32,
    // 50 % at 82 and 0 % at 132, which leaves a margin for values outside the nominal range.
    return plot.maxY() - (levelPercent + 10) / 120 * plot.height();
}

std::vector<ns::Point> QXHistogramCurve(const ns::Value& histogram, int channel, const ns::Rect& plot) {
    // The exact length test comes before the copy below, which reads that many bytes whatever the
    // data holds. The channel test keeps the index into the 1024 counts in range.
    if (!histogram.isData() || histogram.bytes().size() != QXScopeHistogramBytes || channel < 0 || channel > 3) {
        return {};
    }
    std::array<std::uint32_t, 1024> counts;
    // Copied instead of cast, because the bytes need not be aligned for 32-bit access. The counts
    // are taken in the machine's own byte order.
    std::memcpy(counts.data(), histogram.bytes().data(), QXScopeHistogramBytes);
    // The largest count of all four channels is used, so the four curves share one scale and can
    // be compared. The floor of 1 keeps the logarithm above zero: an all-zero histogram gives a
    // flat line at the bottom and not 0 / 0.
    const double m = std::max<double>(*std::max_element(counts.begin(), counts.end()), 1);
    const double scale = std::log1p(m);
    std::vector<ns::Point> points(256);
    for (int j = 0; j < 256; ++j) {
        // With a largest count of 1023, a count of 31 reaches half the height, since ln 32 / ln
        // 1024 = 0.5. Dividing by 255 puts the last bin exactly on the right edge.
        const double count = counts[static_cast<std::size_t>(channel) * 256 + static_cast<std::size_t>(j)];
        points[static_cast<std::size_t>(j)] = {plot.minX() + plot.width() * j / 255,
                                               plot.maxY() - std::log1p(count) / scale * plot.height()};
    }
    return points;
}

std::array<QXVectorscopeTarget, 6> QXVectorscopeTargets(const ns::Rect& square) {
    std::array<QXVectorscopeTarget, 6> targets{{{"R", 1, 0, 0, {}},
                                                {"Mg", 1, 0, 1, {}},
                                                {"B", 0, 0, 1, {}},
                                                {"Cy", 0, 1, 1, {}},
                                                {"G", 0, 1, 0, {}},
                                                {"Y", 1, 1, 0, {}}}};
    // The width serves for both axes, so the rectangle must be square, as QXScopePlotRect makes it
    // for the vectorscope.
    const double s = square.width();
    const double cx = square.midX(), cy = square.midY();
    for (auto& t : targets) {
        // Rec. 709 luma; B − Y′ spans ±0.9278 and R − Y′ ±0.7874, hence the divisors.
        const double luma = 0.2126 * t.red + 0.7152 * t.green + 0.0722 * t.blue;
        // The second divisor is negative because y grows downwards while R − Y′ is plotted
        // upwards. Red has luma 0.2126, so it lands about 0.095 of the side left of the centre and
        // 0.417 above it, inside the circle's radius of 0.5.
        t.position = {cx + ((t.blue - luma) / 1.8556 / 1.2) * s, cy + ((t.red - luma) / -1.5748 / 1.2) * s};
    }
    return targets;
}

ns::Point QXSkinToneLineEnd(const ns::Rect& square) {
    const double s = square.width();
    // The two long constants form a direction of length 1, up and to the left, so 0.49 alone sets
    // the length and the end stays just inside the circle.
    return {square.midX() - 0.5446390350150271 * 0.49 * s, square.midY() - 0.838670567945424 * 0.49 * s};
}

std::string QXScopeDescriptionText(const ns::Value& metadata) {
    if (!metadata.isDictionary()) return "示波器 · 显示参考";
    // The fallback caption is for metadata that is no dictionary; a nil domain within a dictionary
    // reads "(null)".
    return objectText(metadata["domain"]);
}

std::string QXScopeDescriptionToolTip(const ns::Value& metadata) {
    if (!metadata.isDictionary()) return {};
    return "宿主输出配置：" + objectText(metadata["source"]) + "\n" + objectText(metadata["note"]);
}

std::string QXScopePlotToolTip(const ns::Value& metadata) {
    const ns::Value& note = metadata["note"];
    if (metadata.isDictionary() && !note.isNil()) return objectText(note);
    return "当前效果最终输出 · 显示参考";
}

std::string QXScopeStatusText(const ns::Value& metadata) {
    if (!metadata.isDictionary()) {
        return "示波器采集当前效果的最终输出。播放、移动时间线或调整颜色后更新；透明像素不计入。";
    }
    const std::string conversion = metadata["converted"].boolValue()
                                       ? "最终画面 · sRGB 显示参考；非 HDR / IRE 精密测量"
                                       : "空间未知：显示宿主 RGB 数值参考；不用于 HDR / IRE 测量";
    const ns::Value& time = metadata["time"];
    // Stands unless the time is a finite number; 1.5 gives "1.500 秒".
    std::string when = "静帧";
    if (time.isNumber() && std::isfinite(time.doubleValue())) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.3f 秒", time.doubleValue());
        when = buffer;
    }
    return conversion + "\n" + when + " · 有效 " + objectText(metadata["valid"]) + " · 透明 " +
           objectText(metadata["transparent"]) + " · 非有限 " + objectText(metadata["nonfinite"]) +
           " · 超出 −10%/110% " + objectText(metadata["below"]) + "/" + objectText(metadata["above"]);
}

std::string QXScopeAccessibilityLabel(std::int64_t mode, const ns::Value& metadata) {
    std::string title = QXScopeTitle(mode);
    if (mode == QXScopeModeVectorscope) title += "（含肤色指示线）";
    const ns::Value& domain = metadata["domain"];
    const ns::Value& valid = metadata["valid"];
    // Nil metadata still yields text here, so the label is not empty even for a mode without a
    // title. setMetadata relies on this to tell whether a label has been built.
    return title + " · " + (domain.isNil() ? std::string("等待画面") : objectText(domain)) + " · 有效取样 " +
           (valid.isNil() ? std::string("0") : objectText(valid));
}

ns::Time QXWorkspaceScopeDisplayTime(const ns::Time& toolTime, const ns::Time& start, const ns::Time& duration,
                                     const ns::Time& frameDuration) {
    // Validity is settled before any arithmetic or comparison, so the steps below work on real
    // times.
    if (!toolTime.isValid() || !start.isValid() || !duration.isValid() || !frameDuration.isValid()) return toolTime;
    if (!(duration > ns::Time::zero()) || !(frameDuration > ns::Time::zero())) return toolTime;
    if (duration.epoch != 0 || frameDuration.epoch != 0) return toolTime;
    const ns::Time end = start + duration;
    // Only an exact match with the end is moved. For a start of 10 s, a duration of 5 s and frames
    // of 1/25 s, a playhead at 15 s measures 14.96 s, while one at 14.96 s is returned as it is.
    if (!end.isValid() || !(end == toolTime)) return toolTime;
    const ns::Time last = end - frameDuration;
    // An input no longer than one frame would put the last frame at or before the start, so the
    // start is used.
    return last.isValid() && last > start ? last : start;
}

// ---------------------------------------------------------------------------- view

QXScopePlot::QXScopePlot(ns::Rect frame, std::int64_t mode) : ns::View(frame), m_mode(mode) {
    // No rebuild happens here, so the label is not built until the first setMetadata or change of
    // mode.
    setAccessibilityElement(true);
    setAccessibilityRole("AXImage");
}

void QXScopePlot::setMode(std::int64_t mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    // The metadata kept from the last measurement is read again under the new mode's key, so
    // switching needs no new measurement.
    rebuild();
}

void QXScopePlot::setMetadata(const ns::Value& metadata) {
    // Compares identity, not contents. The label test lets the first call through even when it
    // passes nil, so that the waiting label gets set.
    if (sameObject(metadata, m_metadata) && !accessibilityLabel().empty()) return;
    // Containers are immutable and shared, so keeping the value is keeping a copy.
    m_metadata = metadata;
    rebuild();
}

void QXScopePlot::rebuild() {
    // Dropped first, so data that fails the checks below leaves no raster instead of the previous
    // one.
    m_raster.reset();
    const int width = QXScopeRasterWidth(m_mode);
    const ns::Value& pixels = m_metadata[QXScopeRasterKey(m_mode)];
    if (width > 0 && pixels.isData() &&
        pixels.bytes().size() == static_cast<std::size_t>(width) * QXScopeRasterHeight * 4) {
        if (auto bitmap = ns::BitmapImageRep::create(width, QXScopeRasterHeight)) {
            const std::size_t row = static_cast<std::size_t>(width) * 4;
            // Copied row by row because the bitmap's rows may be longer than the tightly packed
            // source rows.
            for (int y = 0; y < QXScopeRasterHeight; ++y) {
                std::memcpy(bitmap->mutableBitmapData() + static_cast<std::size_t>(y) * bitmap->bytesPerRow(),
                            pixels.bytes().data() + static_cast<std::size_t>(y) * row, row);
            }
            m_raster = ns::Image::imageWithBitmap(std::move(bitmap));
        }
    }
    setAccessibilityLabel(QXScopeAccessibilityLabel(m_mode, m_metadata));
    setNeedsDisplay(true);
}

void QXScopePlot::drawRect(const ns::Rect&) {
    const ns::Rect b = bounds();
    ns::Color::colorWithWhite(0.085).setFill();
    // The view reports itself opaque, so each drawing must cover the whole bounds.
    ns::BezierPath::fillRect(b);
    ns::Color::colorWithWhite(0.25).setStroke();
    // The inset of half a point keeps the whole stroke within the bounds.
    ns::BezierPath frame = ns::BezierPath::bezierPathWithRect(ns::InsetRect(b, 0.5, 0.5));
    frame.setLineWidth(0.5);
    frame.stroke();

    const ns::TextAttributes labels = labelAttributes();
    ns::DrawAtPoint(scopeTitle(), {7, 4}, titleAttributes());

    const ns::Rect plot = QXScopePlotRect(m_mode, b.size);
    const double x0 = plot.minX(), y0 = plot.minY(), w = plot.width(), h = plot.height();
    const double bottom = plot.maxY();
    if (m_raster && m_mode != QXScopeModeHistogram) {
        ns::GraphicsContext* context = ns::GraphicsContext::currentContext();
        if (context) {
            context->saveGraphicsState();
            // Without interpolation the samples keep hard edges when scaled to the plot. The saved
            // state is restored afterwards, so the setting does not reach later drawing.
            context->setImageInterpolation(ns::ImageInterpolation::None);
        }
        // The zero source rectangle means the whole image, and the last argument respects the
        // flipped view so that the top row stays on top.
        m_raster->drawInRect(plot, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, true);
        if (context) context->restoreGraphicsState();
    }

    const ns::Color guide = ns::Color::colorWithWhite(0.32, 0.7);
    guide.setStroke();
    if (m_mode == QXScopeModeWaveform || m_mode == QXScopeModeParade) {
        for (const int level : {0, 50, 100}) {
            const double y = QXScopeLevelY(level, plot);
            guide.setStroke();
            strokeLine({x0, y}, {x0 + w, y});
            ns::DrawAtPoint(std::to_string(level), {2, y - 5}, labels);
        }
        if (m_mode == QXScopeModeParade) {
            const char* names[] = {"R", "G", "B"};
            // Each letter stands under the left edge of its third: with a width of 300, at 3, 103
            // and 203 from x0.
            for (int i = 0; i < 3; ++i) ns::DrawAtPoint(names[i], {x0 + w * i / 3 + 3, bottom + 1}, labels);
        }
    } else if (m_mode == QXScopeModeHistogram) {
        // The order must match the channel numbers of QXHistogramCurve: luma, red, green, blue.
        // Luma is drawn first and the colours over it.
        const ns::Color colours[] = {ns::Color::colorWithWhite(0.8, 0.8), ns::Color::systemRedColor(),
                                     ns::Color::systemGreenColor(), ns::Color::systemBlueColor()};
        for (int c = 0; c < 4; ++c) {
            const std::vector<ns::Point> points = QXHistogramCurve(m_metadata["histogram"], c, plot);
            // The channel is always valid here, so an empty curve means unusable data, which would
            // fail for the remaining channels too.
            if (points.empty()) break;
            ns::BezierPath curve;
            curve.appendBezierPathWithPoints(points.data(), points.size());
            colours[c].setStroke();
            curve.stroke();
        }
    } else if (m_mode == QXScopeModeVectorscope) {
        const double s = w;
        const double cx = plot.midX(), cy = plot.midY();
        ns::BezierPath::bezierPathWithOvalInRect(plot).stroke();
        strokeLine({x0, cy}, {x0 + s, cy});
        strokeLine({cx, y0}, {cx, y0 + s});

        const ns::Point skin = QXSkinToneLineEnd(plot);
        // A path of its own, so that the dashes and the width apply to this line alone.
        ns::BezierPath line;
        line.moveToPoint({cx, cy});
        line.lineToPoint(skin);
        const double dash[] = {3, 3};
        line.setLineDash(dash, 2, 0);
        line.setLineWidth(0.8);
        ns::Color::colorWithSRGBRed(0.92, 0.75, 0.56, 0.85).setStroke();
        line.stroke();
        ns::DrawAtPoint("肤色", {skin.x - 19, skin.y - 10}, labels);

        for (const QXVectorscopeTarget& t : QXVectorscopeTargets(plot)) {
            // The base of 0.3 lightens each colour so that it shows on the dark ground: blue
            // becomes 0.3, 0.3, 0.95.
            ns::Color::colorWithSRGBRed(0.3 + 0.65 * t.red, 0.3 + 0.65 * t.green, 0.3 + 0.65 * t.blue).setStroke();
            ns::BezierPath::strokeRect({t.position.x - 2, t.position.y - 2, 4, 4});
            ns::DrawAtPoint(t.name, {t.position.x + 3, t.position.y - 5}, labels);
        }
    }

    // Drawn last, over the guides. A dictionary that merely lacks usable pixels does not bring up
    // this text.
    if (!m_metadata.isDictionary()) ns::DrawAtPoint("等待画面", {x0 + w / 2 - 20, y0 + h / 2 - 6}, labels);
}
