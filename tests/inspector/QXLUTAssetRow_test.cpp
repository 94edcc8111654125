// SPDX-License-Identifier: Apache-2.0
// The LUT rows: background preparation with supersession, commits in one host
// action, the menu of the library, the rows' states, and a preset whose LUT is gone.
#include "inspector/QXLUTAssetRow.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QXEditorTestHost.h"
#include "QXTestSupport.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXCustomValues.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXParameters.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSRunLoop.h"
#include "inspector/QXPreset.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::writeText;
using qxtest::spinUntil;
namespace nt = ns::testing;
using qx::QXLUTAssetRows;

// Builds the text of a 2×2×2 cube table of eight rows, red changing fastest as the .cube format
// requires. Each channel is its grid index times gain, so gain 1 is the identity and gain 0.5 ends
// with the row 0.500000 0.500000 0.500000.
std::string cube(float gain) {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                text += std::to_string(r * gain) + " " + std::to_string(g * gain) + " " +
                        std::to_string(b * gain) + "\n";
    return text;
}

// Runs the main queue until the condition holds (or five seconds pass).

struct Completion {
    bool called = false;
    std::optional<qx::Error> error;
    // The handler captures this, so a Completion has to stay in scope until the load has reported.
    // The error is copied into the optional so that a test can read it after the callback has
    // returned.
    qx::QXAssetCompletion handler() {
        return [this](const qx::Error* e) {
            called = true;
            if (e) error = *e;
        };
    }
};

class LUTAssetRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library gets a folder of its own below the temporary one, so cubes that the tests
        // write beside it are not entries of the library's menu.
        library = QXLUTLibrary::create(folder / "library");
        // The shown and refreshes lambdas read the fixture at the time of the call, so a test can
        // change shown while a load or a menu choice is still waiting.
        rows = std::make_unique<QXLUTAssetRows>(QXLUTAssetRows::Context{
            &editor.host, library, nullptr, [this] { return shown; }, [this] { ++refreshes; }, &editor.writer,
            [this](const std::string& key, ns::View&) { browsed.push_back(key); }});
        double y = 0;
        // Rows are 32 points high and start 40 apart, so they never overlap and a simulated click
        // reaches the row it is meant for.
        for (std::string_view key : qx::QXAssetKeys) {
            auto row = rows->assetRow(std::string(key), "LUT " + std::string(key));
            row->setFrame({0, y, 300, 32});
            y += 40;
            qx::QXLayoutAssetRow(*rows->rowViews(key), 300);
            window.contentView()->addSubview(row);
        }
        // This is the way a stored path gets back into the buttons. It is separate from the
        // refreshes counter, which counts only what the rows ask for through their context.
        editor.refresh = [this] { rows->refreshRows(QXReadAssets(&editor.host, ns::Time::zero()).paths()); };
    }
    // Runs while the members still exist, so queued work handled here finds the rows and the host
    // alive.
    void TearDown() override { spinUntil([] { return true; }); }

    // Reads what the host has stored, not what the button shows, because the two differ after a
    // failed load. A slot without a LUT gives an empty string.
    std::string path(const std::string& key) { return QXReadAssets(&editor.host, ns::Time::zero()).path(key); }
    ns::Button& choose(const std::string& key) { return *rows->rowViews(key)->choose; }

    qxtest::TemporaryFolder folder{"qx-lutrow"};
    qx::testing::EditorHost editor;
    ns::Window window{{0, 0, 300, 400}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXLUTLibrary> library;
    // Declared after the editor and the library so that it is destroyed before the host and the
    // writer whose addresses it was given.
    std::unique_ptr<QXLUTAssetRows> rows;
    bool shown = true;
    int refreshes = 0;
    std::vector<std::string> browsed;
};

TEST_F(LUTAssetRowTest, ANewerChoiceSupersedesTheLoadInFlight) {
    const std::string first = folder / "first.cube", second = folder / "second.cube";
    writeText(first, cube(1));
    writeText(second, cube(0.5));
    Completion a, b;
    // Both loads start without a turn of the run loop between them, so the first is still in
    // flight when the second replaces it. Waiting here would let the first commit and the test
    // would no longer cover supersession.
    rows->setAssetPath(first, "look0", a.handler());
    EXPECT_EQ(choose("look0").title(), "正在载入…");
    EXPECT_TRUE(rows->loading("look0"));
    rows->setAssetPath(second, "look0", b.handler());
    ASSERT_TRUE(spinUntil([&] { return a.called && b.called; }));
    ASSERT_TRUE(a.error);
    // Supersession is reported as the ordinary user-cancelled error, so a caller can tell it from
    // a LUT that could not be read.
    EXPECT_TRUE(a.error->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    // The superseded load reports only to its caller: no refresh, no failed row.
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(b.error);
    EXPECT_EQ(path("look0"), second);
    // The title is the file name without its extension and the tool tip is the full path. Both
    // arrive through editor.refresh, since the rows' own refresh callback has not been called.
    EXPECT_EQ(choose("look0").title(), "second");
    EXPECT_EQ(choose("look0").toolTip(), second);
    EXPECT_TRUE(rows->rowViews("look0")->remove->isEnabled());
    editor.expectGroups(0);
    // A look LUT is remembered as recently used; an input LUT is not.
    EXPECT_EQ(library->recentPaths(), std::vector<std::string>{second});
    Completion c;
    rows->setAssetPath(first, "input", c.handler());
    ASSERT_TRUE(spinUntil([&] { return c.called; }));
    EXPECT_EQ(path("input"), first);
    EXPECT_EQ(library->recentPaths(), std::vector<std::string>{second});
}

TEST_F(LUTAssetRowTest, AFailedPreparationMarksTheRowAndKeepsTheStoredLUT) {
    const std::string good = folder / "good.cube", bad = folder / "bad.cube";
    writeText(good, cube(1));
    // The third column of the only data row is not a number, so the file exists and can be read
    // but its preparation has to fail.
    writeText(bad, "LUT_3D_SIZE 2\n0 0 zero\n");
    Completion first, second;
    rows->setAssetPath(good, "look1", first.handler());
    ASSERT_TRUE(spinUntil([&] { return first.called; }));
    rows->setAssetPath(bad, "look1", second.handler());
    ASSERT_TRUE(spinUntil([&] { return second.called; }));
    ASSERT_TRUE(second.error);
    // The stored path and the row part here: the host keeps the earlier LUT while the button
    // reports the failure and its tool tip carries the reason.
    EXPECT_EQ(path("look1"), good);
    EXPECT_EQ(choose("look1").title(), "载入失败");
    EXPECT_EQ(choose("look1").toolTip(), second.error->localizedDescription);
    // The one refresh belongs to the failure. A successful commit does not use this callback, as
    // the zero in the supersession test shows.
    EXPECT_EQ(refreshes, 1);

    // A load whose inspector left its window commits nothing.
    shown = false;
    Completion late;
    rows->setAssetPath(good, "look2", late.handler());
    ASSERT_TRUE(spinUntil([&] { return late.called; }));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->code, qx::kUserCancelledError);
    EXPECT_EQ(path("look2"), "");
}

TEST_F(LUTAssetRowTest, RemovingCommitsAtOnceAndCompletesLater) {
    QXAssetState state;
    // The path is written to the host directly, without the rows, so there is something to remove.
    // The file need not exist because nothing loads it.
    state.setPaths(ns::Value(ns::Dictionary{{"look3", ns::Value("/luts/a.cube")}}));
    ASSERT_TRUE(QXWriteAssets(&editor.host, state, ns::Time::zero()));
    Completion done;
    const auto progress = rows->setAssetPath("", "look3", done.handler());
    // Removal has nothing to prepare, so the progress is already finished and the host already
    // changed when the call returns. Only the completion is put off, so callers see the same order
    // of events as with a real load.
    EXPECT_TRUE(progress->isFinished());
    EXPECT_EQ(path("look3"), "");
    EXPECT_FALSE(done.called) << "the completion runs on a later turn";
    ASSERT_TRUE(spinUntil([&] { return done.called; }));
    EXPECT_FALSE(done.error);
    EXPECT_EQ(choose("look3").title(), "无");
    EXPECT_FALSE(rows->rowViews("look3")->remove->isEnabled());
    EXPECT_EQ(choose("look3").toolTip(), "选择输入转换或 LUT；点击网格图标浏览缩略图");
}

// A stored path gives one change notice, once the action has closed and the look is
// among the recently used; a refused one gives none.
TEST_F(LUTAssetRowTest, AStoredPathNotifiesOnceAfterTheRecentList) {
    std::vector<std::string> notices;
    // Replaces the fixture's refresh. A notice counts as right only if no host action is open and
    // the new path is already first among the recent ones, so a notice sent before either step
    // would be recorded as early.
    editor.refresh = [&] {
        const std::vector<std::string> recent = library->recentPaths();
        const bool listed = !recent.empty() && recent.front() == "/luts/c.cube";
        notices.push_back(editor.host.actionDepth == 0 && listed ? "closed, listed" : "early");
    };
    qx::Error error;
    EXPECT_TRUE(rows->commitAssetPath("/luts/c.cube", "look1", &error));
    EXPECT_EQ(notices, std::vector<std::string>{"closed, listed"});
    editor.host.refused.insert(QXAssetsParameterID);
    EXPECT_FALSE(rows->commitAssetPath("/luts/d.cube", "look1", &error));
    EXPECT_EQ(notices.size(), 1u);
    // The refused commit has to close the action it opened as well. An unbalanced count would
    // leave the host inside an action.
    EXPECT_EQ(editor.host.actionStarts, editor.host.actionEnds);
}

TEST_F(LUTAssetRowTest, HostRefusalsKeepTheEarlierChoice) {
    editor.host.refused.insert(QXAssetsParameterID);
    qx::Error error;
    EXPECT_FALSE(rows->commitAssetPath("/luts/b.cube", "look0", &error));
    EXPECT_EQ(error.localizedDescription, "宿主未接受此 LUT，原来的选择已保留");
    EXPECT_EQ(error.domain, "com.quilo.color");

    struct NoActions : qx::testing::CountingHost {
        // Only the action API is withheld and every other request goes to the base host, so the
        // commit fails for lack of an action and not because a write was refused. The two cases
        // have different messages.
        fx::HostAPI* apiForProtocol(std::string_view name) override {
            return name == fx::CustomParameterActionAPI_v4::kProtocolName ? nullptr
                                                                          : CountingHost::apiForProtocol(name);
        }
    } host;
    // Apart from the host the whole context is null, so this failure also has to be reported
    // without a library, a writer or callbacks.
    QXLUTAssetRows bare({&host, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    EXPECT_FALSE(bare.commitAssetPath("/luts/b.cube", "look0", &error));
    EXPECT_EQ(error.localizedDescription, "宿主暂时无法应用 LUT，请重试");
}

TEST_F(LUTAssetRowTest, TheMenuListsTheLibraryAndPerformsAfterClosing) {
    nt::ScriptedMenuPresenter menus;
    menus.chooseNothing();
    nt::click(choose("look0"), {10, 10});
    ASSERT_EQ(menus.presentations().size(), 1u);
    EXPECT_EQ(menus.presentations()[0].titles,
              (std::vector<std::string>{"无", "", "缩略图浏览库…", "载入 LUT 文件…"}));
    // 26 is the height of the button in the layout test below, so the menu is placed against the
    // button and not at the click point {10, 10}.
    EXPECT_EQ(menus.presentations()[0].location, (ns::Point{0, 26}));
    EXPECT_TRUE(menus.presentations()[0].positioningTitle.empty());

    // 150 LUTs, some in a folder: the first 100 and the more-LUTs item.
    ASSERT_TRUE(ns::createDirectory(folder / "library/Film", true, nullptr));
    // Files 0 to 2 go into Film and 3 to 149 into the library folder itself. The three-digit
    // numbers make the order by name the same as the order by number.
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s/L%03d.cube", i < 3 ? "Film" : ".", i);
        writeText(folder / ("library/" + std::string(name)), cube(1));
    }
    ASSERT_TRUE(library->reload(nullptr));
    menus.chooseNothing();
    nt::click(choose("look0"), {10, 10});
    const std::vector<std::string>& titles = menus.presentations()[1].titles;
    EXPECT_EQ(titles.back(), "更多 LUT，请打开缩略图浏览库…");
    ASSERT_TRUE(spinUntil([] { return true; }));

    // A library entry chosen: performed on a later turn, then prepared and committed.
    const std::string chosen = library->entries()[5].path;
    menus.chooseTitle(library->entries()[5].name);
    nt::click(choose("look0"), {10, 10});
    // The click has returned and the menu has closed, yet no load has begun, because the chosen
    // item is performed on a later turn. The wait below is on the stored path since a menu choice
    // offers no completion.
    EXPECT_FALSE(rows->loading("look0"));
    ASSERT_TRUE(spinUntil([&] { return path("look0") == chosen; }));

    // The input row: camera profiles after "无".
    menus.chooseIndex(5);
    nt::click(choose("input"), {10, 10});
    const QXDescriptor* profiles = QXDescriptorForKey("inputProfile");
    EXPECT_EQ(menus.presentations().back().titles[5], profiles->options[5]);
    ASSERT_TRUE(spinUntil([&] { return editor.host.value("inputProfile") == 5; }));
    menus.chooseTitle("无");
    nt::click(choose("input"), {10, 10});
    ASSERT_TRUE(spinUntil([&] { return editor.host.value("inputProfile") == 0; }));
    EXPECT_EQ(path("input"), "");

    // The browse item goes to the browser of its row; a choice made while the
    // inspector leaves its window is dropped.
    menus.chooseTitle("缩略图浏览库…");
    nt::click(choose("look2"), {10, 10});
    ASSERT_TRUE(spinUntil([&] { return !browsed.empty(); }));
    EXPECT_EQ(browsed, std::vector<std::string>{"look2"});
    menus.chooseTitle("缩略图浏览库…");
    nt::click(choose("look2"), {10, 10});
    // The choice is already queued when shown turns false, so it is the later turn that has to
    // check again. A thing that must not happen cannot be waited for, hence the fixed 0.05 seconds
    // of run loop.
    shown = false;
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(browsed.size(), 1u);
}

TEST_F(LUTAssetRowTest, LookSwitchesWriteTheirParameter) {
    ASSERT_FALSE(rows->rowViews("look0")->eye);
    ASSERT_FALSE(rows->rowViews("input")->eye);
    // Row keys count from 0 and the parameters from 1: look1 switches look2Enabled and look4
    // switches look5Enabled. The refresh then brings the button to the host's value before the
    // first click toggles it.
    editor.host.set("look2Enabled", 1);
    rows->refreshRows(ns::Value(ns::Dictionary{}));
    nt::click(*rows->rowViews("look1")->eye, {5, 5});
    EXPECT_EQ(editor.host.value("look2Enabled"), 0);
    nt::click(*rows->rowViews("look1")->eye, {5, 5});
    EXPECT_EQ(editor.host.value("look2Enabled"), 1);
    nt::click(*rows->rowViews("look4")->eye, {5, 5});
    EXPECT_EQ(editor.host.value("look5Enabled"), 0);
    // The action finds its row by the sender's identifier. A key without a row and look0, which
    // has no switch, must both be ignored, and the unchanged count of writes shows it.
    ns::Button stray;
    stray.setIdentifier("look9");
    const int writes = editor.host.floatWrites;
    rows->lookEnabled(stray);
    stray.setIdentifier("look0");
    rows->lookEnabled(stray);
    EXPECT_EQ(editor.host.floatWrites, writes);
}

// A preset naming a LUT that is gone loads; the row then shows the slot empty and
// the user has been told which file to choose again.
TEST_F(LUTAssetRowTest, APresetWithAMissingLUTLeavesTheRowEmpty) {
    QXAssetState state;
    state.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value("/luts/old.cube")}}));
    ASSERT_TRUE(QXWriteAssets(&editor.host, state, ns::Time::zero()));
    rows->refreshRows(state.paths());
    EXPECT_EQ(choose("look0").title(), "old");
    // The slash operator binds tighter than plus, so the full path is built first and then joined
    // between the two pieces of JSON.
    const std::string text = R"({"format":"com.quilo.color.preset","version":2,"values":{},)"
                             R"("paths":{"look0":")" + folder / "gone.cube" + R"("}})";
    const auto preset = qx::QXReadPreset(text, nullptr);
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->missingLUTs, std::vector<std::string>{"gone.cube"});
    // A load still in flight could commit its own path after the preset and undo it, so loads are
    // cancelled before the preset is applied.
    rows->cancelAssetLoads();
    ASSERT_TRUE(qx::QXApplyPreset(&editor.host, *preset));
    // No refreshRows call stands between the preset and this check: the change notice of the write
    // has to empty the row by itself.
    EXPECT_EQ(choose("look0").title(), "无");
    EXPECT_FALSE(rows->rowViews("look0")->remove->isEnabled());
}

TEST(LUTAssetRowLayout, FramesFollowTheRowWidth) {
    qx::testing::CountingHost host;
    QXLUTAssetRows rows({&host, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    rows.assetRow("look2", "LUT 3");
    rows.assetRow("input", "输入");
    const qx::QXAssetRowViews& look = *rows.rowViews("look2");
    qx::QXLayoutAssetRow(look, 300);
    EXPECT_EQ(look.eye->frame(), (ns::Rect{0, 5, 18, 20}));
    EXPECT_EQ(look.browse->frame(), (ns::Rect{20, 4, 20, 24}));
    // The label ends at 94 with or without an eye (43 + 51 here, 25 + 69 for the input row), so
    // the choose buttons of all rows line up at 97.
    EXPECT_EQ(look.label->frame(), (ns::Rect{43, 7, 51, 18}));
    // The button takes what is left: 300 − 97 on its left − 55 for the folder and remove buttons
    // gives 148. At 180 the same sum would give only 28, but 65 is expected, so a narrow row does
    // not follow it.
    EXPECT_EQ(look.choose->frame(), (ns::Rect{97, 3, 148, 26}));
    EXPECT_EQ(look.folder->frame(), (ns::Rect{249, 4, 24, 24}));
    EXPECT_EQ(look.remove->frame(), (ns::Rect{277, 4, 22, 24}));
    const qx::QXAssetRowViews& input = *rows.rowViews("input");
    qx::QXLayoutAssetRow(input, 180);
    EXPECT_EQ(input.browse->frame(), (ns::Rect{0, 4, 20, 24}));
    EXPECT_EQ(input.label->frame(), (ns::Rect{25, 7, 69, 18}));
    EXPECT_EQ(input.choose->frame(), (ns::Rect{97, 3, 65, 26}));
    // The row carries a prefix while its buttons carry the bare key, which the button actions use
    // to find their slot.
    EXPECT_EQ(input.row->identifier(), "asset:input");
    for (const auto* button : {input.choose.get(), input.remove.get(), input.browse.get(), input.folder.get()})
        EXPECT_EQ(button->identifier(), "input");
}

}  // namespace
