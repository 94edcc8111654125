// SPDX-License-Identifier: Apache-2.0
// The local mosaic menu of the viewer bridge: one pop-up menu over the tool
// document's "mosaic" settings (every detected face, or chosen shared masks; block
// size; off), and the import of the faces found in the displayed frame as shared
// rectangle masks that the user can then track one by one. Every write is one undo
// step; every refusal leaves the document as it was and says why in an alert.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSEvent.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "effect/QXFormat.h"
#include "effect/QXModel.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValuePath.h"
#include "renderer/QXRenderer.h"
#include "plugin/QXViewerParameterBridge+Private.h"
#include "plugin/QXViewerParameterBridge.h"

using qx::viewer::ActionScope;

namespace {

constexpr const char* kMenuTitle = "局部马赛克";
constexpr const char* kAllFaces = "全部人脸 · 快速逐帧识别";
// The count must be passed as unsigned long to match %lu, as the menu builder's cast does.
constexpr const char* kImportFaces = "将本帧 %lu 张人脸转为可选跟踪蒙版";
constexpr const char* kNoFacesRow = "本帧未识别到人脸";
constexpr const char* kFacesFirst = "先开启全部人脸，暂停后再次打开以指定人脸";
constexpr const char* kChooseMasks = "勾选要遮挡的蒙版（可多选）；在控制面板逐个跟踪";
constexpr const char* kMaskTitle = "蒙版 %ld · %s";
constexpr const char* kTracked = " · 已跟踪";
constexpr const char* kStatic = " · 静态";
constexpr const char* kDrawMasks = "也可用矩形、椭圆或钢笔绘制蒙版";
constexpr const char* kBlockSize = "方块大小：";
constexpr const char* kMosaicOff = "关闭局部马赛克";
// Indexed directly by a mask's kind number, so the order here must follow the kind numbering: kind
// 1 reads 矩形. A kind past the end gets an empty name in the row title.
constexpr const char* kKindNames[] = {"椭圆", "矩形", "钢笔", "渐变", "HSL", "亮度"};
// Each number becomes one menu row and is stored unchanged as "size". The default settings hold
// 32, so a document without mosaic settings shows the 32 row ticked.
constexpr int kSizes[] = {8, 16, 32, 64, 96, 128};

constexpr const char* kStale = "播放头或识别画面已变化，请暂停画面后重新打开菜单。";
constexpr const char* kNoFaces = "本帧未识别到人脸，可用矩形或钢笔手动画出区域。";
constexpr const char* kTooManyMasks = "共享蒙版数量不足，请删除不需要的蒙版后重试。";
constexpr const char* kMaskFailed = "未能创建人脸蒙版，原设置已保留。";
constexpr const char* kMaskDeleted = "这个蒙版已被删除，请重新选择。";
constexpr const char* kNotSaved = "宿主未保存本次马赛克设置，请重试。";
constexpr const char* kImportUndo = "创建可选人脸马赛克蒙版";
constexpr const char* kMosaicUndo = "局部马赛克";
// The place is the box's centre x as a percentage: a first face centred at 0.25 is labelled "人脸 1
// · 横向 25%".
constexpr const char* kFaceLabel = "人脸 %lu · 横向 %.0f%%";

// The view that a menu request being posted on this thread wants the menu attached to. The
// notification itself carries only a flag, so an observer reads the view from here during the
// post. It is held weakly and per thread.
thread_local std::weak_ptr<ns::View> tPostedAnchor;

// The stored settings, or the default {enabled NO, size 32, source "face"}.
ns::Dictionary mosaicSettings(const ns::Value& document) {
    // A stored dictionary is used as it stands, without filling in absent keys from the defaults.
    // Changes made to the result count only once the caller puts it back under "mosaic".
    if (document["mosaic"].isDictionary()) return document["mosaic"].mutableDictionary();
    return {{"enabled", ns::Value(false)}, {"size", ns::Value(32)}, {"source", ns::Value("face")}};
}

bool isString(const ns::Value& value, std::string_view text) { return value.isString() && value.string() == text; }

// The ids the mosaic hides in mask mode: "maskIDs", or "maskID" when that is absent.
std::vector<std::string> selectedMaskIDs(const ns::Dictionary& mosaic) {
    std::vector<std::string> ids;
    const auto list = mosaic.find("maskIDs");
    // The presence of "maskIDs" decides, not its contents: an empty list or a value that is not an
    // array means no masks, and "maskID" is then not consulted.
    if (list != mosaic.end()) {
        if (list->second.isArray())
            for (const ns::Value& id : list->second.array())
                if (id.isString()) ids.push_back(id.string());
    } else if (const auto one = mosaic.find("maskID"); one != mosaic.end() && one->second.isString()) {
        ids.push_back(one->second.string());
    }
    return ids;
}

// The result refers into the dictionary or to the shared nil, so the dictionary must outlive every
// use of it.
const ns::Value& setting(const ns::Dictionary& mosaic, const char* key) {
    static const ns::Value nil;
    const auto found = mosaic.find(key);
    return found == mosaic.end() ? nil : found->second;
}

// A time dictionary equal to the displayed frame time, both numeric.
bool isDisplayedTime(const ns::Value& dictionary, const ns::Time& displayed) {
    const std::optional<ns::Time> time = ns::Time::fromDictionary(dictionary);
    // A displayed time that is not numeric matches nothing, so a host that reports no frame time
    // can neither offer nor accept an import.
    return time && time->isNumeric() && displayed.isNumeric() && *time == displayed &&
           time->epoch == displayed.epoch;
}

// A face box: four finite numbers (centre x, centre y, width, height).
std::optional<std::array<double, 4>> faceBox(const ns::Value& box) {
    if (!box.isArray() || box.count() != 4) return std::nullopt;
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
        // One bad number rejects the whole box, which keeps NaN and infinity out of the mask
        // parameters that are later stored in the document.
        if (!box[i].isNumber() || !std::isfinite(box[i].doubleValue())) return std::nullopt;
        values[i] = box[i].doubleValue();
    }
    return values;
}

std::shared_ptr<ns::MenuItem> addItem(ns::Menu& menu, std::string title, ns::Value payload, bool on,
                                      const ns::MenuItemAction& action) {
    auto item = std::make_shared<ns::MenuItem>(std::move(title), action);
    // The payload is the whole instruction of the row: the shared action reads it back from the
    // chosen item, so rows differ only in their data. The tick is display only and is not read
    // when the item is applied.
    item->setRepresentedObject(std::move(payload));
    item->setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    menu.addItem(item);
    return item;
}

void addDisabledItem(ns::Menu& menu, std::string title) {
    auto item = std::make_shared<ns::MenuItem>(std::move(title));
    item->setEnabled(false);
    menu.addItem(item);
}

// What one menu write does to the document: the message of a refusal, or the
// settings to store, the undo name and the mask to select afterwards.
struct MosaicEdit {
    // Empty means the edit may be written. With any text here the caller writes nothing and shows
    // that text.
    std::string refusal;
    std::string undoName = kMosaicUndo;
    // Left empty when the canvas selection should stay where it is, as when a mask is removed from
    // the mosaic.
    std::string selectMask;
    bool import = false;
};

// Adds a shared rectangle mask per face box, labelled by its order and place.
MosaicEdit importFaces(ns::Value& document, ns::Dictionary& mosaic, const ns::Value& payload,
                       const ns::Time& displayed) {
    // The masks are added to the caller's working document one by one. A refusal halfway through
    // may leave some of them in it, so the caller must discard that value instead of writing it,
    // which it does whenever a refusal is set.
    MosaicEdit edit;
    edit.undoName = kImportUndo;
    edit.import = true;
    const ns::Value& snapshot = payload["importFaces"];
    // Two frames are tested against the one displayed now: the frame shown when the menu was built
    // and the frame the faces were found in. If the menu opened on one frame and the playhead has
    // since moved to the next, both differ and the import is refused; otherwise the boxes would
    // land on a different picture.
    if (!isDisplayedTime(payload["actionTime"], displayed) || !isDisplayedTime(snapshot["time"], displayed)) {
        edit.refusal = kStale;
        return edit;
    }
    const ns::Value& boxes = snapshot["boxes"];
    if (!boxes.isArray() || boxes.count() == 0) {
        edit.refusal = kNoFaces;
        return edit;
    }
    // The room is checked for all boxes before the first is added. With two places left, two faces
    // fit and three are refused as a whole.
    if (QXSharedMasks(document).count() + boxes.count() > QXMaxSharedMasks) {
        edit.refusal = kTooManyMasks;
        return edit;
    }
    ns::Array ids;
    for (std::size_t i = 0; i < boxes.count(); ++i) {
        const std::optional<std::array<double, 4>> box = faceBox(boxes[i]);
        ns::Value mask = box ? QXAddSharedMask(document, QXMaskKindRectangle) : ns::Value();
        const std::optional<QXMaskParameters> stored = QXMaskParametersFromData(mask["parameters"]);
        // One test covers three failures: an invalid box leaves the mask nil, the mask could not
        // be added, or its parameters cannot be read.
        if (!stored) {
            edit.refusal = kMaskFailed;
            return edit;
        }
        // Starting from the new mask's own parameters keeps every field that is not set below.
        QXMaskParameters parameters = *stored;
        parameters.centerX = float((*box)[0]);
        parameters.centerY = float((*box)[1]);
        parameters.width = float((*box)[2]);
        parameters.height = float((*box)[3]);
        parameters.feather = 0;
        ns::Dictionary face = mask.mutableDictionary();
        face["parameters"] = QXMaskParametersData(parameters);
        face["label"] = ns::Value(QXFormat(kFaceLabel, static_cast<unsigned long>(i + 1), (*box)[0] * 100.0));
        // QXAddSharedMask appends: the new mask is the last one.
        document = ns::replacingValue(document, {"sharedMasks", QXSharedMasks(document).count() - 1},
                                      ns::Value(std::move(face)));
        ids.push_back(mask["id"]);
    }
    // The list cannot be empty here: zero boxes were refused above, and each pass either added an
    // id or returned. The first id must be read before the list is moved into the settings.
    edit.selectMask = ids.front().string();
    // The imported masks replace the earlier selection. Masks chosen before stay in the document,
    // but the mosaic no longer lists them.
    mosaic["maskIDs"] = ns::Value(std::move(ids));
    mosaic["source"] = ns::Value("mask");
    mosaic["enabled"] = ns::Value(true);
    return edit;
}

// Adds the mask to the masks the mosaic hides, or removes it when it is there.
MosaicEdit toggleMask(const ns::Value& document, ns::Dictionary& mosaic, const ns::Value& maskID) {
    MosaicEdit edit;
    // The menu may have been built before the mask was deleted, so the id is looked up again in
    // the document just read.
    if (!maskID.isString() || QXSharedMaskWithID(document, maskID.string()).isNil()) {
        edit.refusal = kMaskDeleted;
        return edit;
    }
    std::vector<std::string> ids;
    // Outside mask mode the list starts empty, matching the menu, which ticks no mask then. With
    // source "face" and a leftover list of A, choosing B stores only B.
    if (isString(setting(mosaic, "source"), "mask")) ids = selectedMaskIDs(mosaic);
    const auto present = std::find(ids.begin(), ids.end(), maskID.string());
    if (present != ids.end()) {
        ids.erase(present);
    } else {
        ids.push_back(maskID.string());
        edit.selectMask = maskID.string();
    }
    ns::Array list;
    for (std::string& id : ids) list.emplace_back(std::move(id));
    mosaic["source"] = ns::Value("mask");
    // Removing the last mask turns the mosaic off: a list of A with A toggled becomes empty and
    // disabled. This must be evaluated before the list is moved away on the next line.
    mosaic["enabled"] = ns::Value(!list.empty());
    mosaic["maskIDs"] = ns::Value(std::move(list));
    return edit;
}

}  // namespace

std::weak_ptr<ns::View> qx::viewer::postedMosaicAnchor() { return tPostedAnchor; }

void QXPostMosaicMenuRequest(fx::APIManager* manager, const std::shared_ptr<ns::View>& anchor) {
    // The previous anchor is kept and put back when this function ends, even by an exception, so a
    // request posted from within another one does not lose the outer anchor.
    const std::weak_ptr<ns::View> outer = std::exchange(tPostedAnchor, anchor);
    struct Restore {
        std::weak_ptr<ns::View> previous;
        ~Restore() { tPostedAnchor = previous; }
    } restore{outer};
    ns::Dictionary info;
    if (anchor) info["anchor"] = ns::Value(true);
    ns::NotificationCenter::defaultCenter().post(QXMosaicMenuRequested, manager, ns::Value(std::move(info)));
}

std::shared_ptr<ns::Menu> QXViewerParameterBridge::State::mosaicMenu() {
    fx::APIManager* host = liveManager();
    auto* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return nullptr;
    ns::Value document;
    ns::Time displayed = ns::Time::invalid();
    {
        // The scope covers only the host reads and closes before the menu is built, so no host
        // action stays open while the user is choosing.
        ActionScope scope(action, this);
        const ns::Time now = action->currentTime();
        document = QXReadTools(host, now).document();
        displayed = QXHostDisplayedFrameTime(host, now);
    }
    const ns::Dictionary mosaic = mosaicSettings(document);
    const bool enabled = setting(mosaic, "enabled").boolValue();
    const bool faceMode = isString(setting(mosaic, "source"), "face");
    const bool maskMode = isString(setting(mosaic, "source"), "mask");
    QXRenderer* faces = currentRenderer();
    // Without a renderer the snapshot is nil, its time matches no frame, and the menu shows the
    // hint to turn on face mode first.
    const ns::Value snapshot = faces ? faces->mosaicFaceSnapshot() : ns::Value();

    // Held weakly so that a menu still open does not keep the bridge state alive; a row chosen
    // after it is gone does nothing.
    std::weak_ptr<State> weak = weak_from_this();
    const ns::MenuItemAction apply = [weak](ns::MenuItem& item) {
        if (const std::shared_ptr<State> state = weak.lock()) state->applyMosaicMenu(item.representedObject());
    };
    auto menu = std::make_shared<ns::Menu>(kMenuTitle);
    addItem(*menu, kAllFaces, ns::Value(ns::Dictionary{{"enabled", ns::Value(true)}, {"source", ns::Value("face")}}),
            enabled && faceMode, apply);
    // Detected faces are offered only when they belong to the displayed frame. A result from
    // another frame falls through to the hint, even though face mode is already on.
    if (enabled && faceMode && isDisplayedTime(snapshot["time"], displayed)) {
        const std::size_t count = snapshot["boxes"].isArray() ? snapshot["boxes"].count() : 0;
        if (count > 0) {
            // The payload carries the snapshot itself, so the import uses the very boxes counted
            // in this row and not a later detection.
            addItem(*menu, QXFormat(kImportFaces, static_cast<unsigned long>(count)),
                    ns::Value(ns::Dictionary{{"importFaces", snapshot}, {"actionTime", displayed.dictionary()}}),
                    false, apply);
        } else {
            addDisabledItem(*menu, kNoFacesRow);
        }
    } else {
        addDisabledItem(*menu, kFacesFirst);
    }

    menu->addItem(ns::MenuItem::separatorItem());
    addDisabledItem(*menu, kChooseMasks);
    const std::vector<std::string> selected = selectedMaskIDs(mosaic);
    long number = 0;
    const ns::Value shared = QXSharedMasks(document);
    for (const ns::Value& mask : shared.array()) {
        // Clone stamps share the mask list but are not offered. The number grows only for listed
        // masks, so a rectangle, a stamp and an ellipse give rows 1 and 2.
        if (!mask.isDictionary() || mask.contains("stampSource") || !mask["id"].isString()) continue;
        ++number;
        std::string title;
        if (mask["label"].isString() && !mask["label"].string().empty()) {
            title = mask["label"].string();
        } else {
            const std::optional<QXMaskParameters> p = QXMaskParametersFromData(mask["parameters"]);
            const std::uint32_t kind = p ? p->kind : 0;
            title = QXFormat(kMaskTitle, number, kind < std::size(kKindNames) ? kKindNames[kind] : "");
        }
        title += mask["keys"].count() > 0 ? kTracked : kStatic;
        const std::string& id = mask["id"].string();
        // The ids can remain stored while the mosaic is off or in face mode, so a tick also needs
        // both flags.
        const bool on = enabled && maskMode && std::find(selected.begin(), selected.end(), id) != selected.end();
        addItem(*menu, std::move(title), ns::Value(ns::Dictionary{{"toggleMask", ns::Value(id)}}), on, apply);
    }
    if (number == 0) addDisabledItem(*menu, kDrawMasks);

    menu->addItem(ns::MenuItem::separatorItem());
    const ns::Value& size = setting(mosaic, "size");
    for (const int blocks : kSizes) {
        // Compared as numbers, so a stored 32.0 ticks the 32 row; a size outside the list ticks
        // none.
        addItem(*menu, kBlockSize + std::to_string(blocks), ns::Value(ns::Dictionary{{"size", ns::Value(blocks)}}),
                size.isNumber() && size.doubleValue() == double(blocks), apply);
    }
    menu->addItem(ns::MenuItem::separatorItem());
    addItem(*menu, kMosaicOff, ns::Value(ns::Dictionary{{"enabled", ns::Value(false)}}), !enabled, apply);
    return menu;
}

void QXViewerParameterBridge::State::popUpMosaicMenu(const std::weak_ptr<ns::View>& anchor, bool anchored) {
    const std::shared_ptr<ns::Menu> menu = mosaicMenu();
    if (!menu) return;
    // An anchor gone meanwhile opens the menu at the mouse, as without one.
    const std::shared_ptr<ns::View> view = anchored ? anchor.lock() : nullptr;
    // The point is in the anchor's own coordinates, at the left edge and the largest y of its
    // bounds. Without a view the other branch passes a screen position instead.
    if (view) {
        menu->popUpMenuPositioningItem(nullptr, ns::Point{0, view->bounds().maxY()}, view.get());
    } else {
        menu->popUpMenuPositioningItem(nullptr, ns::Event::mouseLocation(), nullptr);
    }
}

void QXViewerParameterBridge::State::applyMosaicMenu(const ns::Value& payload) {
    fx::APIManager* host = liveManager();
    auto* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action || !payload.isDictionary()) return;
    MosaicEdit edit;
    bool saved = false;
    {
        ActionScope scope(action, this);
        const ns::Time now = action->currentTime();
        // The document is read afresh instead of reusing the one the menu was built from, so
        // changes made while the menu was open are not overwritten.
        ns::Value document = QXMutablePlist(QXReadTools(host, now).document());
        ns::Dictionary mosaic = mosaicSettings(document);
        if (payload.contains("importFaces")) {
            edit = importFaces(document, mosaic, payload, QXHostDisplayedFrameTime(host, now));
        } else if (payload.contains("toggleMask")) {
            edit = toggleMask(document, mosaic, payload["toggleMask"]);
        } else {
            // Plain rows merge only the keys they carry: choosing 64 changes the size and leaves
            // source and enabled alone.
            for (const auto& [key, value] : payload.dictionary()) mosaic[key] = value;
        }
        if (edit.refusal.empty()) {
            mosaic.erase("maskID");
            document = ns::replacingValue(document, {"mosaic"}, ns::Value(std::move(mosaic)));
            // If the group cannot be opened nothing is written, and this is reported like a failed
            // write. Once opened, the group is closed whether or not the write succeeded.
            if (scope.beginGroup(host->api<fx::UndoAPI>(), edit.undoName)) {
                saved = QXWriteTools(host, document, now);
                scope.endGroup();
            }
            if (!saved) {
                edit.refusal = kNotSaved;
            } else if (!edit.selectMask.empty()) {
                // The selection carries the document as read back after the write, so the receiver
                // can adopt it and find a newly imported mask there.
                ns::NotificationCenter::defaultCenter().post(
                    QXToolCanvasSelection, host,
                    ns::Value(ns::Dictionary{{"node", ns::Value("shared")},
                                             {"mask", ns::Value(edit.selectMask)},
                                             {"document", QXReadTools(host, now).document()}}));
            }
        }
    }
    // Shown after the scope has closed, because the alert is modal and would otherwise hold the
    // host action open until the user dismisses it.
    if (!edit.refusal.empty()) QXViewerParameterBridge::mosaicMessage(edit.refusal);
    if (!saved) return;
    if (QXRenderer* renderer = currentRenderer()) renderer->invalidatePreview();
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, host);
    if (edit.import) requestWorkspacePage("masks");
}

void QXViewerParameterBridge::State::requestWorkspacePage(const std::string& page) {
    // Any other page name is dropped silently.
    if (page != "tools" && page != "lut" && page != "scopes" && page != "masks") return;
    if (!liveManager()) return;
    std::weak_ptr<State> weak = weak_from_this();
    // The request is posted in a later turn of the main queue, by which time the state or its
    // manager may be gone, so both are checked again there.
    ns::mainQueue().async([weak, page] {
        const std::shared_ptr<State> state = weak.lock();
        fx::APIManager* host = state ? state->liveManager() : nullptr;
        if (!host) return;
        ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, host,
                                                     ns::Value(ns::Dictionary{{"page", ns::Value(page)}}));
    });
}

void QXViewerParameterBridge::requestWorkspacePage(const std::string& page) { m_state->requestWorkspacePage(page); }

void QXViewerParameterBridge::requestMosaicMenuFromView(const std::shared_ptr<ns::View>& anchor) {
    if (!m_state->liveManager()) return;
    std::weak_ptr<State> weak = m_state;
    // Queued so that the requesting view's own handler can return before the pop-up takes over
    // event handling. Neither the state nor the view is kept alive by the wait.
    ns::mainQueue().async([weak, view = std::weak_ptr<ns::View>(anchor), anchored = anchor != nullptr] {
        if (const std::shared_ptr<State> state = weak.lock()) state->popUpMosaicMenu(view, anchored);
    });
}

std::shared_ptr<ns::Menu> QXViewerParameterBridge::mosaicMenu() { return m_state->mosaicMenu(); }

void QXViewerParameterBridge::applyMosaicMenu(const ns::MenuItem& item) {
    m_state->applyMosaicMenu(item.representedObject());
}

void QXViewerParameterBridge::mosaicMessage(const std::string& text) {
    ns::Alert alert;
    alert.setMessageText(kMenuTitle);
    alert.setInformativeText(text);
    alert.runModal();
}
