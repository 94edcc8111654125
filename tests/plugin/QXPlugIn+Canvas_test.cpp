// SPDX-License-Identifier: Apache-2.0
// The tool host's canvas on the fake parameter host and the canvas probe, without
// any drawing: canvas sessions, the selection and the canvas mask state, drafts
// edited by events (moves, resizes, drag-out shapes, pen paths, stamp sources) and
// committed on the main queue in one host action and one undo group, the refusals
// (playhead moved at the event or before the queued commit, a mask edited
// elsewhere, bad points, a mask the validators refuse), clone stamps and the
// horizon level. Every write is counted with the action depth and undo group it
// falls in.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "plugin/QXPlugIn.h"

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXToolCanvasProbe;

// The edit time that send(), click(), key() and the reads of stored masks use unless a test names
// another.
const ns::Time kZero = ns::Time::zero();
// One twenty-fourth of a second, a time that differs from kZero, so an event or a playhead at it
// counts as moved.
const ns::Time kNextFrame = ns::Time::make(1, 24);

// The parameter host, counting writes of the tool document and of parameter 9003,
// the host action depth and undo group of each, and the undo groups' titles.
class CountingHost : public QXDiagnosticManager {
public:
    // The depth goes up before the base class opens the action and down before it closes it, so
    // code that runs inside the base's endAction already sees the action as closed.
    void startAction(const void* initiator) override {
        ++actionDepth;
        QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        --actionDepth;
        QXDiagnosticManager::endAction(initiator);
    }
    // The title is kept before the base class answers, so a group the base refuses would still
    // show up in undoTitles.
    bool startUndoGroup(const std::string& name) override {
        undoTitles.push_back(name);
        return QXDiagnosticManager::startUndoGroup(name);
    }
    // A write of the tool document is counted before it can be rejected, so documentWrites counts
    // attempts. A rejected one returns false without reaching the base class, and the stored
    // document stays as it was.
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID id, const ns::Time& time) override {
        if (id == QXToolsParameterID) {
            ++documentWrites;
            // Adds one when no host action is open at the moment of the write; the next line does
            // the same for the undo group. Both must stay at zero for a proper commit.
            writesOutsideAction += actionDepth > 0 ? 0 : 1;
            writesOutsideUndo += undoActive ? 0 : 1;
            if (rejectToolsWrites) return false;
        }
        return QXDiagnosticManager::setCustomParameterValue(value, id, time);
    }
    // The session id travels as a string parameter, apart from the tool document, and so has its
    // own counter.
    bool setStringParameterValue(const std::string& value, fx::ParameterID id) override {
        if (id == QXCanvasSessionParameterID) ++sessionWrites;
        return QXDiagnosticManager::setStringParameterValue(value, id);
    }
    int actionDepth = 0;
    int documentWrites = 0;
    int writesOutsideAction = 0;
    int writesOutsideUndo = 0;
    int sessionWrites = 0;
    bool rejectToolsWrites = false;
    std::vector<std::string> undoTitles;
};

// Runs the main run loop for a fixed span, 50 ms by default. Canvas commits are queued there, so a
// check made before pump() sees the state before the write and a check after it sees the result.
void pump(double seconds = 0.05) { ns::RunLoop::main().runUntil(ns::uptime() + seconds); }

// Only the "parameters" entry is replaced. The id and the other entries stay, so the result is a
// changed version of the same mask and not a new one.
ns::Value withParameters(ns::Value mask, const std::function<void(QXMaskParameters&)>& edit) {
    QXMaskParameters p = QXMaskAtTime(mask, ns::Time::invalid());
    edit(p);
    ns::Dictionary m = mask.mutableDictionary();
    m["parameters"] = QXMaskParametersData(p);
    return ns::Value(std::move(m));
}

ns::Value boxMask(std::uint32_t kind, double cx, double cy, double w, double h) {
    return withParameters(QXNewMask(kind), [&](QXMaskParameters& p) {
        p.centerX = float(cx);
        p.centerY = float(cy);
        p.width = float(w);
        p.height = float(h);
        p.angle = 0;
    });
}

// Replaces the whole "baseMasks" entry of a fresh document, so "hsl" is the one base tool with
// masks. The tests reach this list under the node name "base:hsl".
ns::Value documentWithHSL(const std::vector<ns::Value>& masks) {
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    d["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array(masks.begin(), masks.end()))}});
    return ns::Value(std::move(d));
}

// A node is 24 bytes, six floats: the anchor's x and y, then two handle points. The division drops
// an incomplete node at the end, and anything that is not data gives an empty list. The bytes are
// copied rather than cast, so their alignment does not matter.
std::vector<std::array<float, 6>> nodesOf(const ns::Value& data) {
    std::vector<std::array<float, 6>> nodes(data.isData() ? data.count() / 24 : 0);
    if (!nodes.empty()) std::memcpy(nodes.data(), data.bytes().data(), nodes.size() * 24);
    return nodes;
}

// Keys the document lacks stay out of the result, so a document without a level gives an empty
// dictionary. That is the form saveCanvasLevel() takes for the state it replaces.
ns::Value levelStateOf(const ns::Value& document) {
    ns::Dictionary state;
    for (const char* key : {"levelRotation", "levelReference", "levelMeasureOnly"})
        if (document.contains(key)) state[key] = document[key];
    return ns::Value(std::move(state));
}

// Fixture that feeds canvas events to one effect and watches what reaches the host. Events change
// a draft inside the effect, the commit waits on the main queue, and pump() lets it through to the
// counting host. What the canvas shows is read with toolCanvasMaskAtTime(), what the project holds
// with stored(); many tests compare the two before and after a pump.
class ToolCanvas : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        ASSERT_TRUE(QXCreateParameters(&host, nullptr));
        rect = boxMask(QXMaskKindRectangle, 0.5, 0.5, 0.4, 0.3);
        // The document is in the host before the effect exists. The canvas works on a copy of its
        // own, which adoptToolCanvasDocument() hands over below.
        store(documentWithHSL({rect}));
        effect = std::make_unique<QXPlugIn>(&probe);
        effect->scheduleToolCanvasRegistration();
        // Registration is only scheduled by the call above; the session id exists once the main
        // queue has run.
        pump();
        effect->adoptToolCanvasDocument(stored());
        // Listens for status notes sent for this probe only, so a second effect in a test does not
        // mix its messages in. The last argument is the key by which TearDown() removes the
        // observer.
        observer = ns::NotificationCenter::defaultCenter().addObserver(
            QXToolTrackingStatus, &probe,
            [this](const ns::Notification& note) {
                if (note.userInfo["message"].isString()) messages.push_back(note.userInfo["message"].string());
            },
            this);
        // Storing the first document and registering leave counts behind; the tests start from
        // zero.
        resetCounts();
    }
    void TearDown() override {
        // The observer's closure holds this, so it goes first. The short pump then lets queued
        // work run while the effect is still alive, and only after that is the effect destroyed.
        ns::NotificationCenter::defaultCenter().removeObserver(this);
        pump(0.02);
        effect.reset();
    }

    // A failed assertion here returns from store() alone and the calling test runs on, though it
    // is marked as failed.
    void store(const ns::Value& document) { ASSERT_TRUE(QXWriteTools(&host, document, kZero)); }
    ns::Value stored() { return QXReadTools(&host, kZero).document(); }
    // Reads the mask from the host's document and not from the draft, so it changes only after a
    // commit. The index counts within the "base:hsl" list.
    ns::Value hslMask(std::size_t i = 0) { return QXMasksForTool(stored(), "base:hsl")[i]; }
    QXMaskParameters hslParameters(std::size_t i = 0) { return QXMaskAtTime(hslMask(i), kZero); }
    // Must follow any store() a test makes itself, as that write would otherwise be counted as the
    // canvas's. The session count, the action depth and the reject switch are left alone.
    void resetCounts() {
        host.documentWrites = host.writesOutsideAction = host.writesOutsideUndo = 0;
        host.undoStarts = host.undoEnds = 0;
        host.undoTitles.clear();
        messages.clear();
    }
    // Sends the host's present document along with the selection, so a select() after store() also
    // brings the canvas up to date. The canvas handles the note during the post; state can be
    // checked without a pump.
    void select(const std::string& node, const std::string& mask, ns::Dictionary extra = {}) {
        extra["node"] = node;
        extra["mask"] = mask;
        extra["document"] = stored();
        ns::NotificationCenter::defaultCenter().post(QXToolCanvasSelection, &probe, ns::Value(std::move(extra)));
    }
    // The part says what was hit. In these tests 1 is the body of a mask or a free point for the
    // pen, 3 a corner handle, 6 the rotation handle, 7 a stamp's source, 1000 the first anchor of
    // a path, 1003 the anchor of node 1, and 10001 upwards the control buttons.
    void send(std::int64_t event, double x, double y, std::int64_t part = 1, std::uint16_t key = 0,
              ns::Time time = kZero) {
        effect->toolCanvasEvent(event, ns::Point{x, y}, part, 0, key, time);
    }
    // The mouse up repeats the last dragged point. The commit is still queued on return, so a
    // pump() must follow before the stored document is read.
    void drag(double x0, double y0, double x1, double y1, std::int64_t part = 1) {
        send(QXCanvasMouseDown, x0, y0, part);
        send(QXCanvasMouseDragged, x1, y1, part);
        send(QXCanvasMouseUp, x1, y1, part);
    }
    // A press and release at one point with no drag between them: a new node for the pen, an empty
    // box for a drag-out shape.
    void click(double x, double y, std::int64_t part = 1, ns::Time time = kZero) {
        send(QXCanvasMouseDown, x, y, part, 0, time);
        send(QXCanvasMouseUp, x, y, part, 0, time);
    }
    // Codes used are 13 for Return, 27 for Esc and 127 for Delete. The event is placed at 0, 0, so
    // tests where the pointer's place should agree with a node call send() themselves.
    void key(std::uint16_t code, ns::Time time = kZero) { send(QXCanvasKeyDown, 0, 0, 1, code, time); }
    bool lastMessageIs(const std::string& text) const { return !messages.empty() && messages.back() == text; }
    // One commit: one write inside one host action and one undo group of that title.
    void expectOneCommit(const std::string& title) {
        // The counts run from the last resetCounts(), so a test with several commits must reset
        // between them or check the totals itself.
        EXPECT_EQ(host.documentWrites, 1);
        EXPECT_EQ(host.writesOutsideAction, 0);
        EXPECT_EQ(host.writesOutsideUndo, 0);
        EXPECT_EQ(host.undoStarts, 1);
        EXPECT_EQ(host.undoEnds, 1);
        EXPECT_EQ(host.undoTitles, std::vector<std::string>{title});
    }
    void expectNothingWritten(const ns::Value& before) {
        // Comparing documents alone would miss a write that puts back an equal document or one the
        // host rejected; the counters below catch both.
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(host.documentWrites, 0);
        EXPECT_EQ(host.undoStarts, 0);
    }

    // Declared before the probe and the effect because each of those holds a pointer to the one
    // before it, and members are destroyed in reverse order.
    CountingHost host;
    QXToolCanvasProbe probe{&host};
    std::unique_ptr<QXPlugIn> effect;
    ns::Value rect;
    ns::ObserverToken observer{};
    std::vector<std::string> messages;
};

// ---- Sessions and selection -------------------------------------------------------------

TEST_F(ToolCanvas, SessionsAreRegisteredOncePerEffectAndLeaveTheMapWithTheirEffect) {
    const std::string first = effect->canvasSessionID();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size(), 36u);
    for (int i = 0; i < 10; ++i) effect->scheduleToolCanvasRegistration();
    pump();
    // The ten calls here and the one in SetUp() add up to one write, since resetCounts() does not
    // clear this count.
    EXPECT_EQ(host.sessionWrites, 1);
    EXPECT_EQ(effect->canvasSessionID(), first);

    // A second effect with a host and probe of its own; only the lookup by session id is shared
    // between the two.
    CountingHost otherHost;
    ASSERT_TRUE(QXCreateParameters(&otherHost, nullptr));
    QXToolCanvasProbe otherProbe{&otherHost};
    auto other = std::make_unique<QXPlugIn>(&otherProbe);
    other->scheduleToolCanvasRegistration();
    pump();
    const std::string second = other->canvasSessionID();
    EXPECT_NE(second, first);
    EXPECT_EQ(otherHost.sessionWrites, 1);
    EXPECT_EQ(otherHost.custom[QXCanvasSessionParameterID], ns::Value(second));
    EXPECT_EQ(QXPlugIn::effectForCanvasSession(second), other.get());
    // Destroying the effect must take its entry out of the lookup, or the id would lead to a
    // dangling pointer. The first effect's entry has to survive that.
    other.reset();
    EXPECT_EQ(QXPlugIn::effectForCanvasSession(second), nullptr);
    EXPECT_EQ(QXPlugIn::effectForCanvasSession(first), effect.get());
}

TEST_F(ToolCanvas, SelectionSetsModesByMaskKindAndTheStateShowsTheSelectedMask) {
    const ns::Value pen = QXNewMask(QXMaskKindPen);
    store(documentWithHSL({rect, pen}));
    const std::string rectID = rect["id"].string(), penID = pen["id"].string();

    // Both modes are asked for at once, here and for the pen below. The mask's kind decides which
    // one holds: the rectangle takes the drag-out shape, the pen takes drawing.
    select("base:hsl", rectID, {{"draw", true}, {"drawShape", true}});
    ns::Value state = effect->toolCanvasMaskAtTime(kZero);
    ASSERT_TRUE(state.isDictionary());
    EXPECT_EQ(state["id"], ns::Value(rectID));
    EXPECT_EQ(state["parameters"], rect["parameters"]);
    EXPECT_TRUE(state["drawShape"].boolValue());
    EXPECT_FALSE(state["drawing"].boolValue());  // shape mode turns pen mode off
    EXPECT_FALSE(state["shapeStarted"].boolValue());
    // Fixes the number of entries in the state, so an entry added or dropped shows up here.
    EXPECT_EQ(state.count(), 10u);

    select("base:hsl", penID, {{"draw", true}, {"drawShape", true}});
    state = effect->toolCanvasMaskAtTime(kZero);
    EXPECT_FALSE(state["drawShape"].boolValue());  // no drag-out shape for a pen
    EXPECT_TRUE(state["drawing"].boolValue());
    EXPECT_EQ(state["nodes"].count(), 0u);

    select("base:hsl", rectID, {{"hidden", true}});
    EXPECT_FALSE(effect->toolCanvasVisible());
    EXPECT_TRUE(effect->toolCanvasMaskAtTime(kZero).isNil());

    // Node or mask missing: ignored.
    ns::NotificationCenter::defaultCenter().post(QXToolCanvasSelection, &probe,
                                                 ns::Value(ns::Dictionary{{"mask", penID}}));
    // The note named the pen but no node, so the earlier selection of the rectangle has to stand.
    EXPECT_EQ(effect->toolCanvasSelection().second, rectID);

    // A shared mask is selected under "shared" whatever node names it.
    ns::Value document = stored();
    // Adds the mask to the local document in place and returns it. Nothing reaches the host until
    // store() below.
    const ns::Value shared = QXAddSharedMask(document, QXMaskKindEllipse);
    ASSERT_TRUE(QXSetSharedMaskAssigned(document, shared["id"].string(), "base:hsl", true));
    store(document);
    select("base:hsl", shared["id"].string());
    EXPECT_EQ(effect->toolCanvasSelection(), std::make_pair(std::string("shared"), shared["id"].string()));
    EXPECT_TRUE(effect->toolCanvasVisible());
    pump();
    EXPECT_TRUE(lastMessageIs("已选中本层蒙版"));
}

// ---- Drags of an existing mask ------------------------------------------------------------

TEST_F(ToolCanvas, MoveResizeAndRotateEditTheDraftAndCommitOnceOnTheMainQueue) {
    select("base:hsl", rect["id"].string());
    const ns::Value before = stored();
    // The press lands on the centre of the box, and the pointer then moves by 0.05 on both axes,
    // which takes the centre from 0.5 to 0.55.
    send(QXCanvasMouseDown, 0.5, 0.5, 1);
    send(QXCanvasMouseDragged, 0.55, 0.55, 1);
    // The draft is shown at its edit time whatever time is asked for.
    const ns::Value shown = effect->toolCanvasMaskAtTime(ns::Time::make(5, 1));
    const QXMaskParameters draft = *QXMaskParametersFromData(shown["parameters"]);
    EXPECT_NEAR(draft.centerX, 0.55, 1e-6);
    EXPECT_NEAR(draft.centerY, 0.55, 1e-6);
    send(QXCanvasMouseUp, 0.55, 0.55, 1);
    EXPECT_EQ(stored(), before);  // nothing synchronously: the write is the main queue's
    pump();
    expectOneCommit("编辑工具蒙版");
    EXPECT_NEAR(hslParameters().centerX, 0.55, 1e-6);
    EXPECT_NEAR(hslParameters().centerY, 0.55, 1e-6);
    EXPECT_TRUE(lastMessageIs("蒙版已保存 · 可一次撤销"));

    // A corner handle resizes symmetrically about the centre; the rotation handle
    // turns the box so that it points at the pointer.
    resetCounts();
    // The centre is at 0.55, 0.55, so the pointer at 0.75, 0.65 is 0.2 and 0.1 away. Doubled, that
    // gives a width of 0.4 and a height of 0.2; the centre does not move.
    drag(0.55, 0.55, 0.75, 0.65, 3);
    pump();
    EXPECT_NEAR(hslParameters().width, 0.4, 1e-6);
    EXPECT_NEAR(hslParameters().height, 0.2, 1e-6);
    EXPECT_NEAR(hslParameters().centerX, 0.55, 1e-6);
    // At angle 0 the handle lies straight above the centre, where atan2 gives minus a quarter
    // turn; adding a quarter turn makes that 0. With the pointer to the right the offset is 0.2,
    // 0, atan2 gives 0 and the angle becomes a quarter turn.
    drag(0.55, 0.35, 0.75, 0.55, 6);
    pump();
    EXPECT_NEAR(hslParameters().angle, std::atan2(0.0, 0.2) + M_PI / 2, 1e-6);
    EXPECT_EQ(host.undoStarts, 2);
    EXPECT_EQ(host.undoEnds, 2);
}

TEST_F(ToolCanvas, AMovedPlayheadRefusesTheEditAtTheEventOrAtTheQueuedCommit) {
    select("base:hsl", rect["id"].string());
    const ns::Value before = stored();
    // The mouse up comes at another frame than the mouse down.
    send(QXCanvasMouseDown, 0.5, 0.5, 1);
    send(QXCanvasMouseDragged, 0.6, 0.6, 1);
    // Press and drag came at time zero, the release at 1/24 s. The draft belongs to the first
    // frame and is dropped, so the canvas shows the stored parameters again.
    send(QXCanvasMouseUp, 0.6, 0.6, 1, 0, kNextFrame);
    pump();
    expectNothingWritten(before);
    EXPECT_TRUE(effect->toolCanvasMaskAtTime(kZero)["parameters"] == rect["parameters"]);

    // The events agree, but the host moved on before the queued commit ran.
    send(QXCanvasMouseDown, 0.5, 0.5, 1);
    pump();  // the host's frame at the mouse down is captured
    send(QXCanvasMouseDragged, 0.6, 0.6, 1);
    send(QXCanvasMouseUp, 0.6, 0.6, 1);
    // Changed after the mouse up and before the pump, in the gap where the commit is queued but
    // has not run. The frame it compares with was captured by the pump after the mouse down.
    probe.time = kNextFrame;
    pump();
    expectNothingWritten(before);
    EXPECT_TRUE(lastMessageIs("播放头已移动，本次蒙版草稿未写入其它帧。"));
    // Put back so that the case below does not start from a moved playhead.
    probe.time = kZero;

    // At the exclusive end of the clip the host shows the last frame: an edit there saves.
    probe.boundaryTiming = true;
    probe.time = ns::Time::make(4, 1);
    // The probe reports 4 s, the end of the clip, while the events carry 99/25 s, or 3.96 s, one
    // frame of 1/25 s earlier. The two differ as numbers but stand for the same shown frame, so
    // the commit must go through.
    const ns::Time last = ns::Time::make(99, 25);
    send(QXCanvasMouseDown, 0.5, 0.5, 1, 0, last);
    send(QXCanvasMouseDragged, 0.6, 0.6, 1, 0, last);
    pump();
    send(QXCanvasMouseUp, 0.6, 0.6, 1, 0, last);
    pump();
    EXPECT_EQ(host.documentWrites, 1);
    EXPECT_NEAR(hslParameters().centerX, 0.6, 1e-6);
}

TEST_F(ToolCanvas, AMaskEditedElsewhereDuringTheDraftIsNeverOverwritten) {
    select("base:hsl", rect["id"].string());
    send(QXCanvasMouseDown, 0.5, 0.5, 1);
    send(QXCanvasMouseDragged, 0.6, 0.6, 1);
    // The workspace changes the same mask meanwhile.
    const ns::Value elsewhere = documentWithHSL({withParameters(rect, [](QXMaskParameters& p) { p.feather = 0.2f; })});
    store(elsewhere);
    // Clears the count left by the store() above, so that what follows counts the canvas alone.
    resetCounts();
    send(QXCanvasMouseUp, 0.6, 0.6, 1);
    pump();
    expectNothingWritten(elsewhere);
    EXPECT_TRUE(lastMessageIs("蒙版已在其它位置修改，本次画面草稿未覆盖它。"));
}

TEST_F(ToolCanvas, BadPointsAndMasksTheValidatorsRefuseEndTheGestureWithoutAWrite) {
    select("base:hsl", rect["id"].string());
    const ns::Value before = stored();
    // Each value is tried as x and as y, as a check of one coordinate would let the other through.
    const double bad[] = {NAN, INFINITY, -INFINITY};
    for (double v : bad) {
        send(QXCanvasMouseDown, v, 0.5, 1);
        send(QXCanvasMouseDown, 0.5, v, 1);
    }
    EXPECT_EQ(effect->toolCanvasMaskAtTime(kZero)["parameters"], rect["parameters"]);  // no draft began
    send(QXCanvasMouseDown, 0.5, 0.5, 1, 0, ns::Time::invalid());
    send(QXCanvasMouseDown, 0.5, 0.5, 1, 0, ns::Time::positiveInfinity());
    pump();
    expectNothingWritten(before);

    // A drag that would make invalid parameters (a rotation of NaN) keeps the last
    // valid ones, and a canvas document whose mask the validators refuse never
    // reaches the host.
    ns::Dictionary broken = rect.mutableDictionary();
    // 25 bytes is one more than a whole node of 24, so the path data cannot be valid.
    broken["nodes"] = ns::Value::data(ns::Bytes(25, 0));
    ns::Dictionary document = before.mutableDictionary();
    document["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{ns::Value(std::move(broken))})}});
    // Only the canvas's copy is broken; the host still holds the good document. The drag then
    // starts from the bad mask, and its commit has to stop before the host.
    effect->adoptToolCanvasDocument(ns::Value(std::move(document)));
    drag(0.5, 0.5, 0.6, 0.6);
    pump();
    expectNothingWritten(before);
}

TEST_F(ToolCanvas, EditingAKeyframedMaskReplacesOnlyTheKeyAtTheEditTime) {
    ns::Value keyed = rect;
    ns::Dictionary m = keyed.mutableDictionary();
    const QXMaskParameters base = QXMaskAtTime(rect, kZero);
    QXMaskParameters later = base;
    later.centerX = 0.3f;
    // Two keys, at 0 s and at 1 s, that differ in centerX. The drag below happens at 0 s, so it
    // may change the first key and must leave the second equal in every entry.
    m["keys"] = ns::Value(ns::Array{QXMaskKey(kZero, base, false, 1), QXMaskKey(ns::Time::make(1, 1), later, false, 1)});
    keyed = ns::Value(std::move(m));
    store(documentWithHSL({keyed}));
    select("base:hsl", keyed["id"].string());
    resetCounts();
    drag(0.5, 0.5, 0.5, 0.6);
    pump();
    expectOneCommit("编辑工具蒙版");
    const ns::Value saved = hslMask();
    ASSERT_EQ(saved["keys"].count(), 2u);
    EXPECT_EQ(saved["keys"][1], keyed["keys"][1]);
    // The key was made with this flag off; editing it on the canvas turns it on.
    EXPECT_TRUE(saved["keys"][0]["manual"].boolValue());
    EXPECT_NEAR(QXMaskAtTime(saved, kZero).centerY, 0.6, 1e-6);
    EXPECT_NEAR(QXMaskAtTime(saved, ns::Time::make(1, 1)).centerX, 0.3, 1e-6);
}

// ---- Drag-out shapes ----------------------------------------------------------------------

TEST_F(ToolCanvas, DragOutShapesCommitTheirBoxOnceWithPositiveExtentsAndRefuseEmptyClicks) {
    const std::string id = rect["id"].string();
    const ns::Dictionary shape{{"drawShape", true}};
    select("base:hsl", id, shape);
    // Drawn from the lower right to the upper left, so the raw differences are negative and the
    // box has to be put in order.
    send(QXCanvasMouseDown, 0.8, 0.7, 1);
    send(QXCanvasMouseDragged, 0.5, 0.5, 1);
    ns::Value state = effect->toolCanvasMaskAtTime(kZero);
    EXPECT_TRUE(state["shapeStarted"].boolValue());
    // The release point counts, not the last dragged one. The corners 0.8, 0.7 and 0.2, 0.2 give x
    // from 0.2 to 0.8 and y from 0.2 to 0.7, hence the centre 0.5, 0.45 and the size 0.6 by 0.5.
    send(QXCanvasMouseUp, 0.2, 0.2, 1);
    // Shape mode ends with the mouse up itself, before the queued write has run.
    EXPECT_FALSE(effect->toolCanvasMaskAtTime(kZero)["drawShape"].boolValue());
    pump();
    expectOneCommit("编辑工具蒙版");
    const QXMaskParameters p = hslParameters();
    EXPECT_NEAR(p.centerX, 0.5, 1e-6);
    EXPECT_NEAR(p.centerY, 0.45, 1e-6);
    EXPECT_NEAR(p.width, 0.6, 1e-6);
    EXPECT_NEAR(p.height, 0.5, 1e-6);

    // A click without area and Esc write nothing.
    const ns::Value before = stored();
    resetCounts();
    // The finished shape left the mode, so it has to be switched on again for each attempt.
    select("base:hsl", id, shape);
    click(0.3, 0.3);
    pump();
    EXPECT_TRUE(lastMessageIs("未拖出有效区域，原蒙版已保留。"));
    select("base:hsl", id, shape);
    send(QXCanvasMouseDown, 0.3, 0.3, 1);
    send(QXCanvasMouseDragged, 0.6, 0.6, 1);
    key(27);
    pump();
    EXPECT_TRUE(lastMessageIs("已取消绘制，保留原蒙版。"));
    EXPECT_FALSE(effect->toolCanvasMaskAtTime(kZero)["drawShape"].boolValue());
    expectNothingWritten(before);
}

// ---- Pen paths --------------------------------------------------------------------------

class PenCanvas : public ToolCanvas {
protected:
    // The base class must run first, as it makes the host and the effect. The pen is stored
    // second, so hslMask(1) is the pen and hslMask(0) a neighbour that must not change.
    void SetUp() override {
        ToolCanvas::SetUp();
        pen = QXNewMask(QXMaskKindPen);
        store(documentWithHSL({rect, pen}));
        resetCounts();
        drawPen();
    }
    // Finishing or cancelling a path ends drawing, so tests call this again before each new path.
    void drawPen() { select("base:hsl", pen["id"].string(), {{"draw", true}}); }
    // What the canvas shows, draft included. The count of this data is in bytes, 24 for a node.
    ns::Value shownNodes() { return effect->toolCanvasMaskAtTime(kZero)["nodes"]; }
    ns::Value pen;
};

TEST_F(PenCanvas, PointsStayInTheDraftUntilTheFirstAnchorClosesThePathInOneWrite) {
    const ns::Value before = stored();
    click(0.2, 0.2);
    EXPECT_EQ(shownNodes().count(), 24u);
    send(QXCanvasMouseMoved, 0.4, 0.3, 1);
    EXPECT_EQ(effect->toolCanvasMaskAtTime(kZero)["hover"].count(), 2u);
    // The second node with its handle dragged out: the incoming handle mirrors it.
    send(QXCanvasMouseDown, 0.8, 0.2, 1);
    // Dragging before the release pulls the handle out of the node just placed; the anchor stays
    // at the press point.
    send(QXCanvasMouseDragged, 0.85, 0.25, 1);
    send(QXCanvasMouseUp, 0.85, 0.25, 1);
    // Return with two nodes keeps the draft.
    key(13);
    pump();
    EXPECT_TRUE(lastMessageIs("至少放置三个点，再点首节点或完成绘制。"));
    click(0.5, 0.8);
    const auto nodes = nodesOf(shownNodes());
    ASSERT_EQ(nodes.size(), 3u);
    // The two handles lie opposite each other about the anchor, so their sum is twice the anchor
    // on each axis.
    EXPECT_NEAR(nodes[1][2] + nodes[1][4], 2 * nodes[1][0], 1e-5);
    EXPECT_NEAR(nodes[1][3] + nodes[1][5], 2 * nodes[1][1], 1e-5);
    // Handles lying on the anchor would pass the mirror checks too; this shows that one was really
    // pulled out.
    EXPECT_GT(std::fabs(nodes[1][4] - nodes[1][0]), 0.01);
    expectNothingWritten(before);

    // Pressing the first anchor closes the path of three nodes, 72 bytes, without adding a fourth.
    send(QXCanvasMouseDown, 0.2, 0.2, 1000);
    // Closed at once on the canvas; the project write waits for the main queue.
    const ns::Value closed = effect->toolCanvasMaskAtTime(kZero);
    EXPECT_FALSE(closed["drawing"].boolValue());
    EXPECT_EQ(closed["nodes"].count(), 72u);
    EXPECT_EQ(host.documentWrites, 0);
    pump();
    expectOneCommit("编辑工具蒙版");
    EXPECT_EQ(hslMask(1)["nodes"], closed["nodes"]);
    EXPECT_EQ(hslMask(0), rect);  // the neighbour is untouched
}

TEST_F(PenCanvas, DeleteEscapeAndTheNodeLimitNeverTouchTheStoredDocument) {
    const ns::Value before = stored();
    click(0.2, 0.2);
    click(0.4, 0.2);
    // Delete while drawing takes back the last point, so two nodes become one.
    key(127);
    EXPECT_EQ(shownNodes().count(), 24u);
    // One node is left from before, so 31 of these forty clicks fill the path up to 32 and the
    // rest are refused.
    for (int i = 0; i < 40; ++i) click(0.1 + 0.02 * i, 0.5);
    EXPECT_EQ(shownNodes().count(), 32u * 24u);
    pump();
    EXPECT_TRUE(lastMessageIs("已达到32个钢笔点，请完成绘制。"));
    key(27);
    pump();
    expectNothingWritten(before);
    EXPECT_FALSE(effect->toolCanvasMaskAtTime(kZero)["drawing"].boolValue());
}

TEST_F(PenCanvas, NodesFarOutsideTheMaskBoxStayWithinTheStoredLimits) {
    click(0.2, 0.2);
    // Points far off the image are accepted as nodes, but what gets stored has to be limited. The
    // third node below does the same with a handle.
    click(1e9, -1e9);
    send(QXCanvasMouseDown, 0.5, 0.8, 1);
    send(QXCanvasMouseDragged, -1e12, 1e12, 1);
    send(QXCanvasMouseUp, -1e12, 1e12, 1);
    key(13);
    pump();
    // The path is saved with limited values and not refused; without this check an empty node list
    // would pass the loop below.
    EXPECT_EQ(host.documentWrites, 1);
    for (const auto& node : nodesOf(hslMask(1)["nodes"]))
        for (float v : node) EXPECT_LE(std::fabs(v), 1000.0f);
}

TEST_F(PenCanvas, ReturnAtAnotherFrameWritesNothingAndTheCommandsFinishAndCancel) {
    const ns::Value before = stored();
    click(0.2, 0.2);
    click(0.8, 0.2);
    click(0.5, 0.8);
    // The points were placed at 0 s and Return comes at 1/25 s, so the draft is dropped as it is
    // for a drag that ends on another frame.
    key(13, ns::Time::make(1, 25));
    pump();
    expectNothingWritten(before);
    EXPECT_FALSE(effect->toolCanvasMaskAtTime(ns::Time::make(1, 25))["drawing"].boolValue());

    // Posts what a command from outside the canvas would carry. The time is given in three parts
    // and comes to 0 s, the frame at which the points are placed, so "finish" is not refused as a
    // moved playhead.
    auto command = [&](const char* name) {
        ns::NotificationCenter::defaultCenter().post(
            QXToolCanvasCommand, &probe,
            ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", pen["id"]}, {"command", name},
                                     {"timeValue", 0}, {"timeScale", 1}, {"timeEpoch", 0}}));
    };
    drawPen();
    click(0.2, 0.2);
    command("cancel");
    pump();
    expectNothingWritten(before);
    drawPen();
    click(0.2, 0.2);
    click(0.8, 0.2);
    click(0.5, 0.8);
    command("finish");
    pump();
    expectOneCommit("编辑工具蒙版");
    EXPECT_EQ(hslMask(1)["nodes"].count(), 72u);

    // A gesture sent right after the close, before the main queue ran, follows it.
    resetCounts();
    drawPen();
    click(0.25, 0.2);
    click(0.8, 0.25);
    click(0.5, 0.75);
    key(13);
    // The closed path is not yet stored when this drag begins, so its draft has to build on the
    // pending one. After the pump both commits are in, in order, with an undo group each.
    drag(0.5, 0.5, 0.55, 0.55);
    pump();
    EXPECT_EQ(host.undoStarts, 2);
    EXPECT_NEAR(hslParameters(1).centerX, 0.55, 1e-6);
}

TEST_F(PenCanvas, DeletingAGrabbedAnchorOfAClosedPathKeepsAtLeastThree) {
    // Gives the nodes 0.2, 0.22 then 0.8, 0.28 then 0.5, 0.8 then 0.3, 0.23. The comparison with
    // 0.5 is exact because both sides are the same literal.
    for (double x : {0.2, 0.8, 0.5, 0.3}) click(x, x == 0.5 ? 0.8 : 0.2 + x / 10);
    key(13);
    pump();
    ASSERT_EQ(hslMask(1)["nodes"].count(), 96u);
    resetCounts();
    // Selected without drawing, so the events edit the closed path instead of starting a new one.
    select("base:hsl", pen["id"].string());
    drag(0.8, 0.28, 0.8, 0.3, 1003);  // grab node 1
    pump();
    // Grabbing the node also moved it a little, which is a commit of its own; it is cleared so
    // that the deletion is counted alone.
    resetCounts();
    send(QXCanvasKeyDown, 0.8, 0.3, 1, 127);
    pump();
    expectOneCommit("编辑工具蒙版");
    ASSERT_EQ(hslMask(1)["nodes"].count(), 72u);
    // The removed node was the grab: another Delete waits for a node picked again.
    resetCounts();
    send(QXCanvasKeyDown, 0.8, 0.3, 1, 127);
    pump();
    EXPECT_EQ(host.documentWrites, 0);
    // With the old node 1 gone, the node at 0.5, 0.8 has moved up to index 1. The drag has no
    // length and serves only to grab it.
    drag(0.5, 0.8, 0.5, 0.8, 1003);  // grab node 1 of three
    pump();
    send(QXCanvasKeyDown, 0.5, 0.8, 1, 127);
    pump();
    EXPECT_TRUE(lastMessageIs("闭合路径至少保留三个点；可使用重画钢笔重新绘制。"));
    EXPECT_EQ(hslMask(1)["nodes"].count(), 72u);
}

// ---- Control buttons --------------------------------------------------------------------

TEST_F(ToolCanvas, AddButtonsAddOneMaskInOneUndoGroupAndStopAtSixteen) {
    select("base:hsl", rect["id"].string());
    send(QXCanvasMouseDown, 0, 0, 10001);  // a pen
    pump();
    expectOneCommit("添加工具蒙版");
    ASSERT_EQ(QXMasksForTool(stored(), "base:hsl").count(), 2u);
    const ns::Value added = hslMask(1);
    EXPECT_EQ(QXMaskAtTime(added, kZero).kind, QXMaskKindPen);
    // The new mask is selected and in drawing mode at once, so its first point can be placed
    // without another selection.
    EXPECT_EQ(effect->toolCanvasSelection().second, added["id"].string());
    EXPECT_TRUE(effect->toolCanvasMaskAtTime(kZero)["drawing"].boolValue());

    // Sixteen masks fill the list, so the button below must leave the document and the undo
    // history alone.
    std::vector<ns::Value> full;
    for (int i = 0; i < 16; ++i) full.push_back(boxMask(QXMaskKindEllipse, 0.5, 0.5, 0.2, 0.2));
    store(documentWithHSL(full));
    select("base:hsl", full[0]["id"].string());
    const ns::Value before = stored();
    resetCounts();
    send(QXCanvasMouseDown, 0, 0, 10003);
    pump();
    expectNothingWritten(before);

    // This button and the next change only how the canvas is shown, so they take effect without a
    // pump.
    send(QXCanvasMouseDown, 0, 0, 10007);
    EXPECT_TRUE(effect->toolCanvasMaskAtTime(kZero)["coverage"].boolValue());
    send(QXCanvasMouseDown, 0, 0, 10008);
    EXPECT_FALSE(effect->toolCanvasVisible());
}

// ---- Clone stamps -------------------------------------------------------------------------

TEST_F(ToolCanvas, AStampIsOneSharedEllipseWithItsSourceSavedInOneUndoGroup) {
    // A list rather than one value, so that a callback that ran twice or not at all shows in its
    // size. An empty optional means saved; a text says why not.
    std::vector<std::optional<std::string>> results;
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero,
                              [&](const std::optional<std::string>& m) { results.push_back(m); });
    EXPECT_EQ(host.documentWrites, 0);
    pump();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
    expectOneCommit("创建仿制图章");
    const ns::Value shared = QXSharedMasks(stored());
    ASSERT_EQ(shared.count(), 1u);
    const ns::Value stamp = shared[0];
    // The source keeps the given point as its centre and takes the size of the covered area, 0.2
    // by 0.2. The ellipse is centred in that area: 0.55 + 0.1 and 0.4 + 0.1.
    EXPECT_EQ(stamp["stampSource"], ns::Value(ns::Array{0.25, 0.25, 0.2, 0.2}));
    const QXMaskParameters p = QXMaskAtTime(stamp, kZero);
    EXPECT_EQ(p.kind, QXMaskKindEllipse);
    EXPECT_NEAR(p.centerX, 0.65, 1e-6);
    EXPECT_NEAR(p.centerY, 0.5, 1e-6);
    EXPECT_EQ(effect->toolCanvasSelection(), std::make_pair(std::string("shared"), stamp["id"].string()));
    EXPECT_TRUE(lastMessageIs("仿制图章已保存 · 可跟踪取样与覆盖区域"));

    // Its source handle moves only the source, clamped to the image, in one undo group.
    resetCounts();
    send(QXCanvasMouseDown, 0.25, 0.25, 7);
    // The x of -0.5 is held at 0, the image's edge, already while dragging; the y of 0.35 passes
    // unchanged.
    send(QXCanvasMouseDragged, -0.5, 0.35, 7);
    EXPECT_EQ(effect->toolCanvasMaskAtTime(kZero)["stampSource"][0], ns::Value(0.0));
    send(QXCanvasMouseUp, -0.5, 0.35, 7);
    pump();
    expectOneCommit("移动图章取样点");
    const ns::Value moved = QXSharedMasks(stored())[0];
    EXPECT_EQ(moved["stampSource"][0].doubleValue(), 0.0);
    EXPECT_NEAR(moved["stampSource"][1].doubleValue(), 0.35, 1e-12);
    EXPECT_EQ(moved["parameters"], stamp["parameters"]);

    // A refused write is reported to the caller and the status line.
    host.rejectToolsWrites = true;
    results.clear();
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.1, 0.1, 0.2, 0.2}, kZero,
                              [&](const std::optional<std::string>& m) { results.push_back(m); });
    pump();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::optional<std::string>("宿主未保存图章，请重新拖出覆盖区。"));
    EXPECT_EQ(QXSharedMasks(stored()).count(), 1u);
}

TEST_F(ToolCanvas, StampsStopAtTheSharedMaskLimit) {
    ns::Value document = stored();
    // Fills the shared list to its limit of 64, checking that each mask was really added; the
    // stamp would be the 65th.
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(QXAddSharedMask(document, QXMaskKindEllipse).isNil());
    store(document);
    const ns::Value before = stored();
    resetCounts();
    // Starts out empty, which is also the value for success, so the text expected below proves
    // that the callback ran.
    std::optional<std::string> result;
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero,
                              [&](const std::optional<std::string>& m) { result = m; });
    pump();
    EXPECT_EQ(result, std::optional<std::string>("已达到蒙版与图章数量上限。"));
    expectNothingWritten(before);
}

// ---- Horizon level --------------------------------------------------------------------------

TEST_F(ToolCanvas, LevelTransformZoomsToCoverAndMeasureOnlyKeepsTheRotationReported) {
    ns::Dictionary d = stored().mutableDictionary();
    d["levelRotation"] = 0.1;
    // Handed to the canvas alone; the host's document keeps no level.
    effect->adoptToolCanvasDocument(ns::Value(d));
    double rotation = 0;
    QXLevelTransform t = effect->toolCanvasLevelForAspect(16.0 / 9.0, &rotation);
    EXPECT_EQ(rotation, 0.1);
    // The turned frame must still cover the image's height, which takes cos + aspect × sin of the
    // angle: 0.9950 + 1.7778 × 0.0998 is about 1.1725.
    EXPECT_NEAR(t.zoom, std::sin(0.1) * 16.0 / 9.0 + std::cos(0.1), 1e-12);
    EXPECT_NEAR(t.zoom, 1.172, 5e-4);
    // toSource and toDisplay are inverses.
    const ns::Point p = t.toDisplay(t.toSource(ns::Point{0.2, 0.7}));
    EXPECT_NEAR(p.x, 0.2, 1e-12);
    EXPECT_NEAR(p.y, 0.7, 1e-12);
    d["levelMeasureOnly"] = true;
    effect->adoptToolCanvasDocument(ns::Value(d));
    t = effect->toolCanvasLevelForAspect(16.0 / 9.0, &rotation);
    // With measuring only, the picture is neither turned nor zoomed, but the measured angle is
    // still handed back for display.
    EXPECT_EQ(t.zoom, 1.0);
    EXPECT_EQ(t.sine, 0.0);
    EXPECT_EQ(rotation, 0.1);
}

TEST_F(ToolCanvas, LevelSavesRefuseAChangedStateAndTitleTheirUndoGroup) {
    std::vector<std::optional<std::string>> results;
    // Pumps before it returns, so results.back() is the answer to this call. The second argument
    // is the level the caller believes is stored; the save is refused when the document holds
    // something else.
    auto save = [&](const ns::Value& state, const ns::Value& replacing, const char* title = "水平校正") {
        effect->saveCanvasLevel(state, replacing, title,
                                [&](const std::optional<std::string>& m) { results.push_back(m); });
        pump();
    };
    const ns::Value reference(ns::Dictionary{{"points", ns::Value(ns::Array{0.1, 0.5, 0.9, 0.4})},
                                             {"aspect", 16.0 / 9.0},
                                             {"mode", 1}});
    const ns::Value placed(ns::Dictionary{{"levelRotation", -0.2}, {"levelReference", reference}});
    save(placed, ns::Value(ns::Dictionary{}));
    ASSERT_EQ(results.back(), std::nullopt);
    expectOneCommit("水平校正");
    EXPECT_EQ(stored()["levelRotation"], ns::Value(-0.2));
    EXPECT_EQ(effect->toolCanvasLevelState(), placed);

    // Somebody else changed the rotation since the control read it.
    resetCounts();
    ns::Dictionary other = stored().mutableDictionary();
    other["levelRotation"] = 0.3;
    store(ns::Value(other));
    const ns::Value before = stored();
    resetCounts();
    // The caller still believes in -0.2 while the document now holds 0.3, so the reset must not
    // wipe out the newer value.
    save(ns::Value(ns::Dictionary{}), placed, "重置水平校正");
    EXPECT_EQ(results.back(), std::optional<std::string>("水平校正状态已变化，请重试。"));
    expectNothingWritten(before);

    // The same state again writes nothing; a reset removes every key.
    save(levelStateOf(before), levelStateOf(before));
    EXPECT_EQ(results.back(), std::nullopt);
    EXPECT_EQ(host.documentWrites, 0);
    // An empty state means no level at all: the keys are removed, not set to zero.
    save(ns::Value(ns::Dictionary{}), levelStateOf(before), "重置水平校正");
    expectOneCommit("重置水平校正");
    EXPECT_FALSE(stored().contains("levelRotation"));
    EXPECT_FALSE(stored().contains("levelReference"));
}

// ---- Change notices -------------------------------------------------------------------------

// Every canvas write that the host took gives one change notice, once its host action
// has closed: a mask commit and a level save after the canvas holds the document
// written and before the status line; an added mask after its selection; a stamp
// before its selection and the status line. A refused write gives none.
TEST_F(ToolCanvas, EachCanvasWriteGivesOneChangeNoticeOnceItsActionHasClosed) {
    const auto* sender = static_cast<const fx::APIManager*>(&probe);
    std::vector<std::string> events;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // The closures refer to locals of this test, so they are removed at its end under the key
    // &events. The checks here are non-fatal ones, which lets the test run on to that removal.
    center.addObserver(
        QXModelChanged, sender,
        [&](const ns::Notification&) {
            // The label records whether the host action was still open, so a notice sent too early
            // fails the comparison of the event lists.
            events.push_back(host.actionDepth == 0 ? "changed" : "changed inside the action");
            // Adds an extra event when the canvas still holds an older level than the host at the
            // time of the notice, which also breaks the comparison.
            if (effect->toolCanvasLevelState() != levelStateOf(stored())) events.push_back("level not adopted");
        },
        &events);
    center.addObserver(
        QXToolCanvasSelection, sender, [&](const ns::Notification&) { events.push_back("selection"); }, &events);
    center.addObserver(
        QXToolTrackingStatus, sender, [&](const ns::Notification&) { events.push_back("status"); }, &events);
    // Returns the events so far and leaves the list empty, so each comparison covers the steps
    // since the last one.
    auto take = [&] { return std::exchange(events, {}); };
    using Events = std::vector<std::string>;

    select("base:hsl", rect["id"].string());
    take();
    drag(0.5, 0.5, 0.55, 0.55);
    pump();
    EXPECT_EQ(take(), (Events{"changed", "status"}));
    host.rejectToolsWrites = true;
    drag(0.55, 0.55, 0.6, 0.6);
    pump();
    // The refusal is the host's: the views go back to what it holds.
    EXPECT_EQ(take(), (Events{"changed", "status"}));
    host.rejectToolsWrites = false;

    send(QXCanvasMouseDown, 0, 0, 10003);
    pump();
    EXPECT_EQ(take(), (Events{"selection", "changed", "status"}));
    host.rejectToolsWrites = true;
    send(QXCanvasMouseDown, 0, 0, 10003);
    pump();
    // Unlike the refused drag above, an add that the host refuses gives no change notice, and the
    // selection stays where it was.
    EXPECT_EQ(take(), (Events{"status"}));
    host.rejectToolsWrites = false;

    // Callers may pass no callback, for stamps as well as for level saves.
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero, nullptr);
    pump();
    EXPECT_EQ(take(), (Events{"changed", "selection", "status", "status"}));
    host.rejectToolsWrites = true;
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero, nullptr);
    pump();
    EXPECT_EQ(take(), (Events{"status"}));
    host.rejectToolsWrites = false;

    const ns::Value placed(ns::Dictionary{{"levelRotation", -0.2}});
    effect->saveCanvasLevel(placed, levelStateOf(stored()), "水平校正", nullptr);
    pump();
    EXPECT_EQ(take(), (Events{"changed"}));
    host.rejectToolsWrites = true;
    // The state to replace matches the stored one, so the save gets as far as the host and is
    // refused there.
    effect->saveCanvasLevel(ns::Value(ns::Dictionary{}), placed, "重置水平校正", nullptr);
    pump();
    // A refused level save posts none of the three notices; the callback is where its outcome is
    // reported.
    EXPECT_EQ(take(), Events{});
    center.removeObserver(&events);
}

}  // namespace
