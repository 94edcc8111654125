// SPDX-License-Identifier: Apache-2.0
// The tool-mask panel: its controls, refresh, the edit transaction and the canvas and
// tracking requests.
#include "inspector/QXToolMaskPanel.h"
#include "effect/QXFormat.h"
#include "effect/QXNotifications.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "appkit/NSApplication.h"
#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXFieldNumbers.h"
#include "inspector/QXTheme.h"
#include "inspector/QXThemeCells.h"
#include "inspector/QXInspectorValues.h"

namespace qx {

namespace {

// These three are fallback texts of the status line. refreshWithDocument uses them when the
// selected mask has neither a stored status string nor track keys, and a shared mask that is no
// pen or stamp gets a module count in their place.
constexpr const char* kStatusDefault = "各蒙版只影响当前工具层";
constexpr const char* kStatusPen = "重画钢笔后，点击起点或“完成绘制”闭合；取消或 Esc 保留原路径。";
constexpr const char* kStatusStamp = "分别跟踪取样与覆盖区域的位置和缩放。";
constexpr const char* kRemoveTip = "删除选中的蒙版";
constexpr const char* kRemoveSharedTip = "删除此共享蒙版及其模块关联，可撤销";
constexpr const char* kRemoveStampTip = "删除仿制图章，可撤销";
constexpr const char* kAddTip = "再添加一个蒙版";
constexpr const char* kAddSharedTip = "添加共享蒙版";

// A clone stamp is told by the presence of this key, not by its kind, so an edit that dropped the
// key would turn the stamp into an ordinary mask for the whole panel.
bool isCloneStamp(const ns::Value& mask) { return mask.contains("stampSource"); }

// An empty array counts as having no keys, which is the state clear() leaves behind.
bool hasKeys(const ns::Value& mask) { return mask["keys"].isArray() && mask["keys"].count() > 0; }

// Rebuilds a key's time from its three stored integers, so that keys can be compared and sorted as
// times rather than as raw values with possibly different scales.
ns::Time keyTime(const ns::Value& key) {
    return ns::Time::makeWithEpoch(key["value"].integerValue(), static_cast<std::int32_t>(key["scale"].integerValue()),
                                   key["epoch"].integerValue());
}

std::shared_ptr<ns::Button> pushButton(const std::string& title, double fontSize, ns::ControlAction action) {
    auto button = QXButton(title, std::move(action));
    button->setControlSize(ns::ControlSize::Regular);
    button->setFont(ns::Font::systemFontOfSize(fontSize, ns::FontWeightMedium));
    return button;
}

// The mask's list with the edited target in place: a shared mask is replaced in the
// shared list (every node that references it follows), a node's own mask in the
// node's list.
bool storeTarget(ns::Value& document, std::string_view node, const ns::Value& target) {
    // The mask is found again by id, not by position. An id that is in neither list leaves the
    // masks as they were, and the list is simply stored back.
    const std::string& id = target["id"].string();
    // The shared list is tried first because a shared mask also turns up among the masks of a node
    // that uses it. Writing it through the node's branch would miss the one record all its users
    // read.
    if (!QXSharedMaskWithID(document, id).isNil()) {
        ns::Array shared = QXSharedMasks(document).mutableArray();
        for (ns::Value& mask : shared)
            if (mask["id"].string() == id) mask = target;
        return QXSetToolMasks(document, "shared", ns::Value(std::move(shared)));
    }
    ns::Array masks = QXMasksForTool(document, node).mutableArray();
    for (ns::Value& mask : masks)
        if (mask["id"].string() == id) mask = target;
    return QXSetToolMasks(document, node, ns::Value(std::move(masks)));
}

// Works on a copy and returns it; the dictionary passed in keeps its key.
ns::Value withoutKey(const ns::Value& dictionary, const char* key) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d.erase(key);
    return ns::Value(std::move(d));
}

}  // namespace

// Creates no controls: they come with the first refresh that finds a mask, so until then the
// control pointers are null and the methods that can run early test for that. The observers are
// registered with the host as sender, which keeps messages posted for another effect instance out
// of this panel.
QXToolMaskPanel::QXToolMaskPanel(fx::APIManager* host, std::string nodeID)
    : QXFlippedView(ns::Rect{}), m_host(host), m_nodeID(std::move(nodeID)) {
    setIdentifier("toolMasks");
    auto& center = ns::NotificationCenter::defaultCenter();
    const void* sender = static_cast<const void*>(m_host);
    m_observers.push_back(center.addObserver(QXToolTrackingStatus, sender,
                                             [this](const ns::Notification& note) { trackingStatus(note); }));
    m_observers.push_back(center.addObserver(QXToolCanvasSelection, sender,
                                             [this](const ns::Notification& note) { canvasSelected(note); }));
    m_observers.push_back(center.addObserver(QXToolCanvasState, sender,
                                             [this](const ns::Notification& note) { canvasState(note); }));
}

QXToolMaskPanel::~QXToolMaskPanel() {
    // The observer blocks capture this, so a token left registered would call into a destroyed
    // panel.
    for (const ns::ObserverToken& token : m_observers) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// The workspace editor is the same panel with another layout mode. Selection, edits and
// notifications run through the same code as in a card.
std::shared_ptr<QXToolMaskPanel> QXCreateWorkspaceMaskEditor(fx::APIManager* host, std::string nodeID) {
    auto panel = std::make_shared<QXToolMaskPanel>(host, std::move(nodeID));
    panel->setWorkspaceMode(true);
    return panel;
}

// ---------------------------------------------------------------------------
// Controls

void QXToolMaskPanel::buildControls() {
    // Called on every refresh with a non-empty list, so a second call must not add the controls
    // again.
    if (m_built) return;
    m_built = true;
    const ns::Font font13 = ns::Font::systemFontOfSize(13);
    const ns::Font medium13 = ns::Font::systemFontOfSize(13, ns::FontWeightMedium);

    m_list = std::make_shared<QXThemePopUpButton>(ns::Rect{}, false);
    m_list->setFont(medium13);
    m_list->setAction([this](ns::Control& sender) { selection(sender); });
    m_list->setAccessibilityLabel(shared() ? "共享蒙版" : "本层蒙版");

    m_eye = pushButton("", 13, [this](ns::Control& sender) { enabled(sender); });
    m_eye->setImage(ns::Image::imageWithSystemSymbolName("eye", "蒙版启用"));
    m_eye->setImagePosition(ns::ImagePosition::ImageOnly);
    m_eye->setBordered(false);
    m_eye->setButtonType(ns::ButtonType::PushOnPushOff);

    m_add = pushButton("+", 18, [this](ns::Control& sender) { add(sender); });
    m_add->setToolTip(shared() ? kAddSharedTip : kAddTip);
    m_add->setAccessibilityLabel(kAddTip);
    m_remove = pushButton("\u2212", 18, [this](ns::Control& sender) { remove(sender); });
    m_remove->setToolTip(shared() ? kRemoveSharedTip : kRemoveTip);
    m_remove->setAccessibilityLabel(shared() ? kRemoveSharedTip : kRemoveTip);

    m_combine = std::make_shared<QXThemePopUpButton>(ns::Rect{}, false);
    for (const char* name : QXMaskCombineNames) m_combine->addItemWithTitle(name);
    m_combine->setFont(font13);
    m_combine->setAction([this](ns::Control& sender) { combine(sender); });
    m_combine->setAccessibilityLabel("蒙版组合方式");

    m_invert = ns::Button::checkboxWithTitle("反转", [this](ns::Control& sender) { inverted(sender); });
    m_invert->setFont(font13);

    const auto helped = [](std::shared_ptr<ns::Button> b, const char* tip, const char* label) {
        b->setToolTip(tip);
        b->setAccessibilityLabel(label);
        return b;
    };
    m_canvas = helped(pushButton("画面编辑", 13, [this](ns::Control& sender) { canvas(&sender); }),
                      "在宿主画面拖动中心、大小、旋转与钢笔节点；回车闭合钢笔", "编辑本层蒙版画面控件");
    m_redraw = helped(pushButton("重画钢笔", 13, [this](ns::Control& sender) { redrawPen(sender); }),
                      "从空白重画钢笔；完成前保留原路径，可随时取消", "重画钢笔蒙版");
    m_finish = helped(pushButton("完成绘制", 13, [this](ns::Control& sender) { penCommand(sender); }),
                      "闭合当前钢笔路径并保存", "完成钢笔绘制");
    m_cancel = helped(pushButton("取消绘制", 13, [this](ns::Control& sender) { penCommand(sender); }),
                      "取消当前绘制，保留原蒙版路径", "取消钢笔绘制");
    m_clear = pushButton("清除轨迹", 13, [this](ns::Control& sender) { clear(sender); });

    // The clear button is not in this list. It is added after the tracking buttons, which puts it
    // behind them in the subview order.
    for (auto view : std::initializer_list<std::shared_ptr<ns::View>>{m_eye, m_list, m_add, m_remove, m_combine, m_invert,
                                                                     m_canvas, m_redraw, m_finish, m_cancel}) {
        addSubview(view);
    }

    for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
        const QXMaskRowInfo& info = QXMaskRows()[row];
        Row r;
        r.label = QXLabel(std::string(info.name), 13);
        r.label->setFont(medium13);
        r.slider = std::make_shared<ns::Slider>();
        // A non-continuous slider sends its action once at the end of a drag, so one drag becomes
        // one edit with one undo group instead of a write for each step.
        r.slider->setContinuous(false);
        r.slider->setControlSize(ns::ControlSize::Regular);
        // The slider and the field of a row carry the same tag, the row's index. valueChanged
        // serves both and finds the row from it, so the tags must stay equal to the position in
        // m_rows.
        r.slider->setTag(static_cast<std::int64_t>(row));
        r.slider->setMinValue(info.sliderMin);
        r.slider->setMaxValue(info.sliderMax);
        r.slider->setAction([this](ns::Control& sender) { valueChanged(sender); });
        r.slider->setAccessibilityLabel(std::string(info.name) + "蒙版");
        r.field = std::make_shared<ns::TextField>();
        r.field->setTextFieldCell(std::make_unique<QXNumberFieldCell>());
        r.field->setStringValue("0");
        r.field->setFont(ns::Font::monospacedDigitSystemFontOfSize(13, ns::FontWeightMedium));
        r.field->setTextColor(QXThemeColor("text"));
        r.field->setBackgroundColor(QXThemeColor("field"));
        r.field->setBezeled(false);
        r.field->setBordered(false);
        r.field->setDrawsBackground(false);
        r.field->setEditable(true);
        r.field->setSelectable(true);
        r.field->setAlignment(ns::TextAlignment::Right);
        r.field->setTag(static_cast<std::int64_t>(row));
        r.field->setAction([this](ns::Control& sender) { valueChanged(sender); });
        r.field->setAccessibilityLabel(std::string(info.name) + "蒙版数值");
        addSubview(r.label);
        addSubview(r.slider);
        addSubview(r.field);
        m_rows.push_back(std::move(r));
    }

    m_trackingTitle = QXLabel(std::string("运动跟踪"), 13);
    m_trackingTitle->setFont(ns::Font::systemFontOfSize(13, ns::FontWeightSemibold));
    addSubview(m_trackingTitle);
    // The buttons are stored in the order of QXMaskTrackingButtons, and layout() relies on that
    // when it looks up a button's slot by the same index. The tag holds the direction that track()
    // sends on.
    for (const QXMaskTrackingInfo& info : QXMaskTrackingButtons()) {
        auto button = pushButton(info.title, 13, [this](ns::Control& sender) { track(sender); });
        button->setTag(info.direction);
        button->setAccessibilityLabel(info.accessibilityLabel);
        addSubview(button);
        m_tracking.push_back(button);
    }
    addSubview(m_clear);

    m_status = QXLabel(std::string(), 12);
    m_status->setMaximumNumberOfLines(3);
    m_status->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    addSubview(m_status);
}

// The three row accessors answer null for a row out of range, which includes every row while the
// controls are not built.
ns::TextField* QXToolMaskPanel::rowLabel(std::size_t row) const {
    return row < m_rows.size() ? m_rows[row].label.get() : nullptr;
}
ns::Slider* QXToolMaskPanel::rowSlider(std::size_t row) const {
    return row < m_rows.size() ? m_rows[row].slider.get() : nullptr;
}
ns::TextField* QXToolMaskPanel::rowField(std::size_t row) const {
    return row < m_rows.size() ? m_rows[row].field.get() : nullptr;
}

ns::Button* QXToolMaskPanel::trackingButton(std::int64_t direction) const {
    for (const auto& button : m_tracking)
        if (button->tag() == direction) return button.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Refresh

ns::Value QXToolMaskPanel::mask() const {
    // Looks the selection up in the cached document and gives nil when nothing is selected or the
    // id has gone from the list. hasKeys takes such a nil as a mask without keys.
    if (!m_maskID) return {};
    const ns::Value masks = QXMasksForTool(m_document, m_nodeID);
    ns::Value found;
    for (const ns::Value& m : masks.array())
        if (m["id"].isString() && m["id"].string() == *m_maskID) found = m;
    return found;
}

// Fills the controls again from the cached document and time without asking the host. This is how
// a refused text, slider or button state is put back to the stored value.
void QXToolMaskPanel::refreshStored() { refreshWithDocument(m_document, m_time); }

void QXToolMaskPanel::refreshWithDocument(const ns::Value& document, const ns::Time& time) {
    // While this flag is set, the selection, enable, combine, invert and value actions return at
    // once, so filling the controls cannot be taken for a user's edit. Both ways out of this
    // method must clear it, or the panel would ignore those controls from then on.
    m_refreshing = true;
    m_document = document;
    m_time = time;
    const ns::Value masks = QXMasksForTool(m_document, m_nodeID);
    if (masks.count() > 0) buildControls();

    // Stays 0 when the selected id is not in the list, so after a removal the selection falls back
    // to the first mask.
    std::int64_t index = 0;
    if (m_list) {
        m_list->removeAllItems();
        std::int64_t position = 0;
        for (const ns::Value& m : masks.array()) {
            ++position;
            std::string title;
            if (m["label"].isString()) {
                title = m["label"].string();
            } else {
                // An unlabelled mask is numbered by its place in the whole list, not within its
                // kind: the third mask gets 3 even if it is the first of its kind. The position is
                // 1-based, so its menu index is 2.
                const std::string name = isCloneStamp(m) ? std::string(QXCloneStampName) : QXMaskKindName(QXMaskAtTime(m, time).kind);
                title = QXFormat("%s %ld", name.c_str(), static_cast<long>(position));
            }
            m_list->addItemWithTitle(title);
            if (m_maskID && m["id"].isString() && m["id"].string() == *m_maskID) index = position - 1;
        }
    }
    if (masks.count() == 0) {
        // With no masks the card's height is 0 and the selection and drawing state are dropped.
        // The code below indexes the list and uses built controls, so it must not run for an empty
        // list.
        m_contentHeight = 0;
        m_canvasActive = false;
        m_drawing = false;
        m_maskID.reset();
        m_refreshing = false;
        return;
    }

    m_list->selectItemAtIndex(index);
    const ns::Value selected = masks[static_cast<std::size_t>(index)];
    const std::string id = selected["id"].string();
    // The canvas and drawing flags belong to the mask that was selected before. When the selection
    // falls to another mask they are cleared, so the new one does not appear to be in the middle
    // of a drawing.
    if (!m_maskID || *m_maskID != id) {
        m_canvasActive = false;
        m_drawing = false;
    }
    m_maskID = id;

    const QXMaskParameters params = QXMaskAtTime(selected, time);
    m_kind = params.kind;
    // Drawing exists for pen masks alone, so a mask that is now of another kind cannot keep the
    // finish and cancel buttons enabled.
    if (params.kind != QXMaskKindPen) m_drawing = false;
    const bool stamp = isCloneStamp(selected);
    m_invert->setHidden(stamp);
    m_combine->setHidden(stamp);
    // A mask without the key counts as enabled; only a stored false value turns it off.
    const bool on = selected["enabled"].isNil() || selected["enabled"].boolValue();
    m_eye->setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    m_eye->setImage(ns::Image::imageWithSystemSymbolName(on ? "eye" : "eye.slash", "启用蒙版"));
    m_combine->selectItemAtIndex(selected["combine"].integerValue());
    // Bit 0 of the flags is the invert bit, the same one inverted() sets and clears.
    m_invert->setState((params.flags & 1u) ? ns::ControlStateValueOn : ns::ControlStateValueOff);

    std::size_t shownRows = 0;
    for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
        const bool shown = QXMaskRowShown(row, params.kind, stamp);
        Row& r = m_rows[row];
        r.label->setHidden(!shown);
        r.slider->setHidden(!shown);
        r.field->setHidden(!shown);
        if (!shown) continue;
        ++shownRows;
        const QXMaskRowInfo& info = QXMaskRows()[row];
        // The rows show the stored value times a display factor. valueChanged converts back with
        // its own per-row formulas, so a change to a factor needs the matching change there.
        const double value = static_cast<double>(QXMaskRowValue(params, row)) * info.displayFactor;
        r.slider->setMinValue(info.sliderMin);
        r.slider->setMaxValue(info.sliderMax);
        r.slider->setDoubleValue(value);
        // Read back from the slider instead of taken from the value, because the slider may hold
        // it cut to its range. valueChanged compares the released knob with this number to tell
        // whether it moved.
        r.sliderValue = r.slider->doubleValue();
        // The shown text is remembered so that valueChanged can recognise a field that was left
        // without a change. It must be exactly the string given to the field.
        r.fieldText = QXFieldNumberText("%.3f", value);
        r.field->setStringValue(r.fieldText);
    }

    const bool tracks = QXMaskKindTracks(params.kind);
    for (const auto& button : m_tracking) button->setHidden(!tracks);
    m_trackingTitle->setHidden(!tracks);
    m_clear->setHidden(!tracks);
    const bool keyed = hasKeys(selected);
    m_clear->setEnabled(keyed);
    const bool pen = params.kind == QXMaskKindPen;
    m_redraw->setHidden(!pen);
    m_finish->setHidden(!pen);
    m_cancel->setHidden(!pen);
    updateDrawingControls();

    // The first match wins: a stored status, then the key count, then the pen hint, then the
    // default. The shared and stamp texts below replace only the last two, so a shared mask with 5
    // track keys shows the key count and not the number of modules.
    std::string status;
    if (selected["status"].isString()) {
        status = selected["status"].string();
    } else if (keyed) {
        status = QXFormat("%lu 个轨迹键 · 修改几何会在当前帧建立手工键", static_cast<unsigned long>(selected["keys"].count()));
    } else if (pen) {
        status = kStatusPen;
    } else {
        status = kStatusDefault;
    }
    const bool plain = !selected["status"].isString() && !keyed;
    // Set again at each refresh because the stamp branch below overrides it; otherwise the stamp's
    // tip would remain after another mask is selected.
    m_remove->setToolTip(shared() ? kRemoveSharedTip : kRemoveTip);
    if (shared()) {
        m_list->setAccessibilityLabel("共享蒙版");
        m_add->setToolTip(kAddSharedTip);
        if (!pen && plain)
            status = QXFormat("共享给 %lu 个模块 · 编辑与跟踪同步更新所有关联模块",
                            static_cast<unsigned long>(QXToolIDsForSharedMask(m_document, id).size()));
    }
    if (stamp) {
        m_remove->setToolTip(kRemoveStampTip);
        if (plain) status = kStatusStamp;
    }
    m_status->setStringValue(status);

    // The height depends on the number of visible rows and on the kind, so it is worked out after
    // the rows have been shown or hidden.
    m_contentHeight = QXMaskPanelCardContentHeight(shownRows, params.kind);
    setNeedsLayout(true);
    m_refreshing = false;
}

void QXToolMaskPanel::setWorkspaceMode(bool on) {
    if (m_workspaceMode == on) return;
    m_workspaceMode = on;
    setNeedsLayout(true);
}

// In the workspace the panel takes the height it is given, while a card asks for the height
// computed at the last refresh.
double QXToolMaskPanel::contentHeight() const { return m_workspaceMode ? bounds().size.height : m_contentHeight; }

double QXToolMaskPanel::contentWidth() const {
    if (!m_workspaceMode) return bounds().size.width;
    return QXMaskPanelWorkspaceContentWidth(bounds().size, shape(), m_shownWidth);
}

void QXToolMaskPanel::setShownWidth(double width) {
    // An unchanged width stops here, so a caller that reports the same width repeatedly does not
    // start a new layout each time.
    if (width == m_shownWidth) return;
    m_shownWidth = width;
    setNeedsLayout(true);
}

// ---------------------------------------------------------------------------
// Layout

QXMaskPanelShape QXToolMaskPanel::shape() const {
    // The shape is read from the hidden flags that the refresh set, not from the document. Layout
    // therefore follows what is on screen, and a control has to be hidden or shown before its
    // frame is computed.
    QXMaskPanelShape s;
    if (!m_built) return s;
    for (std::size_t row = 0; row < QXMaskRowCount; ++row) s.rowShown[row] = !m_rows[row].field->isHidden();
    s.penButtons = !m_redraw->isHidden();
    s.trackingButtons = !m_trackingTitle->isHidden();
    return s;
}

void QXToolMaskPanel::layout() {
    if (!m_built) return;
    const QXMaskPanelShape s = shape();
    const QXMaskPanelFrames f =
        m_workspaceMode ? QXMaskPanelWorkspaceLayout(bounds().size, s, m_shownWidth)
                        : QXMaskPanelCardLayout(bounds().size.width, s);
    m_eye->setFrame(f.eye);
    m_list->setFrame(f.list);
    m_add->setFrame(f.add);
    m_remove->setFrame(f.remove);
    m_combine->setFrame(f.combine);
    m_invert->setFrame(f.invert);
    m_canvas->setFrame(f.canvas);
    if (f.redraw) m_redraw->setFrame(*f.redraw);
    if (f.finish) m_finish->setFrame(*f.finish);
    if (f.cancel) m_cancel->setFrame(*f.cancel);
    for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
        // A row without a frame is hidden and keeps its old frame until it is shown again.
        if (!f.rows[row]) continue;
        m_rows[row].label->setFrame(f.rows[row]->label);
        m_rows[row].field->setFrame(f.rows[row]->field);
        m_rows[row].slider->setFrame(f.rows[row]->slider);
    }
    if (f.trackingTitle) m_trackingTitle->setFrame(*f.trackingTitle);
    if (f.clear) m_clear->setFrame(*f.clear);
    for (std::size_t i = 0; i < m_tracking.size(); ++i) {
        // The slot, not the index, decides where a button goes, so the buttons may be created in
        // one order and arranged in another.
        const auto slot = static_cast<std::size_t>(QXMaskTrackingButtons()[i].slot);
        if (f.trackingSlots[slot]) m_tracking[i]->setFrame(*f.trackingSlots[slot]);
    }
    m_status->setFrame(f.status);
    // The workspace page's compact fonts; a card keeps the fonts the controls were
    // built with.
    const ns::Font label = m_workspaceMode ? ns::Font::systemFontOfSize(11)
                                           : ns::Font::systemFontOfSize(13, ns::FontWeightMedium);
    const ns::Font digits = m_workspaceMode ? ns::Font::monospacedDigitSystemFontOfSize(11)
                                            : ns::Font::monospacedDigitSystemFontOfSize(13, ns::FontWeightMedium);
    // The fonts are set at every layout because a change of mode only asks for a new layout and
    // does not touch the controls itself.
    for (Row& r : m_rows) {
        r.label->setFont(label);
        r.field->setFont(digits);
    }
    m_status->setFont(m_workspaceMode ? ns::Font::systemFontOfSize(10) : ns::Font::systemFontOfSize(12));
}

// ---------------------------------------------------------------------------
// Edits

void QXToolMaskPanel::postChanged() { ns::NotificationCenter::defaultCenter().post(QXModelChanged, m_host); }

// Runs one change of the selected mask. It reads the document fresh from the host, finds the mask
// by id, lets the block change the document in place, validates the result and writes it in one
// undo group. The target given to the block is a separate value, so a block has to store it back,
// usually through storeTarget. Answers true only when the host accepted the write.
template <typename Block>
bool QXToolMaskPanel::edit(const char* title, Block&& block) {
    if (!m_host || !m_host->api<fx::CustomParameterActionAPI_v4>() || !m_maskID) return false;
    QXParameterEdit change(m_host, this);
    // One time serves both the read and the write, so the document goes back at the moment it was
    // read for.
    const ns::Time now = change.time();
    ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
    ns::Value target;
    const ns::Value nodeMasks = QXMasksForTool(document, m_nodeID);
    // If the id is no longer in the fresh document the target stays nil: the block is not run,
    // there is no beep, and the panel shows its cached values again.
    for (const ns::Value& m : nodeMasks.array())
        if (m["id"].isString() && m["id"].string() == *m_maskID) target = m;
    bool written = false;
    if (!target.isNil()) {
        block(document, target);
        // The whole document is checked before the undo group opens, so a refused change leaves no
        // empty entry in the undo list.
        if (QXValidToolDocument(document)) {
            change.scope().beginGroup(m_host->api<fx::UndoAPI>(), title);
            written = QXWriteTools(m_host, document, now);
            change.scope().endGroup();
            if (!written) ns::Beep();
        } else {
            ns::Beep();
        }
    }
    if (written) change.noticeChange();
    change.end();
    // A refused edit puts the stored values back on screen (a typed text or a moved
    // slider would otherwise stay as if written).
    if (!written) refreshStored();
    return written;
}

void QXToolMaskPanel::add(ns::Control& sender) { addMenu(sender); }

void QXToolMaskPanel::addMenu(ns::View& view) {
    ns::Menu menu("添加蒙版");
    // The menu offers the kinds from 0 up to luminance, and the tag carries the number to addKind.
    // A kind numbered above luminance would not be offered.
    for (std::uint32_t kind = 0; kind <= QXMaskKindLuminance; ++kind) {
        auto item = std::make_shared<ns::MenuItem>(QXMaskKindName(kind),
                                                   [this](ns::MenuItem& sender) { addKind(static_cast<std::uint32_t>(sender.tag())); });
        item->setTag(kind);
        menu.addItem(item);
    }
    menu.popUpMenuPositioningItem(nullptr, ns::Point{0, view.bounds().size.height}, &view);
}

// Does not go through edit(), which needs a selected mask: the first mask of a node is added when
// there is none. The read, the undo group and the write follow the same order as there.
void QXToolMaskPanel::addKind(std::uint32_t kind) {
    if (!m_host || !m_host->api<fx::CustomParameterActionAPI_v4>()) return;
    QXParameterEdit change(m_host, this);
    const ns::Time now = change.time();
    ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
    const std::size_t limit = shared() ? QXMaxSharedMasks : QXMaxMasksPerNode;
    ns::Value added;
    // The limit is tested against the fresh document, not the cached one. At the limit the added
    // mask stays nil, which skips the selection change, the canvas message and the write.
    if (QXMasksForTool(document, m_nodeID).count() >= limit) {
        ns::Beep();
    } else if (shared()) {
        added = QXAddSharedMask(document, kind);
    } else if (ns::Value mask = QXNewMask(kind); !mask.isNil()) {
        // A new mask goes to the end of the node's list. It counts as added only if the list was
        // accepted; QXAddSharedMask changes the document by itself.
        ns::Array list = QXMasksForTool(document, m_nodeID).mutableArray();
        list.push_back(mask);
        if (QXSetToolMasks(document, m_nodeID, ns::Value(std::move(list)))) added = mask;
    }
    bool written = false;
    const bool pen = kind == QXMaskKindPen;
    if (!added.isNil()) {
        // The selection and the cached document must be changed before the canvas message, which
        // takes the mask id, the node and the document from these members. The canvas would
        // otherwise be told about the previously selected mask.
        m_maskID = added["id"].string();
        m_document = document;
        sendCanvasDrawing(pen);
        change.scope().beginGroup(m_host->api<fx::UndoAPI>(),
                                  shared() ? QXAddSharedMaskUndoTitle : QXAddToolMaskUndoTitle);
        written = QXWriteTools(m_host, document, now);
        change.scope().endGroup();
        if (!written) ns::Beep();
    }
    if (written) change.noticeChange();
    change.end();
    if (!written) return;
    // The canvas is told again once the change has ended. The draw flag is true for a pen alone,
    // so a new pen mask goes straight into drawing while other kinds are just selected.
    sendCanvasDrawing(pen);
}

void QXToolMaskPanel::remove(ns::Control&) {
    const bool done = edit(QXRemoveToolMaskUndoTitle, [this](ns::Value& document, ns::Value& target) {
        ns::Array rest;
        // Filters by id because the fresh list need not match the positions in the popup. The
        // remaining masks keep their order.
        const ns::Value nodeMasks = QXMasksForTool(document, m_nodeID);
        for (const ns::Value& m : nodeMasks.array())
            if (m["id"].string() != target["id"].string()) rest.push_back(m);
        QXSetToolMasks(document, m_nodeID, ns::Value(std::move(rest)));
    });
    // The canvas is addressed only after a successful write; a refused removal leaves the mask and
    // its canvas state alone.
    if (done) canvas(nullptr);
}

void QXToolMaskPanel::enabled(ns::Control& sender) {
    if (m_refreshing) return;
    // The button has already changed its state when the action runs, so this is the wanted value.
    // A refused edit sets the button back through refreshStored.
    const bool on = static_cast<ns::Button&>(sender).state() == ns::ControlStateValueOn;
    edit(QXEnableMaskUndoTitle, [&](ns::Value& document, ns::Value& target) {
        storeTarget(document, m_nodeID, inspector::withKey(target, "enabled", ns::Value(on)));
    });
}

void QXToolMaskPanel::combine(ns::Control&) {
    if (m_refreshing) return;
    // The stored number is the item's position in QXMaskCombineNames, so reordering those names
    // would change the meaning of saved documents. A negative index means no selection and writes
    // nothing.
    const std::int64_t index = m_combine->indexOfSelectedItem();
    if (index < 0) return;
    edit(QXCombineMaskUndoTitle, [&](ns::Value& document, ns::Value& target) {
        storeTarget(document, m_nodeID, inspector::withKey(target, "combine", ns::Value(static_cast<long long>(index))));
    });
}

void QXToolMaskPanel::inverted(ns::Control& sender) {
    if (m_refreshing) return;
    const bool on = static_cast<ns::Button&>(sender).state() == ns::ControlStateValueOn;
    edit(QXInvertMaskUndoTitle, [&](ns::Value& document, ns::Value& target) {
        // The bit is changed in the base parameters and the track keys are left as they are. With
        // flags 0b1110, switching on gives 0b1111 and switching off gives 0b1110 again.
        std::optional<QXMaskParameters> p = QXMaskParametersFromData(target["parameters"]);
        if (!p) return;
        p->flags = on ? (p->flags | 1u) : (p->flags & ~1u);
        storeTarget(document, m_nodeID, inspector::withKey(target, "parameters", QXMaskParametersData(*p)));
    });
}

// Serves the sliders and the fields of all rows. Unchanged, unreadable or non-finite input and a
// moved playhead are sorted out first, so that no undo group is opened for them; what remains goes
// through edit().
void QXToolMaskPanel::valueChanged(ns::Control& sender) {
    if (m_refreshing) return;
    const std::int64_t tag = sender.tag();
    if (tag < 0 || tag >= static_cast<std::int64_t>(QXMaskRowCount)) return;
    const auto row = static_cast<std::size_t>(tag);
    double value = 0;
    if (m_built && &sender == m_rows[row].field.get()) {
        // Leaving a field ends its edit whether or not it was changed; the shown text
        // is the stored value rounded, and writing it would also turn a tracked key at
        // the playhead into a manual one.
        if (sender.stringValue() == m_rows[row].fieldText) return;
        // The whole trimmed text as one decimal number, as a scanner reads it.
        const std::optional<double> scanned = QXParseFieldNumber(sender.stringValue(), false);
        if (!scanned) {
            ns::Beep();
            refreshStored();
            return;
        }
        value = *scanned;
    } else {
        value = sender.doubleValue();
        // A press and release on the knob ends where it began: writing the shown value
        // would add an undo step, turn a tracked key at the playhead into a manual one
        // and, for a stored value beyond the slider's range, cut it to the range.
        if (m_built && &sender == m_rows[row].slider.get() &&
            !QXSliderValueMoved(value, m_rows[row].sliderValue, m_rows[row].slider->minValue(),
                                m_rows[row].slider->maxValue()))
            return;
    }
    // Caught before the edit because a value that is no finite number would spread into the
    // conversions below.
    if (!std::isfinite(value)) {
        ns::Beep();
        refreshStored();
        return;
    }
    // A value is typed against the frame the panel shows; once the playhead has
    // moved it would land on another frame's key, so it is not written.
    if (auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr) {
        if (m_time.isValid() && action->currentTime() != m_time) {
            // The panel moves on to the current frame and the typed value is dropped; the user
            // sees the values of the new frame and can enter it again.
            refreshWithDocument(QXReadTools(m_host, action->currentTime()).document(), action->currentTime());
            return;
        }
    }
    edit(QXAdjustMaskUndoTitle, [&](ns::Value& document, ns::Value& target) {
        const bool stamp = isCloneStamp(target);
        // An ordinary mask is read at the shown frame. For a stamp that holds for rows 2 and 3
        // alone; the others are read with an invalid time, so the frame's motion is not what their
        // base values are taken from.
        const ns::Time readTime = stamp && row != 2 && row != 3 ? ns::Time::invalid() : m_time;
        QXMaskParameters params = QXMaskAtTime(target, readTime);
        double stored = value;
        // Row 6 is entered in degrees and stored in radians: 90 becomes about 1.5708.
        if (row == 6) stored = value * std::numbers::pi / 180.0;
        // Rows 8 to 10 are entered in degrees and stored as fractions of a full turn: 180 becomes
        // 0.5.
        if (row >= 8 && row <= 10) stored = value / 360.0;
        if (stamp && (row == 4 || row == 5)) {
            const QXStampMotion motion = QXStampMotionAtTime(target, m_time);
            // The typed size is meant for the shown frame, so the target's scale at that frame is
            // divided out. With a scale of 1.5, a typed 0.6 is stored as 0.4, and 0.4 times 1.5
            // gives 0.6 again. Row 4 uses the horizontal scale, row 5 the vertical one.
            stored /= row == 4 ? motion.targetScaleX : motion.targetScaleY;
        }
        QXSetMaskRowValue(params, row, static_cast<float>(stored));
        // Editing any row of an HSL mask sets bits 1 to 3 and leaves the invert bit alone: 0b0001
        // becomes 0b1111.
        if (params.kind == QXMaskKindHSL) params.flags |= 0b1110u;
        if (!qxValidMaskParameters(params)) return;
        ns::Value edited;
        // A row that can be keyed goes into a key at the shown frame once the mask has keys. Other
        // rows, and masks without keys, change the base parameters.
        if (hasKeys(target) && QXMaskRowKeyed(row, stamp)) {
            ns::Array keys;
            // A key already at this time is left out, so the new one replaces it and no time
            // occurs twice. With keys at 0, 10 and 20, an edit at 10 keeps 0 and 20 and adds a new
            // 10.
            for (const ns::Value& key : target["keys"].array())
                if (keyTime(key) != m_time) keys.push_back(key);
            keys.push_back(QXStampKey(m_time, params, true, 1.0f, QXStampMotionAtTime(target, m_time)));
            // The new key was appended at the end, so the list is sorted to bring it back into
            // time order.
            std::stable_sort(keys.begin(), keys.end(),
                             [](const ns::Value& a, const ns::Value& b) { return keyTime(a) < keyTime(b); });
            edited = inspector::withKey(target, "keys", ns::Value(std::move(keys)));
        } else {
            edited = inspector::withKey(target, "parameters", QXMaskParametersData(params));
        }
        storeTarget(document, m_nodeID, edited);
    });
}

// Removes the track but keeps the look of the shown frame: the values at that frame are written as
// the mask's base values, then the keys are emptied. Nothing happens during a drawing.
void QXToolMaskPanel::clear(ns::Control&) {
    if (m_drawing) return;
    if (auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr) {
        // The frame to be kept is the one the panel shows. If the playhead has moved, the panel is
        // brought to the new frame and the track stays, so the user has to ask again.
        if (m_time.isValid() && action->currentTime() != m_time) {
            refreshWithDocument(QXReadTools(m_host, action->currentTime()).document(), action->currentTime());
            return;
        }
    }
    edit(QXClearMaskTrackUndoTitle, [&](ns::Value& document, ns::Value& target) {
        const QXMaskParameters params = QXMaskAtTime(target, m_time);
        ns::Value edited = target;
        if (isCloneStamp(target)) {
            // These values are read from the target, which still has its keys, while the changes
            // are collected in a separate value. Reading from the edited one after its keys are
            // emptied would lose the motion to be kept.
            const ns::Value s = QXStampSourceAtTime(target, m_time);
            const QXStampMotion m = QXStampMotionAtTime(target, m_time);
            const auto clamp = [](double v) { return std::clamp(v, 0.001, 1.0); };
            // The first two numbers are kept as read. The third and fourth are multiplied by the
            // source scale of the frame and held between 0.001 and 1: 0.4 at a scale of 1.5 gives
            // 0.6, while 0.8 would give 1.2 and is cut to 1.
            edited = inspector::withKey(edited, "stampSource",
                             ns::Value(ns::Array{s[0], s[1], ns::Value(clamp(s[2].doubleValue() * m.sourceScaleX)),
                                                 ns::Value(clamp(s[3].doubleValue() * m.sourceScaleY))}));
            const ns::Value scale = QXStampSamplingScaleAtTime(target, m_time);
            // Without a sampling scale at this frame the key is removed, so that no older value
            // stays behind.
            edited = scale.isNil() ? withoutKey(edited, "stampSamplingScale") : inspector::withKey(edited, "stampSamplingScale", scale);
        }
        edited = inspector::withKey(edited, "parameters", QXMaskParametersData(params));
        edited = inspector::withKey(edited, "keys", ns::Value(ns::Array{}));
        // A stored status takes precedence over every other text in the refresh, so it has to go
        // for the line to return to the normal hints.
        edited = withoutKey(edited, "status");
        storeTarget(document, m_nodeID, edited);
    });
}

// ---------------------------------------------------------------------------
// Selection, canvas and tracking

void QXToolMaskPanel::selection(ns::Control&) {
    if (m_refreshing || !m_list) return;
    const std::int64_t index = m_list->indexOfSelectedItem();
    // The popup was filled from this cached document, so its index fits this list. A freshly read
    // document could have another order.
    const ns::Value masks = QXMasksForTool(m_document, m_nodeID);
    if (index < 0 || index >= static_cast<std::int64_t>(masks.count())) return;
    // The id is set before the refresh, which would otherwise select the old mask again. The
    // canvas is told afterwards, and the model change is posted so that other observers of the
    // host can follow.
    m_maskID = masks[static_cast<std::size_t>(index)]["id"].string();
    refreshStored();
    canvas(nullptr);
    postChanged();
}

void QXToolMaskPanel::selectMaskID(const std::string& maskID) {
    // For the mask already selected the canvas is told only if it is not active for this panel,
    // which avoids repeating the message. An id that is not in this node's list changes nothing.
    if (m_maskID && *m_maskID == maskID) {
        if (!m_canvasActive) canvas(nullptr);
        return;
    }
    const ns::Value nodeMasks = QXMasksForTool(m_document, m_nodeID);
    for (const ns::Value& m : nodeMasks.array()) {
        if (m["id"].isString() && m["id"].string() == maskID) {
            m_maskID = maskID;
            m_canvasActive = false;
            m_drawing = false;
            refreshStored();
            canvas(nullptr);
            return;
        }
    }
}

std::string QXToolMaskPanel::canvasNodeID() const {
    // A shared mask is addressed by the shared node even when the panel belongs to a tool that
    // merely uses it, so that all panels showing it can recognise the message.
    if (m_maskID && !QXSharedMaskWithID(m_document, *m_maskID).isNil()) return "shared";
    return m_nodeID;
}

void QXToolMaskPanel::sendCanvasDrawing(bool draw) {
    // The panel observes this notification itself, so canvasSelected sets its own canvas and
    // drawing flags from the message. The callers therefore do not set them for the new state.
    ns::NotificationCenter::defaultCenter().post(
        QXToolCanvasSelection, m_host,
        ns::Value(ns::Dictionary{
            {"node", ns::Value(canvasNodeID())},
            {"mask", ns::Value(m_maskID.value_or(std::string()))},
            {"document", m_document.isDictionary() ? m_document : ns::Value(ns::Dictionary{})},
            {"draw", ns::Value(draw)},
        }));
}

void QXToolMaskPanel::canvas(ns::Control*) { sendCanvasDrawing(false); }

void QXToolMaskPanel::redrawPen(ns::Control&) { sendCanvasDrawing(true); }

void QXToolMaskPanel::penCommand(ns::Control& sender) {
    // Both buttons share this action and are told apart by address; any sender other than the
    // finish button means cancel. The time sent is the frame the panel shows. The drawing flag is
    // not changed here but when the canvas reports its state.
    const bool finish = &sender == m_finish.get();
    ns::NotificationCenter::defaultCenter().post(
        QXToolCanvasCommand, m_host,
        ns::Value(ns::Dictionary{
            {"node", ns::Value(canvasNodeID())},
            {"mask", ns::Value(m_maskID.value_or(std::string()))},
            {"command", ns::Value(finish ? "finish" : "cancel")},
            {"timeValue", ns::Value(static_cast<long long>(m_time.value))},
            {"timeScale", ns::Value(static_cast<int>(m_time.timescale))},
            {"timeEpoch", ns::Value(static_cast<long long>(m_time.epoch))},
        }));
}

void QXToolMaskPanel::track(ns::Control& sender) {
    if (m_drawing) return;
    // The mask is selected on the canvas with drawing off before the tracking request goes out, so
    // both messages name the same mask.
    canvas(nullptr);
    ns::NotificationCenter::defaultCenter().post(
        QXToolTrack, m_host,
        ns::Value(ns::Dictionary{
            {"node", ns::Value(canvasNodeID())},
            {"mask", ns::Value(m_maskID.value_or(std::string()))},
            {"direction", ns::Value(static_cast<long long>(sender.tag()))},
        }));
}

bool QXToolMaskPanel::representsCanvasMask(const ns::Value& userInfo) const {
    const ns::Value& maskID = userInfo["mask"];
    if (!maskID.isString() || maskID.string().empty()) return false;
    // A message that names this node is accepted without looking up the mask. A message for any
    // other node, such as the shared one, counts only if its mask is shared and is also in this
    // node's list.
    if (userInfo["node"].isString() && userInfo["node"].string() == m_nodeID) return true;
    if (QXSharedMaskWithID(m_document, maskID.string()).isNil()) return false;
    const ns::Value nodeMasks = QXMasksForTool(m_document, m_nodeID);
    for (const ns::Value& m : nodeMasks.array())
        if (m["id"].isString() && m["id"].string() == maskID.string()) return true;
    return false;
}

void QXToolMaskPanel::updateDrawingControls() {
    if (!m_built) return;
    // Tracking and clearing are locked during a drawing, while finish and cancel are enabled only
    // then. The refresh calls this after its own setting of the clear button, so the drawing state
    // has the last word.
    for (const auto& button : m_tracking) button->setEnabled(!m_drawing);
    m_clear->setEnabled(!m_drawing && hasKeys(mask()));
    m_finish->setEnabled(m_drawing);
    m_cancel->setEnabled(m_drawing);
}

// Receives the selections of all panels on this host. One that does not concern this panel ends
// its canvas and drawing state, so the buttons for a drawing do not stay enabled after the canvas
// has gone to another mask.
void QXToolMaskPanel::canvasSelected(const ns::Notification& note) {
    const bool represented = representsCanvasMask(note.userInfo);
    m_canvasActive = represented;
    if (represented) {
        m_maskID = note.userInfo["mask"].string();
        m_drawing = note.userInfo["draw"].boolValue();
    } else {
        m_drawing = false;
    }
    updateDrawingControls();
}

void QXToolMaskPanel::canvasState(const ns::Notification& note) {
    // A state report does not select anything: it counts only while this panel is active on the
    // canvas and the report names its selected mask.
    if (!m_canvasActive || !representsCanvasMask(note.userInfo)) return;
    if (!m_maskID || note.userInfo["mask"].string() != *m_maskID) return;
    m_drawing = note.userInfo["drawing"].boolValue();
    updateDrawingControls();
}

void QXToolMaskPanel::trackingStatus(const ns::Notification& note) {
    const ns::Value& info = note.userInfo;
    // A message without a mask is meant for the node as a whole. One that names a mask must match
    // the selected mask, so the progress of another mask does not appear under this one.
    if (info["mask"].isNil()) {
        if (!info["node"].isString() || info["node"].string() != m_nodeID) return;
    } else if (!representsCanvasMask(info) || !m_maskID || info["mask"].string() != *m_maskID) {
        return;
    }
    // The label is null until the first mask has been shown. The text goes to the label only and
    // is not stored, so the next refresh replaces it with the status it derives from the document.
    if (!m_status) return;
    m_status->setStringValue(info["message"].isString() ? info["message"].string() : std::string());
}

}  // namespace qx
