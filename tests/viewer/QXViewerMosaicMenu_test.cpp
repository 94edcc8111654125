// SPDX-License-Identifier: Apache-2.0
// The viewer bridge's local mosaic menu: the rows it lists for the host's current
// document and the renderer's face snapshot, and what each choice writes: one undo
// step per choice, and nothing at all on a refusal, which an alert explains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "renderer/QXRenderer.h"
#include "plugin/QXViewerParameterBridge.h"
#include "vision/testing/VNFakeFaceDetector.h"
#include "ViewerRailFixture.h"

namespace {

using qxtest::drain;
using ns::Time;

// The playhead stands at frame 48 of 24 per second, two seconds in. Documents are written and read
// back through the real parameter calls at that time, so the tests compare what the host holds and
// not what the bridge meant to save.
class MosaicHost : public fx::testing::QXDiagnosticManager {
public:
    // The parameters must exist before store() or document() can work. A fatal ASSERT cannot be
    // used here, because it returns from the function in a way a constructor does not allow.
    MosaicHost() { EXPECT_TRUE(QXCreateParameters(this, nullptr)); }
    Time currentTime() override { return now; }
    bool startUndoGroup(const std::string& name) override {
        // The title is recorded before the refusal, so titles lists every attempt, while a refused
        // one does not reach the base class.
        titles.push_back(name);
        if (refuseUndo) return false;
        return QXDiagnosticManager::startUndoGroup(name);
    }
    ns::Value document() { return QXReadTools(this, now).document(); }
    // A failed ASSERT leaves only this function; the calling test runs on with whatever the host
    // held before.
    void store(const ns::Value& document) { ASSERT_TRUE(QXWriteTools(this, document, now)); }

    Time now = Time::make(48, 24);
    bool refuseUndo = false;
    std::vector<std::string> titles;
};

// The whole "mosaic" value is replaced, not merged: a key left out of the dictionary is missing
// from the result, which is how a test builds older or partial forms.
ns::Value withMosaic(const ns::Value& document, ns::Dictionary mosaic) {
    return ns::replacingValue(document, {"mosaic"}, ns::Value(std::move(mosaic)));
}

// The document with `count` shared masks added, each of the kind.
ns::Value withSharedMasks(ns::Value document, std::size_t count, std::uint32_t kind = QXMaskKindEllipse) {
    // The document is a by-value parameter that grows in place, so the caller's copy keeps its
    // masks and the result has to be used. A nil result means the mask was not added.
    for (std::size_t i = 0; i < count; ++i) EXPECT_FALSE(QXAddSharedMask(document, kind).isNil());
    return document;
}

// Each box is centre x, centre y, width and height as fractions of the picture. The centres step
// by a quarter: faces 0, 1 and 2 sit at x 0.25, 0.5 and 0.75, which the label checks rely on.
ns::Value faceSnapshot(std::size_t faces, const Time& time) {
    ns::Array boxes;
    for (std::size_t i = 0; i < faces; ++i)
        boxes.push_back(ns::Value(ns::Array{0.25 + 0.25 * double(i), 0.4, 0.2, 0.3}));
    return ns::Value(ns::Dictionary{{"boxes", ns::Value(std::move(boxes))}, {"time", time.dictionary()}});
}

// The title matches no row of the real menu, so whatever applyMosaicMenu does with this item is
// decided by its represented object.
ns::MenuItem itemWith(ns::Value payload) {
    ns::MenuItem item("choice");
    item.setRepresentedObject(std::move(payload));
    return item;
}

struct Row {
    std::string title;
    bool enabled;
    bool on;
};

std::vector<Row> rows(const ns::Menu& menu) {
    std::vector<Row> list;
    for (const auto& item : menu.items()) {
        // Separators get the fixed title "---", which lets one positional list describe the whole
        // menu.
        list.push_back({item->isSeparatorItem() ? "---" : item->title(), item->isEnabled(),
                        item->state() == ns::ControlStateValueOn});
    }
    return list;
}

// The bridge takes the host's address, so m_host is declared before it and is destroyed after it.
class QXViewerMosaicMenu : public ::testing::Test {
protected:
    // Work still queued for the main queue runs here, while the host and the bridge exist; the
    // members are destroyed only after TearDown.
    void TearDown() override { drain(); }

    // Each call checks the heading of every alert shown so far and returns the explanations in the
    // order they appeared.
    std::vector<std::string> alerts() const {
        std::vector<std::string> texts;
        for (const ns::AlertRecord& alert : m_alerts.alerts()) {
            EXPECT_EQ(alert.messageText, "局部马赛克");
            texts.push_back(alert.informativeText);
        }
        return texts;
    }

    MosaicHost m_host;
    QXViewerParameterBridge m_bridge{&m_host};
    ns::testing::ScriptedAlertPresenter m_alerts;
};

// Rows are compared by position, so their order is part of the contract: 15 rows, of which three
// are separators and six are block sizes.
TEST_F(QXViewerMosaicMenu, MenuListsFaceRowMasksSizesAndOffInOrder) {
    // Mask mode with the labelled mask selected and size 64; the second mask is
    // tracked, the third is a clone stamp and never listed.
    ns::Value document = withSharedMasks(QXInitialToolDocument(), 2, QXMaskKindRectangle);
    // The id is taken before the edits below. They change the label and the keys but not the id,
    // so it still names the first mask when the selection is stored.
    const std::string first = QXSharedMasks(document)[0]["id"].string();
    document = ns::replacingValue(document, {"sharedMasks", std::size_t{0}, "label"}, ns::Value("左边的人"));
    // A single key is enough for the row to read 已跟踪; the first mask has no keys added and reads
    // 静态.
    document = ns::replacingValue(
        document, {"sharedMasks", std::size_t{1}, "keys"},
        ns::Value(ns::Array{QXMaskKey(Time::zero(), QXMaskAtTime(QXSharedMasks(document)[1], Time::zero()), true, 1)}));
    ns::Value stamp = QXNewMask(QXMaskKindEllipse);
    stamp = ns::replacingValue(stamp, {"stampSource"}, ns::Value(ns::Array{0.2, 0.2, 0.1, 0.1}));
    document = ns::replacingValue(document, {"sharedMasks", std::size_t{2}}, stamp);
    document = withMosaic(document, {{"enabled", ns::Value(true)},
                                     {"size", ns::Value(64)},
                                     {"source", ns::Value("mask")},
                                     {"maskIDs", ns::Value(ns::Array{ns::Value(first)})}});
    m_host.store(document);

    const std::shared_ptr<ns::Menu> menu = m_bridge.mosaicMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "局部马赛克");
    // A label replaces the generated name. Without one the row is named by its position, counted
    // from one, and its shape: the second rectangle becomes 蒙版 2 · 矩形. The check marks come from
    // maskIDs and from size 64, and the off row is unmarked because the mosaic is enabled.
    const std::vector<Row> expected = {
        {"全部人脸 · 快速逐帧识别", true, false},
        {"先开启全部人脸，暂停后再次打开以指定人脸", false, false},
        {"---", true, false},
        {"勾选要遮挡的蒙版（可多选）；在控制面板逐个跟踪", false, false},
        {"左边的人 · 静态", true, true},
        {"蒙版 2 · 矩形 · 已跟踪", true, false},
        {"---", true, false},
        {"方块大小：8", true, false},
        {"方块大小：16", true, false},
        {"方块大小：32", true, false},
        {"方块大小：64", true, true},
        {"方块大小：96", true, false},
        {"方块大小：128", true, false},
        {"---", true, false},
        {"关闭局部马赛克", true, false},
    };
    const std::vector<Row> actual = rows(*menu);
    // This has to be fatal: the loop below indexes both lists with the same counter.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].title, expected[i].title) << i;
        // The enabled state of a separator has no meaning for the user, so it is left out of the
        // comparison.
        if (expected[i].title != "---") {
            EXPECT_EQ(actual[i].enabled, expected[i].enabled) << i;
        }
        EXPECT_EQ(actual[i].on, expected[i].on) << i;
    }
    // The payload names the mask by id and not by row or position, which is the form
    // applyMosaicMenu receives when the row is chosen.
    EXPECT_EQ(menu->itemAtIndex(4)->representedObject(),
              ns::Value(ns::Dictionary{{"toggleMask", ns::Value(first)}}));
}

TEST_F(QXViewerMosaicMenu, WithoutMosaicTheFaceRowAsksForFacesAndOffIsMarked) {
    // No "mosaic" at all: the default {off, 32, face}.
    const std::shared_ptr<ns::Menu> menu = m_bridge.mosaicMenu();
    ASSERT_TRUE(menu);
    const std::vector<Row> list = rows(*menu);
    // One placeholder row stands where the previous test had two mask rows, hence 15 - 2 + 1 = 14.
    // The sizes then start at index 6, which puts 32 at index 8 and the off row at 13.
    ASSERT_EQ(list.size(), 14u);
    EXPECT_FALSE(list[0].on);
    EXPECT_EQ(list[1].title, "先开启全部人脸，暂停后再次打开以指定人脸");
    EXPECT_FALSE(list[1].enabled);
    EXPECT_EQ(list[4].title, "也可用矩形、椭圆或钢笔绘制蒙版");
    EXPECT_FALSE(list[4].enabled);
    EXPECT_TRUE(list[8].on);  // 方块大小：32
    EXPECT_EQ(list[13].title, "关闭局部马赛克");
    EXPECT_TRUE(list[13].on);

    // An invalidated bridge gives a null menu, not an empty one, so a caller has to test the
    // pointer before using it.
    m_bridge.invalidate();
    EXPECT_FALSE(m_bridge.mosaicMenu());
}

// This test takes the real path: the fake detector feeds the renderer, mosaicFaces() stores a
// snapshot with its time, and the menu reads that snapshot and compares its time with the host's
// playhead.
TEST_F(QXViewerMosaicMenu, FaceRowFollowsTheRenderersSnapshotOfTheDisplayedFrame) {
    auto detector = std::make_shared<vn::testing::FakeFaceDetector>();
    // The scope is opened before the renderer is created and so also outlives it; the renderer
    // sees the fake detector for its whole life.
    vn::testing::ScopedFaceDetector scope(detector);
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    QXRenderer renderer;
    renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
    qx::Error error;
    const QXDeviceEntryRef entry = renderer.device(0, &error);
    ASSERT_TRUE(entry) << error.localizedDescription;
    const std::shared_ptr<mtl::Device> device = entry->device;
    const auto tile = fx::testing::QXDiagnosticTile::create(device, 64, 48);
    ASSERT_TRUE(tile);
    m_bridge.setRenderer(&renderer);
    m_host.store(withMosaic(QXInitialToolDocument(),
                            {{"enabled", ns::Value(true)}, {"size", ns::Value(32)}, {"source", ns::Value("face")}}));
    // Analyses the frame under the given time, then builds a new menu and returns a copy of its
    // face row. A copy is needed because the menu is released when the lambda returns.
    auto faceRow = [&](const Time& analysed, const fx::ImageTile& frame) {
        qx::Error failure;
        EXPECT_TRUE(renderer.mosaicFaces(frame, analysed.dictionary(), &failure)) << failure.localizedDescription;
        const std::shared_ptr<ns::Menu> menu = m_bridge.mosaicMenu();
        EXPECT_TRUE(menu && menu->itemAtIndex(0)->state() == ns::ControlStateValueOn);
        return menu ? *menu->itemAtIndex(1) : ns::MenuItem();
    };

    // The two observations lie side by side, so they count as two people and the row offers two
    // masks.
    vn::FaceObservation a, b;
    a.boundingBox = {0.1, 0.3, 0.2, 0.3};
    b.boundingBox = {0.6, 0.3, 0.2, 0.3};
    a.confidence = b.confidence = 0.9f;
    detector->setObservations({a, b});
    const ns::MenuItem two = faceRow(m_host.now, *tile);
    EXPECT_EQ(two.title(), "将本帧 2 张人脸转为可选跟踪蒙版");
    EXPECT_TRUE(two.isEnabled());
    // The payload carries the complete snapshot together with the time the menu was opened.
    // applyMosaicMenu can then notice that either one no longer fits the playhead.
    EXPECT_EQ(two.representedObject()["importFaces"], renderer.mosaicFaceSnapshot());
    EXPECT_EQ(two.representedObject()["actionTime"], m_host.now.dictionary());

    // Analysed at another frame than the one displayed.
    const ns::MenuItem stale = faceRow(Time::make(47, 24), *tile);
    // Frame 47 was analysed while the host shows 48, so the two faces found there are not offered
    // and the row falls back to the hint shown before any analysis.
    EXPECT_EQ(stale.title(), "先开启全部人脸，暂停后再次打开以指定人脸");
    EXPECT_FALSE(stale.isEnabled());

    // Another picture, in which the detector finds nobody.
    detector->setObservations({});
    const auto empty = fx::testing::QXDiagnosticTile::create(device, 48, 48);
    ASSERT_TRUE(empty);
    // The snapshot is current but empty, which gives a different text from a missing or stale one:
    // here the user learns that the search ran and found nobody.
    const ns::MenuItem none = faceRow(m_host.now, *empty);
    EXPECT_EQ(none.title(), "本帧未识别到人脸");
    EXPECT_FALSE(none.isEnabled());
}

TEST_F(QXViewerMosaicMenu, ImportingFacesAddsLabelledMasksInOneUndoStep) {
    QXRenderer renderer;
    // The renderer is needed as the sender of the preview notification; no device is asked of it.
    m_bridge.setRenderer(&renderer);
    // One mask exists beforehand, so the test can tell appended masks from replaced ones and see
    // that the old mask is not selected.
    m_host.store(withSharedMasks(QXInitialToolDocument(), 1));
    std::vector<ns::Value> selections, pages;
    int modelChanges = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Every observer is tied to a sender, so notifications from other hosts do not count. The
    // observers are declared after the variables they capture and are removed before those go
    // away.
    ns::ScopedObserver selection(center, center.addObserver(QXToolCanvasSelection, &m_host, [&](const ns::Notification& n) {
                                     selections.push_back(n.userInfo);
                                 }));
    ns::ScopedObserver page(center, center.addObserver(QXColorWorkspaceRequested, &m_host, [&](const ns::Notification& n) {
                                pages.push_back(n.userInfo);
                            }));
    ns::ScopedObserver model(center,
                             center.addObserver(QXModelChanged, &m_host, [&](const ns::Notification&) { ++modelChanges; }));
    int previews = 0;
    ns::ScopedObserver preview(center,
                               center.addObserver(QXPreviewDidChange, &renderer, [&](const ns::Notification&) { ++previews; }));

    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{
        {"importFaces", faceSnapshot(2, m_host.now)}, {"actionTime", m_host.now.dictionary()}})));
    drain();

    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(m_host.titles, std::vector<std::string>{"创建可选人脸马赛克蒙版"});
    EXPECT_EQ(m_host.undoStarts, 1);
    EXPECT_EQ(m_host.undoEnds, 1);
    const ns::Value document = m_host.document();
    const ns::Value shared = QXSharedMasks(document);
    // One mask from before plus two imported ones. The selection below holds just the new ids, in
    // face order.
    ASSERT_EQ(shared.count(), 3u);
    const ns::Value& mosaic = document["mosaic"];
    ASSERT_EQ(mosaic["maskIDs"], ns::Value(ns::Array{shared[1]["id"], shared[2]["id"]}));
    EXPECT_EQ(mosaic["source"], ns::Value("mask"));
    EXPECT_TRUE(mosaic["enabled"].boolValue());
    EXPECT_EQ(shared[1]["label"], ns::Value("人脸 1 · 横向 25%"));
    EXPECT_EQ(shared[2]["label"], ns::Value("人脸 2 · 横向 50%"));
    // The second box {0.5, 0.4, 0.2, 0.3} arrives unchanged as centre and size, with a hard edge.
    const QXMaskParameters p = *QXMaskParametersFromData(shared[2]["parameters"]);
    EXPECT_EQ(p.kind, QXMaskKindRectangle);
    EXPECT_EQ(p.centerX, 0.5f);
    EXPECT_EQ(p.centerY, 0.4f);
    EXPECT_EQ(p.width, 0.2f);
    EXPECT_EQ(p.height, 0.3f);
    EXPECT_EQ(p.feather, 0.0f);
    // Two masks were created but the canvas can select one, so a single notification names the
    // first new mask and carries the document as it was saved.
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0]["node"], ns::Value("shared"));
    EXPECT_EQ(selections[0]["mask"], shared[1]["id"]);
    EXPECT_EQ(selections[0]["document"], document);
    EXPECT_EQ(modelChanges, 1);
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(pages, std::vector<ns::Value>{ns::Value(ns::Dictionary{{"page", ns::Value("masks")}})});
}

TEST_F(QXViewerMosaicMenu, RefusalsChangeNothingAndSayWhy) {
    struct Case {
        const char* name;
        std::size_t masks;  // shared masks before
        ns::Value payload;
        bool refuseUndo;
        const char* message;
    };
    // One frame of 24 per second before the playhead, the smallest step that must count as a
    // change.
    const Time now = m_host.now, earlier = Time::make(47, 24);
    auto import = [](const ns::Value& snapshot, const Time& action) {
        return ns::Value(ns::Dictionary{{"importFaces", snapshot}, {"actionTime", action.dictionary()}});
    };
    // The first case would make 62 + 3 = 65 masks and is refused as a whole, without adding the
    // faces that still fit. The two time cases move the snapshot and the menu time separately,
    // since either alone must refuse. Size 1000 gets as far as the save and fails there, so it
    // shares its message with the refused undo group.
    const Case cases[] = {
        {"three faces over 62 masks", 62, import(faceSnapshot(3, now), now), false,
         "共享蒙版数量不足，请删除不需要的蒙版后重试。"},
        {"snapshot of another frame", 0, import(faceSnapshot(2, earlier), now), false,
         "播放头或识别画面已变化，请暂停画面后重新打开菜单。"},
        {"menu opened at another frame", 0, import(faceSnapshot(2, now), earlier), false,
         "播放头或识别画面已变化，请暂停画面后重新打开菜单。"},
        {"no faces", 0, import(faceSnapshot(0, now), now), false, "本帧未识别到人脸，可用矩形或钢笔手动画出区域。"},
        {"malformed box", 0,
         import(ns::replacingValue(faceSnapshot(1, now), {"boxes", std::size_t{0}}, ns::Value(ns::Array{0.5, 0.5})), now), false,
         "未能创建人脸蒙版，原设置已保留。"},
        {"deleted mask", 1, ns::Value(ns::Dictionary{{"toggleMask", ns::Value("0E1F2A3B-0000-4000-8000-000000000000")}}),
         false, "这个蒙版已被删除，请重新选择。"},
        {"host refuses the undo group", 0, ns::Value(ns::Dictionary{{"size", ns::Value(16)}}), true,
         "宿主未保存本次马赛克设置，请重试。"},
        {"document the host cannot store", 0, ns::Value(ns::Dictionary{{"size", ns::Value(1000)}}), false,
         "宿主未保存本次马赛克设置，请重试。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ns::Value before = withSharedMasks(QXInitialToolDocument(), c.masks);
        m_host.store(before);
        m_host.refuseUndo = c.refuseUndo;
        // Alerts pile up over the cases, so each one is measured against the count before it:
        // exactly one more must appear.
        const std::size_t shown = m_alerts.alerts().size();
        m_bridge.applyMosaicMenu(itemWith(c.payload));
        EXPECT_EQ(m_host.document(), before);
        ASSERT_EQ(m_alerts.alerts().size(), shown + 1);
        EXPECT_EQ(alerts().back(), c.message);
    }
    // A case that fails after its undo group was opened must still close that group.
    EXPECT_EQ(m_host.undoStarts, m_host.undoEnds);
}

TEST_F(QXViewerMosaicMenu, TogglingAndSizesKeepTheOtherSettings) {
    ns::Value document = withSharedMasks(QXInitialToolDocument(), 2);
    const ns::Value a = QXSharedMasks(document)[0]["id"], b = QXSharedMasks(document)[1]["id"];
    // The single-id form, left by an older writer, is read and then dropped.
    m_host.store(withMosaic(document, {{"enabled", ns::Value(true)},
                                       {"size", ns::Value(32)},
                                       {"source", ns::Value("mask")},
                                       {"maskID", a}}));
    // Reads the document from the host again on each call, so every check sees what was stored by
    // the choice just before it.
    auto mosaic = [&] { return m_host.document()["mosaic"]; };

    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"toggleMask", b}})));
    EXPECT_EQ(mosaic()["maskIDs"], ns::Value(ns::Array{a, b}));
    EXPECT_FALSE(mosaic().contains("maskID"));

    // The payload holds nothing but the size; enabled, source and maskIDs have to come from the
    // stored document.
    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"size", ns::Value(64)}})));
    EXPECT_EQ(mosaic()["size"].doubleValue(), 64);
    EXPECT_TRUE(mosaic()["enabled"].boolValue());
    EXPECT_EQ(mosaic()["source"], ns::Value("mask"));
    EXPECT_EQ(mosaic()["maskIDs"].count(), 2u);

    // The only selected mask toggled off: mask mode stays, with nothing to hide.
    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"toggleMask", a}})));
    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"toggleMask", b}})));
    // An empty selection switches the mosaic off but does not fall back to face mode, which would
    // cover people the user did not choose.
    EXPECT_EQ(mosaic()["source"], ns::Value("mask"));
    EXPECT_EQ(mosaic()["maskIDs"], ns::Value(ns::Array{}));
    EXPECT_FALSE(mosaic()["enabled"].boolValue());

    // From face mode a toggle starts a new selection of that mask only.
    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"enabled", ns::Value(true)}, {"source", ns::Value("face")}})));
    m_bridge.applyMosaicMenu(itemWith(ns::Value(ns::Dictionary{{"toggleMask", b}})));
    EXPECT_EQ(mosaic()["maskIDs"], ns::Value(ns::Array{b}));
    EXPECT_TRUE(mosaic()["enabled"].boolValue());

    EXPECT_TRUE(alerts().empty());
    // Six choices were applied above, and each of them made its own undo step under the same
    // title.
    EXPECT_EQ(m_host.titles, std::vector<std::string>(6, "局部马赛克"));
    EXPECT_EQ(m_host.undoEnds, 6);
}

TEST_F(QXViewerMosaicMenu, OpensUnderTheAnchorOrAtTheMouseAndAppliesTheChoice) {
    ns::testing::ScriptedMenuPresenter presenter;
    auto anchor = std::make_shared<ns::View>(ns::Rect{{10, 20}, {120, 30}});
    // The choice is scripted before the request, because the menu opens and is answered while
    // drain() runs.
    presenter.chooseTitle("方块大小：96");
    QXPostMosaicMenuRequest(&m_host, anchor);
    drain();
    presenter.chooseTitle("关闭局部马赛克");
    m_bridge.requestMosaicMenu();
    drain();

    ASSERT_EQ(presenter.presentations().size(), 2u);
    EXPECT_EQ(presenter.presentations()[0].view, anchor.get());
    // The point is in the view's own coordinates: x 0 and y equal to the height of 30. The view's
    // origin (10, 20) plays no part.
    EXPECT_EQ(presenter.presentations()[0].location, (ns::Point{0, 30}));
    // No view is passed when no anchor was given; this is the case placed at the mouse.
    EXPECT_EQ(presenter.presentations()[1].view, nullptr);
    EXPECT_EQ(presenter.presentations()[1].titles.front(), "全部人脸 · 快速逐帧识别");
    // Switching the mosaic off keeps the size chosen before it, so it is still 96 when the user
    // turns it on again.
    EXPECT_EQ(m_host.document()["mosaic"]["size"].doubleValue(), 96);
    EXPECT_FALSE(m_host.document()["mosaic"]["enabled"].boolValue());
    EXPECT_EQ(m_host.undoStarts, 2);

    // A request for another effect's host, or after invalidation, opens nothing.
    MosaicHost other;
    QXPostMosaicMenuRequest(&other, anchor);
    // From here on all three ways of asking are tried: the foreign host's notification is already
    // posted, then the direct call and the bridge's own notification follow.
    m_bridge.invalidate();
    m_bridge.requestMosaicMenuFromView(anchor);
    QXPostMosaicMenuRequest(&m_host, anchor);
    drain();
    EXPECT_EQ(presenter.presentations().size(), 2u);
}

}  // namespace
