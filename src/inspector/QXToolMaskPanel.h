// SPDX-License-Identifier: Apache-2.0
// QXToolMaskPanel: the editor of one node's masks (a tool layer, a base tool, or the
// shared-mask list). A list of the node's masks, enable, add, remove, combine mode,
// invert, the numeric rows of the selected mask by kind, canvas and pen buttons that
// hand the mask to the viewer, tracking buttons and a status line.
//
// Every edit is one host action on the effect's API manager: the tool document is
// read at the host's time, edited in the panel's own copy, validated and written in
// one named undo group, then QXModelChanged is posted. The owner (an inspector card
// or the workspace's mask page) refreshes the panel from that notice; the panel
// never refreshes itself from the host. Canvas drawing and tracking are asked of
// the effect's tool host by notifications, which report back the same way. Main
// thread only.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"
#include "inspector/QXInspectorViews.h"
#include "inspector/QXToolMaskPanelLayout.h"

namespace qx {

// Undo-group titles of the mask edits.
inline constexpr const char* QXAddToolMaskUndoTitle = "添加工具蒙版";
inline constexpr const char* QXAddSharedMaskUndoTitle = "添加共享蒙版";
inline constexpr const char* QXRemoveToolMaskUndoTitle = "删除工具蒙版";
inline constexpr const char* QXEnableMaskUndoTitle = "启停蒙版";
inline constexpr const char* QXCombineMaskUndoTitle = "蒙版组合";
inline constexpr const char* QXInvertMaskUndoTitle = "反转蒙版";
inline constexpr const char* QXAdjustMaskUndoTitle = "调整工具蒙版";
inline constexpr const char* QXClearMaskTrackUndoTitle = "清除蒙版轨迹";

// What the workspace window asks of the mask page it hosts.
class QXWorkspaceMaskEditing {
public:
    virtual ~QXWorkspaceMaskEditing() = default;
    virtual void refreshWithDocument(const ns::Value& document, const ns::Time& time) = 0;
    virtual void selectMaskID(const std::string& maskID) = 0;
    // Pops the add-mask menu from the view.
    virtual void addMenu(ns::View& view) = 0;
    virtual bool workspaceMode() const = 0;
    virtual void setWorkspaceMode(bool on) = 0;
    virtual double contentHeight() const = 0;
    virtual double contentWidth() const = 0;
    // How much of the page the workspace shows at rest (its scroll view's width); the
    // workspace layout keeps every control wholly inside it or wholly past it.
    virtual void setShownWidth(double width) = 0;
    virtual std::optional<std::string> selectedMaskID() const = 0;
};

class QXToolMaskPanel : public QXFlippedView, public QXWorkspaceMaskEditing {
public:
    // host: the effect's API manager (not owned). nodeID: a layer id, "base:" + type,
    // or "shared".
    QXToolMaskPanel(fx::APIManager* host, std::string nodeID);
    ~QXToolMaskPanel() override;

    const std::string& nodeID() const { return m_nodeID; }
    fx::APIManager* host() const { return m_host; }

    // QXWorkspaceMaskEditing
    void refreshWithDocument(const ns::Value& document, const ns::Time& time) override;
    void selectMaskID(const std::string& maskID) override;
    void addMenu(ns::View& view) override;
    bool workspaceMode() const override { return m_workspaceMode; }
    void setWorkspaceMode(bool on) override;
    double contentHeight() const override;
    double contentWidth() const override;
    void setShownWidth(double width) override;
    std::optional<std::string> selectedMaskID() const override { return m_maskID; }

    // The selected mask of the stored document, or nil.
    ns::Value mask() const;
    const ns::Value& document() const { return m_document; }
    const ns::Time& time() const { return m_time; }
    bool drawing() const { return m_drawing; }
    bool canvasActive() const { return m_canvasActive; }
    bool controlsBuilt() const { return m_built; }

    // Actions (targets of the controls; tests and the self-test send events instead).
    void selection(ns::Control& sender);
    void enabled(ns::Control& sender);
    void add(ns::Control& sender);
    void addKind(std::uint32_t kind);
    void remove(ns::Control& sender);
    void combine(ns::Control& sender);
    void inverted(ns::Control& sender);
    void valueChanged(ns::Control& sender);
    void canvas(ns::Control* sender);
    void redrawPen(ns::Control& sender);
    void penCommand(ns::Control& sender);
    void clear(ns::Control& sender);
    void track(ns::Control& sender);

    // Controls, null before the first refresh that found masks.
    ns::PopUpButton* list() const { return m_list.get(); }
    ns::Button* eye() const { return m_eye.get(); }
    ns::Button* addButton() const { return m_add.get(); }
    ns::Button* removeButton() const { return m_remove.get(); }
    ns::PopUpButton* combinePopUp() const { return m_combine.get(); }
    ns::Button* invertBox() const { return m_invert.get(); }
    ns::Button* canvasButton() const { return m_canvas.get(); }
    ns::Button* redrawButton() const { return m_redraw.get(); }
    ns::Button* finishButton() const { return m_finish.get(); }
    ns::Button* cancelButton() const { return m_cancel.get(); }
    ns::Button* clearButton() const { return m_clear.get(); }
    ns::TextField* trackingTitle() const { return m_trackingTitle.get(); }
    ns::TextField* status() const { return m_status.get(); }
    ns::TextField* rowLabel(std::size_t row) const;
    ns::Slider* rowSlider(std::size_t row) const;
    ns::TextField* rowField(std::size_t row) const;
    // The tracking button of a direction (-2..2, 9), or null.
    ns::Button* trackingButton(std::int64_t direction) const;

    // The layout's inputs as the controls stand.
    QXMaskPanelShape shape() const;
    void layout() override;

    // One numeric row: its label, slider and number field (what layout checks read).
    struct Row {
        std::shared_ptr<ns::TextField> label;
        std::shared_ptr<ns::Slider> slider;
        std::shared_ptr<ns::TextField> field;
        // The text the last refresh showed; a field left with it writes nothing.
        std::string fieldText = "0";
        // The value the last refresh put on the slider (inside its range); a release
        // that leaves it there writes nothing.
        double sliderValue = 0;
    };
    const std::vector<Row>& rows() const { return m_rows; }

private:

    void buildControls();
    void refreshStored();
    // The edit transaction: one action, the target mask of the document read at the
    // host's time given to the block, one undo group around a validated write.
    template <typename Block>
    bool edit(const char* title, Block&& block);
    void sendCanvasDrawing(bool draw);
    std::string canvasNodeID() const;
    bool representsCanvasMask(const ns::Value& userInfo) const;
    void updateDrawingControls();
    void trackingStatus(const ns::Notification& note);
    void canvasSelected(const ns::Notification& note);
    void canvasState(const ns::Notification& note);
    bool shared() const { return m_nodeID == "shared"; }
    void postChanged();

    fx::APIManager* m_host;
    std::string m_nodeID;
    std::optional<std::string> m_maskID;
    ns::Value m_document;
    ns::Time m_time = ns::Time::invalid();
    bool m_refreshing = false;
    bool m_drawing = false;
    bool m_canvasActive = false;
    bool m_workspaceMode = false;
    double m_shownWidth = HUGE_VAL;
    bool m_built = false;
    double m_contentHeight = 0;
    std::uint32_t m_kind = 0;

    std::shared_ptr<ns::PopUpButton> m_list;
    std::shared_ptr<ns::Button> m_eye, m_add, m_remove, m_invert, m_canvas, m_redraw, m_finish, m_cancel, m_clear;
    std::shared_ptr<ns::PopUpButton> m_combine;
    std::shared_ptr<ns::TextField> m_trackingTitle, m_status;
    std::vector<Row> m_rows;
    std::vector<std::shared_ptr<ns::Button>> m_tracking;  // creation order of QXMaskTrackingButtons()
    std::vector<ns::ObserverToken> m_observers;
};

// A panel in workspace mode for the workspace's mask page (node "shared" for a
// shared mask), owned by the caller.
std::shared_ptr<QXToolMaskPanel> QXCreateWorkspaceMaskEditor(fx::APIManager* host, std::string nodeID);

}  // namespace qx
