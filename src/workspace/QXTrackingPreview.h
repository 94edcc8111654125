// SPDX-License-Identifier: Apache-2.0
// The tracking panel of the workspace's scope pane: while a mask or clone stamp is
// tracked through the host's analysis pass it covers the scopes and shows the
// progress, the current source frame and the tracked outline, then stays with the
// last frame and the final message until the user goes back to the scopes.
//
// It is fed the user info of QXToolTrackingStatus (QXPlugIn+Tracking.cpp): "node",
// "mask", "message", "tracking", and with a preview frame "rgba" (width × height × 4
// bytes of 8-bit sRGB), "width", "height", "aspect", "time" (seconds), "flip",
// "shape" (the 128-byte QXMaskParameters of the tracked mask), "sourceShape" (a
// clone stamp's source), "nodes" (a pen mask's closed cubic Bézier nodes, 24 bytes
// each: x, y, in-handle x, y, out-handle x, y as 32-bit floats in mask-local units),
// "completed", "total", "backward". The notifications arrive on the main queue and
// every view here is used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "foundation/NSValue.h"
#include "inspector/QXThemeControls.h"

// Frames of the panel's parts for a panel of `size` (flipped; no width below 1).
struct QXTrackingPreviewFrames {
    ns::Rect title, action, progress, status, preview, detail;
    friend bool operator==(const QXTrackingPreviewFrames&, const QXTrackingPreviewFrames&) = default;
};
QXTrackingPreviewFrames QXTrackingPreviewLayout(ns::Size size);

// The largest rectangle of aspect (width / height) `aspect` centred in `bounds`; the
// zero rectangle for empty bounds or an aspect that is not a positive finite number.
ns::Rect QXTrackingImageRect(const ns::Rect& bounds, double aspect);

// The closed outline of a 128-byte mask record over the image rectangle `rect` (the
// record's centre is 0..1 of the image from its top-left corner): 80 points of an
// ellipse (also for kinds other than rectangle and pen), the 4 corners of a
// rectangle, or a pen's curves from `nodes` (3 to 32 nodes; k = min(⌊256 / n⌋, 24)
// points per curved segment, one per straight one). Empty for data of another length
// or a pen outside 3 … 32 nodes.
std::vector<ns::Point> QXTrackingOutlinePoints(const ns::Value& shape, const ns::Value& nodes, const ns::Rect& rect);

// A thin progress bar with the accessibility of a progress indicator (value 0 … 1).
class QXTrackingProgressBar : public ns::View {
public:
    explicit QXTrackingProgressBar(ns::Rect frame = {});
    double doubleValue() const { return m_doubleValue; }
    // Clamped to 0 … 1 (NaN counts as 0); marks the bar for redisplay.
    void setDoubleValue(double value);
    ns::Value accessibilityValue() const override { return ns::Value(m_doubleValue); }
    double accessibilityMinValue() const { return 0; }
    double accessibilityMaxValue() const { return 1; }
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    double m_doubleValue = 0;
};

// The source frame with the tracked outline (yellow) and a stamp's source (dashed
// cyan), letterboxed on black. It clips to its bounds.
class QXTrackingPreviewImage : public ns::View {
public:
    explicit QXTrackingPreviewImage(ns::Rect frame = {});
    bool isFlipped() const override { return true; }
    // Keeps the status frame and makes its picture when "rgba" holds exactly
    // width × height × 4 bytes (alpha ignored); nil shows nothing.
    void showFrame(const ns::Value& frame);
    // The status frame last shown (nil for none).
    const ns::Value& shownFrame() const { return m_frame; }
    const std::shared_ptr<ns::Image>& image() const { return m_image; }
    void drawRect(const ns::Rect& dirtyRect) override;
    // Strokes the outline of `shape` over the image rectangle: black under yellow for
    // the target, black under dashed cyan for a source.
    void drawShape(const ns::Value& shape, const ns::Value& nodes, const ns::Rect& rect, bool source) const;

private:
    ns::Value m_frame;
    std::shared_ptr<ns::Image> m_image;
};

class QXTrackingPreview : public ns::View {
public:
    // The panel with its parts, hidden; `action` is the button's ("停止跟踪" while
    // running, "返回示波器" after).
    static std::shared_ptr<QXTrackingPreview> create(ns::ControlAction action);
    QXTrackingPreview() = default;
    bool isFlipped() const override { return true; }
    void layout() override;
    // One status of the tracker (see the file comment).
    void applyUpdate(const ns::Value& update);
    // Back to nothing: no progress, frame or mask, not running, hidden.
    void reset();

    bool running() const { return m_running; }
    const std::string& maskID() const { return m_maskID; }
    QXThemeLabel* title() const { return m_title.get(); }
    QXThemeLabel* detail() const { return m_detail.get(); }
    QXThemeLabel* status() const { return m_status.get(); }
    ns::Button* actionButton() const { return m_action.get(); }
    QXTrackingProgressBar* progress() const { return m_progress.get(); }
    QXTrackingPreviewImage* preview() const { return m_preview.get(); }

private:
    void build(ns::ControlAction action);
    void setButtonTitle(std::string title);

    std::shared_ptr<QXTrackingPreviewImage> m_preview;
    std::shared_ptr<QXThemeLabel> m_title;
    std::shared_ptr<QXThemeLabel> m_detail;
    std::shared_ptr<QXThemeLabel> m_status;
    std::shared_ptr<ns::Button> m_action;
    std::shared_ptr<QXTrackingProgressBar> m_progress;
    std::string m_maskID;
    bool m_running = false;
};
