// SPDX-License-Identifier: Apache-2.0
// QXSpiderPanel: the spider section's editor. One spider disc, pop-ups for the hue
// count and the saturation point count, a link check box that ties the two, a
// status line and five command buttons. Every disc edit becomes writeSpiderMesh on
// the delegate, every drag one graphicGesture pair titled "调整蜘蛛盘". The panel
// never reads the project: its owner calls setMesh on every refresh.
#pragma once

#include <memory>

#include "appkit/NSButton.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSTextField.h"
#include "appkit/NSView.h"
#include "inspector/QXGraphicDelegate.h"
#include "inspector/QXInspectorViews.h"
#include "inspector/QXSpiderDisc.h"

namespace qx {

// The row under the disc in the vertical layout: the captions, the two pop-ups and
// the link box. A panel at least 266 wide has the row's own frames, the box flush
// right but never over the saturation pop-up; a narrower one (the inspector at its
// narrowest) keeps the box inside the panel, flush right at `linkWidth` (the box's
// own width, at most 61), and takes what the row lacks equally from the two pop-ups.
struct QXSpiderResolutionRow {
    ns::Rect huesLabel, hues, saturationLabel, saturation, link;
};
QXSpiderResolutionRow QXLayoutSpiderResolutionRow(double width, double linkWidth);

class QXSpiderPanel : public QXFlippedView {
public:
    static constexpr const char* kGestureTitle = "调整蜘蛛盘";

    explicit QXSpiderPanel(ns::Rect frame = {});
    ~QXSpiderPanel() override;

    // The mesh through the record's reader (a valid blob, else the default 6 x 5
    // mesh) and the link flag, shown without writing.
    void setMesh(const ns::Bytes& mesh, bool linked);
    void resolutionChanged(ns::PopUpButton& sender);
    void linkChanged(ns::Button& sender);
    void command(ns::Button& sender);

    const std::shared_ptr<QXSpiderDisc>& disc() const { return m_disc; }
    const std::shared_ptr<ns::PopUpButton>& huesPopUp() const { return m_hues; }
    const std::shared_ptr<ns::PopUpButton>& saturationPopUp() const { return m_saturation; }
    const std::shared_ptr<ns::Button>& link() const { return m_link; }
    const std::shared_ptr<ns::TextField>& status() const { return m_status; }
    // The command button with tag 201..205, or null.
    ns::Button* commandButton(std::int64_t tag) const;
    bool linked() const { return m_linked; }

    bool horizontalLayout() const { return m_horizontal; }
    void setHorizontalLayout(bool horizontal) {
        m_horizontal = horizontal;
        setNeedsLayout(true);
    }
    ns::View* accessoryRow() const { return m_accessoryRow; }
    void setAccessoryRow(ns::View* row) {
        m_accessoryRow = row;
        setNeedsLayout(true);
    }
    QXGraphicDelegate* delegate() const { return m_delegate; }
    void setDelegate(QXGraphicDelegate* delegate) { m_delegate = delegate; }

    void layout() override;

private:
    std::shared_ptr<QXSpiderDisc> m_disc;
    std::shared_ptr<ns::TextField> m_status;
    std::shared_ptr<ns::TextField> m_huesLabel;
    std::shared_ptr<ns::TextField> m_saturationLabel;
    std::shared_ptr<ns::PopUpButton> m_hues;
    std::shared_ptr<ns::PopUpButton> m_saturation;
    std::shared_ptr<ns::Button> m_link;
    std::shared_ptr<ns::Button> m_buttons[5];
    bool m_linked = true;
    bool m_horizontal = false;
    ns::View* m_accessoryRow = nullptr;
    QXGraphicDelegate* m_delegate = nullptr;
};

}  // namespace qx
