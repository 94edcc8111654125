// SPDX-License-Identifier: Apache-2.0
// The inspector on the fake host: its sections and cards, the row rules, the layout
// pass against the layout arithmetic, refresh, and every user edit counted on the
// host (host actions, writes, undo groups).
#include "inspector/QXInspector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "appkit/NSApplication.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSRunLoop.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXInspectorLayout.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderDisc.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXTheme.h"
#include "renderer/QXRenderer.h"
#include "InspectorTestSupport.h"
#include "QXEditorTestHost.h"

namespace {

using qx::QXInspector;
using qx::QXInspectorCard;
using qx::testing::EditorHost;

// The keys come out in section order with duplicates kept, so a comparison against the result also
// checks the order of the sections and would show a section listed twice.
std::vector<std::string> keysOf(const std::vector<qx::QXPresentationSection>& sections) {
    std::vector<std::string> keys;
    for (const auto& s : sections) keys.push_back(s.key);
    return keys;
}

// A renderer that keeps every LUT preparation until the test finishes it.
class QXInspectorTestHoldingRenderer : public QXRenderer {
public:
    // The completion is stored rather than called, which leaves the load in flight for as long as
    // the test wants. The progress handed back is the same object that `held` keeps, so a test can
    // look at either one to see whether the inspector cancelled the load.
    std::shared_ptr<ns::Progress> prepareLUTPath(const std::string&, PrepareCompletion completion) override {
        held.push_back({std::make_shared<ns::Progress>(1), std::move(completion)});
        return held.back().first;
    }
    // One entry for each preparation, in the order of the requests. Tests that loop over cases
    // clear it first, so that `held[0]` is the load of the current case and the size check proves
    // that exactly the expected number of loads began.
    std::vector<std::pair<std::shared_ptr<ns::Progress>, PrepareCompletion>> held;
};

// GoogleTest builds a new fixture object for each test, so host values, refusals and counters
// don't leak from one test into the next. Within one test the host is shared: an inspector made in
// a later loop pass reads whatever an earlier pass wrote, such as unfolded cards.
class QXInspectorTest : public ::testing::Test {
protected:
    void SetUp() override { qxtest::inspectorDefaultsRoot(); }

    // The inspector over the host, laid out at `width` × 900, counters zeroed.
    std::shared_ptr<QXInspector> make(double width = 320) {
        // There is no renderer here, which is enough for tests that load no LUT. Tests that do
        // load one call QXInspector::make themselves with the holding renderer.
        auto inspector = QXInspector::make(&h.host, nullptr);
        inspector->setFrameSize({width, 900});
        inspector->layoutNow();
        // Zeroing comes last so that whatever construction and the first layout did on the host is
        // not counted against the edit under test.
        zero();
        return inspector;
    }
    // make() at the window's width as the window's content, laid out there.
    std::shared_ptr<QXInspector> makeInWindow(ns::Window& window) {
        // make() lays the inspector out and zeroes the counters before the window takes it; the
        // second layout below then runs after that zeroing. Tests that count writes therefore call
        // zero() again right before the action they measure.
        auto inspector = make(window.frame().size.width);
        window.setContentView(inspector);
        inspector->layoutNow();
        return inspector;
    }
    // Clears the counters and the recorded undo titles but leaves the parameter values and the
    // custom values as they are, so it can be called between two edits of one test without undoing
    // the first.
    void zero() {
        h.host.actionStarts = h.host.actionEnds = 0;
        h.host.floatWrites = h.host.customWrites = 0;
        h.host.actionsWithWrites = 0;
        h.host.undoStarts = h.host.undoEnds = 0;
        h.host.undoTitles.clear();
    }
    // The held preparation finishes after a reset cancelled it: it reports the
    // cancellation and writes nothing.
    void finishCancelledLoad(QXInspectorTestHoldingRenderer& renderer, const std::optional<qx::Error>& cancelled) {
        // Zeroing first keeps the writes of the reset itself out of the count at the end. The
        // completion is then called with a null error, meaning the preparation itself succeeded,
        // so the cancellation seen below must come from the inspector's own bookkeeping and not
        // from the renderer.
        zero();
        renderer.held[0].second(nullptr);
        // The report may arrive later than the completion call, so the helper spins until it is
        // there. It has to be an ASSERT because the next line dereferences the optional; a failure
        // here leaves just this helper, and the calling test goes on.
        ASSERT_TRUE(qxtest::spinUntil([&] { return cancelled.has_value(); }));
        EXPECT_TRUE(cancelled->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
        EXPECT_EQ(h.host.floatWrites + h.host.customWrites, 0);
    }
    // The setters below store straight into the host's custom values, without a host action, a
    // counted write or a change notice. An inspector that already exists shows the new state after
    // a refresh(), not before.
    void setToken(const QXInspectorToken& token) { h.host.custom[QXInspectorParameterID] = token.archive(); }
    // Reads back what the host holds rather than what the inspector believes, so it proves a write
    // arrived. The stored value has to unarchive, as the result is dereferenced at once.
    QXInspectorToken token() { return *QXInspectorToken::unarchive(h.host.custom[QXInspectorParameterID]); }
    void setAssets(const QXAssetState& state) { h.host.custom[QXAssetsParameterID] = state.archive(); }
    QXAssetState assets() { return *QXAssetState::unarchive(h.host.custom[QXAssetsParameterID]); }
    // Types into a field as a user does: begin editing, replace the text, commit.
    static void type(ns::TextField& field, const std::string& text) {
        // If the field refuses to edit, the ASSERT returns from this helper alone and the caller's
        // own expectations then fail. setString replaces the whole text, so the result doesn't
        // depend on where the caret was, and commitEditing is the step that leads to the write.
        ASSERT_TRUE(field.beginEditing());
        field.currentEditor()->setString(text);
        field.commitEditing();
    }

    // The inspectors receive a raw pointer to this host. As a fixture member it outlives the
    // inspectors that the test bodies keep in local variables.
    EditorHost h;
};

// ---------------------------------------------------------------- sections

TEST_F(QXInspectorTest, PresentationSectionsFollowTheStarterAndOutputFlags) {
    // The order matters beyond this test: resetSection() takes an index into it, so 0 is primary,
    // 1 spider, 2 base and 4 look wherever a literal index is used further down.
    const std::vector<std::string> tools = {"primary", "spider", "base", "skin", "look", "hsl", "curve", "grading",
                                            "primaries", "levels", "blackwhite", "balance", "mixer", "film", "lens"};
    auto withOutput = tools;
    withOutput.push_back("output");
    EXPECT_EQ(keysOf(qx::QXPresentationSections(false, false)), tools);
    EXPECT_EQ(keysOf(qx::QXPresentationSections(false, true)), withOutput);

    // The two flags act independently on the primary card. `separate` moves the output heading out
    // to a section of its own, and `cst` takes away the primary heading and changes the title.
    // With both set, `input` is the one heading left.
    struct Case {
        bool cst, separate;
        std::vector<std::string> headings;
        std::string title;
    };
    for (const Case& c : std::vector<Case>{{false, false, {"input", "primary", "output"}, "一级调色"},
                                           {false, true, {"input", "primary"}, "一级调色"},
                                           {true, false, {"input", "output"}, "CST 色彩空间转换"},
                                           {true, true, {"input"}, "CST 色彩空间转换"}}) {
        SCOPED_TRACE(testing::Message() << c.cst << c.separate);
        // The primary section comes first in all four combinations, so front() is the right one
        // whichever flags are set.
        const auto primary = qx::QXPresentationSections(c.cst, c.separate).front();
        EXPECT_EQ(primary.title, c.title);
        std::vector<std::string> headings;
        bool balance = false;
        for (const auto& row : primary.rows) {
            // rfind with position 0 is a starts-with test. The 8 is the length of "heading:", so
            // "heading:input" gives "input".
            if (row.key.rfind("heading:", 0) == 0) headings.push_back(row.key.substr(8));
            // The bypass switches and the two balance values exist as parameters but must not get
            // rows of their own here. The balance is edited through the single row
            // "primaryBalance" instead.
            EXPECT_NE(row.key.rfind("cmbypass", 0), 0u) << row.key;
            EXPECT_NE(row.key, "cmbalanceStrength");
            EXPECT_NE(row.key, "cmbalanceAngle");
            balance = balance || row.key == "primaryBalance";
        }
        EXPECT_EQ(headings, c.headings);
        EXPECT_EQ(primary.rows.front().key, "heading:input");
        EXPECT_EQ(primary.rows.front().title, "输入与工作空间");
        // The balance row belongs to the primary heading: it is there in the two cases without
        // `cst` and missing in the two with it.
        EXPECT_EQ(balance, std::find(c.headings.begin(), c.headings.end(), "primary") != c.headings.end());
        // The card's switch is the master parameter, and the three section switches it also
        // governs are listed in the order input, primary, output. The list is the same in all four
        // cases, even where the card shows no output or primary heading.
        EXPECT_EQ(primary.enabled, QXDescriptorForKey("primaryMasterEnabled")->pid);
        EXPECT_EQ(primary.enableParameters,
                  (std::vector<std::uint32_t>{QXSectionForKey("input")->enabled, QXSectionForKey("primary")->enabled,
                                              QXSectionForKey("output")->enabled}));
    }
    // Index 2 is the base card. It stands for two catalogue sections at once, so it carries the
    // switch of the `color` section as a second one next to its own.
    const auto base = qx::QXPresentationSections(false, true)[2];
    EXPECT_EQ(base.title, "基础调整");
    EXPECT_EQ(base.extraEnabled, QXSectionForKey("color")->enabled);
    std::vector<std::string> rows;
    for (const auto& r : base.rows) rows.push_back(r.key);
    EXPECT_EQ(rows, (std::vector<std::string>{"temperature", "tint", "exposure", "contrast", "highlights", "shadows",
                                              "whites", "blacks", "texture", "clarity", "dehaze", "vibrance",
                                              "saturation", "skinEnabled", "copyAutoGrade"}));
}

// The menu holds 16 items: the pull-down's own title followed by the 15 modules in card order. The
// output section is not offered, since it isn't a module that can be added.
TEST_F(QXInspectorTest, HeaderAndAddModuleMenu) {
    auto inspector = make();
    const auto titles = inspector->addModuleButton()->itemTitles();
    EXPECT_EQ(titles, (std::vector<std::string>{"＋ 添加模块", "一级调色", "蜘蛛盘校色仪", "基础调整", "肤色保护",
                                               "风格 LUT", "HSL 混色", "曲线", "颜色分级", "三原色", "色阶",
                                               "黑白混色", "色彩平衡", "通道混合器", "胶片模拟", "镜头畸变修复"}));
    EXPECT_TRUE(inspector->addModuleButton()->pullsDown());
    // Item 0 of a pull-down menu is the button's title, so item 3 is the third module. The section
    // key travels as the represented object, which lets code find a module without going through
    // its displayed title.
    EXPECT_EQ(inspector->addModuleButton()->itemAtIndex(3)->representedObject(), ns::Value("base"));
    ASSERT_EQ(inspector->themeButtons().size(), 2u);
    EXPECT_EQ(inspector->themeButtons()[0]->tag(), 7);
    EXPECT_EQ(inspector->themeButtons()[1]->accessibilityLabel(), "深色主题");
    EXPECT_EQ(inspector->accessibilityLabel(), "Quilo调色检查器");
    EXPECT_EQ(inspector->resetAllButton()->toolTip(), "恢复全部调色参数与 LUT");
    EXPECT_FALSE(inspector->brand()->isHidden());
    EXPECT_TRUE(inspector->subtitle()->isHidden());  // below 380
    // The theme buttons follow the theme, also after a change of the display options.
    {
        // The inner scope limits how long the dark theme and the changed display options are in
        // force, so the check after the block runs against the theme active by then.
        const qxtest::ScopedTheme dark(QXThemeDarkIndex);
        EXPECT_EQ(inspector->themeButtons()[1]->state(), ns::ControlStateValueOn);
        EXPECT_EQ(inspector->appearanceName(), ns::NSAppearanceNameDarkAqua);
        // The appearance is cleared on purpose. Without this step the check after the notification
        // would pass on the value set earlier and would not show that the inspector applies its
        // theme again when the display options change.
        inspector->setAppearanceName("");
        const qxtest::ScopedDisplayOptions options(ns::AccessibilityDisplayOptions{0});
        ns::Workspace::shared().notificationCenter().post(
            ns::WorkspaceAccessibilityDisplayOptionsDidChangeNotification, &ns::Workspace::shared());
        EXPECT_EQ(inspector->appearanceName(), ns::NSAppearanceNameDarkAqua);
    }
    // This compares with the current theme index instead of a fixed theme, so it holds whichever
    // theme is active once the block has ended.
    EXPECT_EQ(inspector->themeButtons()[0]->state() == ns::ControlStateValueOn, QXThemeIndex() == QXThemeLightIndex);
}

// ---------------------------------------------------------------- row rules

TEST_F(QXInspectorTest, RowRules) {
    // One line of the table is a row's key and its section plus the two pieces of state that
    // decide about it: the selected tab and the number of visible looks.
    struct Case {
        const char* id;
        const char* section;
        std::int64_t tab;
        std::int64_t looks;
        bool shown;
    };
    // The state is reused across the table with the tab and the looks overwritten for each case,
    // and its other flags keep their defaults. The later blocks set it back to {} so that no flag
    // carries over from one rule to the next.
    qx::QXRowRuleState state;
    // In an HSL key the number after the underscore is the tab it belongs to, so "hsl0_3" shows on
    // tab 3 and "hsl0_4" does not; tab 8 shows hslVisualize and no band rows. In a levels key the
    // first number is the tab. Look keys are offset by one: with two looks, "asset:look1" is the
    // second slot and is shown together with "look2Strength", while "asset:look2" and
    // "look3Strength" are hidden.
    for (const Case& c : std::vector<Case>{
             {"hsl0_3", "hsl", 3, 5, true},         {"hsl2_3", "hsl", 3, 5, true},
             {"hsl0_4", "hsl", 3, 5, false},        {"hslVisualize", "hsl", 3, 5, false},
             {"hslVisualize", "hsl", 8, 5, true},   {"hsl0_3", "hsl", 8, 5, false},
             {"curveGraph", "curve", 0, 5, true},   {"curve0_0", "curve", 0, 5, false},
             {"asset:look1", "look", 0, 2, true},   {"asset:look2", "look", 0, 2, false},
             {"postLUTStrength", "look", 0, 1, true}, {"look2Strength", "look", 0, 2, true},
             {"look3Strength", "look", 0, 2, false}, {"look2Enabled", "look", 0, 5, false},
             {"level1_0", "levels", 1, 5, true},    {"level1_0", "levels", 2, 5, false},
             {"toolMasks", "curve", 0, 5, false},   {"exposure", "base", 0, 5, true},
         }) {
        SCOPED_TRACE(c.id);
        state.tab = c.tab;
        state.visibleLooks = c.looks;
        EXPECT_EQ(qx::QXShowRow(state, c.id, c.section), c.shown);
    }
    // The legacy-input button only in a legacy project without managed colour.
    state = {};
    // Both conditions count for this row: the legacy flag alone shows it, and setting managedColor
    // on top hides it again. The flag stays set for the checks that follow.
    state.legacyInput = true;
    EXPECT_TRUE(qx::QXShowRow(state, "legacyInput", "primary"));
    state.managedColor = true;
    EXPECT_FALSE(qx::QXShowRow(state, "legacyInput", "primary"));
    // Managed colour keeps only the primary-grade page of the colour rows and the mix.
    EXPECT_FALSE(qx::QXShowRow(state, "heading:input", "primary"));
    EXPECT_TRUE(qx::QXShowRow(state, "cmmix", "primary"));
    // The skin switch of the base card follows the skin card.
    state = {};
    // The row disappears when the skin card exists and has been removed, and comes back as soon as
    // the card does.
    state.hasSkinCard = true;
    state.skinRemoved = true;
    EXPECT_FALSE(qx::QXShowRow(state, "skinEnabled", "base"));
    state.skinRemoved = false;
    EXPECT_TRUE(qx::QXShowRow(state, "skinEnabled", "base"));
}

// ---------------------------------------------------------------- cards

TEST_F(QXInspectorTest, CardsAndRowsAreBuiltOnce) {
    // There are 16 cards, the 15 modules and the output card. The output card is built here too
    // although it starts out removed, because a change of colour state shows or hides existing
    // cards instead of building new ones.
    auto inspector = make();
    ASSERT_EQ(inspector->cards().size(), 16u);
    const QXInspectorCard* look = inspector->cardForKey("look");
    ASSERT_NE(look, nullptr);
    // The order of the body is the order on screen, so each LUT slot must be followed by its own
    // strength row. The names are offset: "asset:look0" goes with "postLUTStrength", "asset:look1"
    // with "look2Strength", and so on up to "asset:look4" with "look5Strength".
    std::vector<std::string> body;
    for (const auto& v : look->body) body.push_back(v->identifier());
    // The mask panel opens every body.
    EXPECT_EQ(body, (std::vector<std::string>{"toolMasks", "asset:look0", "postLUTStrength", "asset:look1", "look2Strength",
                                              "asset:look2", "look3Strength", "asset:look3", "look4Strength",
                                              "asset:look4", "look5Strength"}));
    // The catalogue's look switches stay hidden for good.
    EXPECT_TRUE(inspector->controlForKey("look2Enabled")->row->isHidden());
    EXPECT_NE(look->add, nullptr);
    // Kinds: a bool is a checkbox, a popup a pop-up, a float a slider with a field.
    const auto* toggle = inspector->controlForKey("hslVisualize");
    // A control record has one pointer for each kind of view, and those that don't fit the
    // parameter's kind stay null. Code that handles a control can therefore test the pointer
    // instead of looking the kind up again.
    EXPECT_TRUE(toggle->toggle && !toggle->slider && !toggle->field);
    const auto* exposure = inspector->controlForKey("exposure");
    EXPECT_TRUE(exposure->slider && exposure->field && exposure->itemEnabled && !exposure->toggle);
    EXPECT_DOUBLE_EQ(exposure->slider->minValue(), -5);
    // The field's tag is the parameter id, which ties an edit of the field to the parameter it
    // belongs to.
    EXPECT_EQ(exposure->field->tag(), QXDescriptorForKey("exposure")->pid);
    // Popup parameters without a control in the inspector are skipped. For the others the number
    // of items must equal the number of options, because a selected index is used as an index into
    // the descriptor's lists.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.kind == QXParameterKind::Popup)
            if (const auto* c = inspector->controlForKey(d.key)) {
                ASSERT_NE(c->popup, nullptr) << d.key;
                EXPECT_EQ(c->popup->numberOfItems(), static_cast<std::int64_t>(d.options.size()));
            }
    // Card tags are their indices; identifiers their section keys.
    for (std::size_t i = 0; i < inspector->cards().size(); ++i) {
        // The header's tag and the card's place in cards() must stay equal: the index that
        // resetSection() takes is the same number, so reordering the cards without retagging them
        // would make a header act on another card.
        EXPECT_EQ(inspector->cards()[i].header->tag(), static_cast<std::int64_t>(i));
        EXPECT_EQ(inspector->cards()[i].view->identifier(), inspector->cards()[i].section.key);
    }
}

// The section table follows the catalogue entry for entry, so that a section the
// catalogue gains shows up here as a missing entry rather than as a card that quietly
// lacks its controls; and a section's builder is what gives its card views beyond its
// parameter rows.
TEST_F(QXInspectorTest, EverySectionOfTheCatalogueHasItsEntryInTheSectionTable) {
    const auto table = QXInspector::sectionTable();
    const auto catalogue = QXSections();
    // The sizes are compared with ASSERT because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(table.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        EXPECT_EQ(table[i].key, catalogue[i].key) << i;
        // This compares addresses, not contents: the lookup has to answer the table's own entry. A
        // key that isn't in the table gives null, as the check after the loop shows.
        EXPECT_EQ(QXInspector::sectionHandlers(catalogue[i].key), &table[i]) << catalogue[i].key;
    }
    EXPECT_EQ(QXInspector::sectionHandlers("nosuch"), nullptr);
    // All four flag combinations are walked, so the section that exists just with a separate
    // output is looked up as well.
    for (bool cst : {false, true})
        for (bool separate : {false, true})
            for (const auto& s : qx::QXPresentationSections(cst, separate))
                EXPECT_NE(QXInspector::sectionHandlers(s.key), nullptr) << s.key;

    auto inspector = make();
    for (const QXInspectorCard& card : inspector->cards()) {
        // Collects the views of a card that are neither parameter rows nor the shared mask panel.
        // Such extra views must be present exactly when the section's entry has a builder; a
        // builder that adds nothing fails as much as extra views without a builder.
        std::vector<std::string> own;
        for (const auto& v : card.body) {
            const bool row = std::any_of(card.section.rows.begin(), card.section.rows.end(),
                                         [&](const auto& r) { return r.key == v->identifier(); });
            if (!row && v->identifier() != "toolMasks") own.push_back(v->identifier());
        }
        const QXInspector::SectionHandlers* handlers = QXInspector::sectionHandlers(card.section.key);
        ASSERT_NE(handlers, nullptr) << card.section.key;
        EXPECT_EQ(!own.empty(), handlers->build != nullptr) << card.section.key;
    }
}

// ---------------------------------------------------------------- layout

TEST_F(QXInspectorTest, LayoutMatchesTheArithmeticAtEachWidth) {
    // The expected positions are worked out again here from the metrics and the row heights and
    // then compared with the real frames. A change of a margin or gap in the layout has to be made
    // in this arithmetic too.
    for (double width : {280.0, 320.0, 400.0}) {
        SCOPED_TRACE(width);
        auto inspector = make(width);
        const auto metrics = qx::QXInspectorMetricsForBounds(inspector->bounds().size);
        const auto card = qx::QXCardMetricsForContentWidth(inspector->scroll()->contentSize().width);
        // The first card starts at 8 and the next one at 8 plus the height of the first plus a gap
        // of 12, and so on down the stack.
        double y = 8;
        double rowsSeen = 0;
        for (const QXInspectorCard& c : inspector->cards()) {
            // A removed card must be hidden and must not advance y; otherwise it would leave a
            // hole in the stack.
            if (c.removed) {
                EXPECT_TRUE(c.view->isHidden()) << c.section.key;
                continue;
            }
            // Q adds up the full heights of the shown rows, while a row's frame is one point lower
            // than its height. A row of height 34 would be drawn 33 high and the next would start
            // 34 further down, which leaves a line of one point between them.
            double Q = 0;
            for (const auto& row : c.body)
                if (!row->isHidden()) {
                    // Each shown row is at (12, A + rows above, U − 24, h − 1).
                    EXPECT_EQ(row->frame(), ns::Rect(12, card.headerArea + Q, card.cardWidth - 24,
                                                     inspector->heightForRow(*row) - 1))
                        << row->identifier();
                    Q += inspector->heightForRow(*row);
                }
            // A folded card is one that shows no rows at all, so the flag and the sum must agree.
            // A card that is unfolded but has no shown row would fail here.
            EXPECT_EQ(c.collapsed, Q == 0) << c.section.key;
            EXPECT_EQ(c.view->frame(), ns::Rect(16, y, card.cardWidth, qx::QXCardHeight(Q, card.headerArea)))
                << c.section.key;
            rowsSeen += Q;
            // The gap is added after the last card as well, so the stack height compared below
            // includes 12 points under the last card.
            y += c.view->frame().size.height + 12;
        }
        // Guards against a hollow pass: if every card were folded, the row checks above would not
        // have run at all.
        EXPECT_GT(rowsSeen, 0);
        EXPECT_DOUBLE_EQ(inspector->stackHeight(), y);
        const auto viewport = qx::QXLayoutInspectorViewport(metrics, y, inspector->maximumViewportHeight(), 0);
        EXPECT_EQ(inspector->scroll()->frame(), viewport.scrollView);
        EXPECT_EQ(inspector->scroll()->hasVerticalScroller(), viewport.showsVerticalScroller);
        // Folding every card but the first leaves a stack shorter than the viewport.
        EXPECT_EQ(inspector->saveButton()->frame(), qx::QXLayoutInspectorHeader(metrics).actions[0]);
    }
}

// Every shown control of a card, with its frame in the card.
std::vector<std::pair<ns::Control*, ns::Rect>> shownControlsOfCard(ns::View& card) {
    // Walks the view tree with an explicit stack, so the controls come out in no visual order. The
    // frames are converted to the card's coordinates, which makes controls from different rows
    // comparable. A control inside another control is listed as well, and the callers have to
    // allow for that.
    std::vector<std::pair<ns::Control*, ns::Rect>> out;
    std::vector<ns::View*> stack{&card};
    while (!stack.empty()) {
        ns::View* view = stack.back();
        stack.pop_back();
        for (const auto& sub : view->subviews()) {
            // Skipping a hidden view also skips everything below it, since its subviews are not
            // pushed. A control that isn't hidden itself but sits in a hidden row is thus rightly
            // left out.
            if (sub->isHidden()) continue;
            if (auto* control = dynamic_cast<ns::Control*>(sub.get()))
                out.emplace_back(control, sub->convertRectToView(sub->bounds(), &card));
            stack.push_back(sub.get());
        }
    }
    return out;
}

// No enabled control shares any of its area with another shown control (a disabled
// one over it would take its clicks).
void expectEnabledControlsUncovered(const QXInspector& inspector, const std::string& where) {
    for (const QXInspectorCard& card : inspector.cards()) {
        if (card.view->isHidden()) continue;
        const auto controls = shownControlsOfCard(*card.view);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const auto& [a, frameA] = controls[i];
            // Starting at i + 1 takes each pair once and never compares a control with itself.
            for (std::size_t j = i + 1; j < controls.size(); ++j) {
                const auto& [b, frameB] = controls[j];
                // A pair is ignored just when both controls are disabled. One enabled control is
                // enough to require free space, whichever of the two lies on top.
                if (!a->isEnabled() && !b->isEnabled()) continue;
                // A control nested in another one overlaps it by its nature, so such pairs are no
                // conflict.
                if (a->isDescendantOf(b) || b->isDescendantOf(a)) continue;
                const ns::Rect overlap = ns::IntersectionRect(frameA, frameB);
                // Both sides must be greater than zero, so controls that merely touch are allowed:
                // spans 0 to 10 and 10 to 20 meet with an overlap of width 0.
                EXPECT_FALSE(overlap.size.width > 0 && overlap.size.height > 0)
                    << where << " " << card.section.key << ": \"" << a->accessibilityLabel() << "\" "
                    << ns::StringFromRect(frameA) << " and \"" << b->accessibilityLabel() << "\" "
                    << ns::StringFromRect(frameB);
            }
        }
    }
}

// Every page of every tabbed card: the HSL swatches and the segmented controls.
void forEachCardPage(QXInspector& inspector, const std::function<void(const std::string&)>& check) {
    // The first call covers the page the cards are on when the function is entered. The text
    // passed to `check` names the page and ends up in the failure message.
    check("");
    for (const QXInspectorCard& card : inspector.cards())
        for (const auto& view : card.body)
            for (const auto& sub : view->subviews()) {
                // The click changes the page through the control's own action, and the layout has
                // to follow before the check, or the frames of the page before would be examined.
                // The loop goes on over the same cards and views afterwards, which works because a
                // page change hides and shows rows without rebuilding the cards.
                if (auto* swatch = dynamic_cast<QXSwatchButton*>(sub.get())) {
                    swatch->performClick();
                    inspector.layoutNow();
                    check("swatch " + std::to_string(swatch->tag()));
                }
            }
    for (const QXInspectorCard& card : inspector.cards())
        for (const auto& view : card.body)
            if (auto* segmented = dynamic_cast<ns::SegmentedControl*>(view.get()))
                for (std::int64_t k = 1; k < segmented->segmentCount(); ++k) {
                    // Setting the segment from code stands in for the user's choice, so
                    // tabChanged() is called by hand to make the inspector react. The control is
                    // left on its last segment when the loop moves on to the next card.
                    segmented->setSelectedSegment(k);
                    inspector.tabChanged(*segmented);
                    inspector.layoutNow();
                    check(segmented->identifier() + " " + std::to_string(k));
                }
}

TEST_F(QXInspectorTest, NoEnabledControlOfAnyCardIsCovered) {
    for (double width : {280.0, 320.0, 400.0}) {
        auto inspector = make(width);
        // Folded cards show no rows, so they are opened first. The click toggles, and the fold
        // state is kept in the shared host: on the second and third width the cards are already
        // open, and a click without the `collapsed` test would close them again.
        for (const QXInspectorCard& card : inspector->cards())
            if (card.collapsed && !card.removed) card.header->performClick();
        // The number of looks changes how many rows the look card has and where its last controls
        // end up, so each count from 1 to 5 is laid out and examined.
        for (std::int64_t looks = 1; looks <= 5; ++looks) {
            inspector->setVisibleLooks(looks);
            inspector->layoutNow();
            expectEnabledControlsUncovered(*inspector, std::to_string(width) + " looks " + std::to_string(looks));
        }
        forEachCardPage(*inspector, [&](const std::string& page) {
            expectEnabledControlsUncovered(*inspector, std::to_string(width) + " " + page);
        });
    }
    // The workspace editor of each card, at the workspace window's widths.
    std::vector<std::string> keys;
    // This inspector serves just to list the section keys. An editor made with a key holds that
    // one card, so the loops below build a separate editor for each key and width.
    const auto standalone = make();
    for (const QXInspectorCard& card : standalone->cards()) keys.push_back(card.section.key);
    for (const std::string& key : keys)
        for (double width : {424.0, 760.0, 1040.0}) {
            auto editor = QXInspector::make(&h.host, nullptr, key);
            editor->setFrame({0, 0, width, 260});
            for (std::int64_t looks : {1, 5}) {
                editor->setVisibleLooks(looks);
                editor->layoutNow();
                expectEnabledControlsUncovered(*editor, "workspace " + std::to_string(width));
            }
            forEachCardPage(*editor, [&](const std::string& page) {
                expectEnabledControlsUncovered(*editor, "workspace " + std::to_string(width) + " " + page);
            });
        }
}

// Every shown control lies inside each of its enclosing views up to its card: a
// click reaches a view only through the frames of all its ancestors.
void expectControlsInsideTheirCards(const QXInspector& inspector, const std::string& where) {
    for (const QXInspectorCard& card : inspector.cards()) {
        if (card.view->isHidden()) continue;
        for (const auto& [control, frame] : shownControlsOfCard(*card.view)) {
            // Climbs from the control to its card and requires the control to lie within the
            // bounds of each view on the way. A button that sticks out of its row may still lie
            // inside the card and be drawn, but a click on the part outside the row would not
            // reach it.
            for (ns::View* outer = control->superview(); outer; outer = outer->superview()) {
                const ns::Rect inOuter = control->convertRectToView(control->bounds(), outer);
                EXPECT_TRUE(ns::ContainsRect(outer->bounds(), inOuter))
                    << where << " " << card.section.key << ": \"" << control->accessibilityLabel() << "\" "
                    << ns::StringFromRect(inOuter) << " outside " << ns::StringFromRect(outer->bounds());
                // The test for the card comes after the expectation, so the card itself is checked
                // as well before the climb ends. The views above the card, which scroll, are
                // deliberately not part of the rule.
                if (outer == card.view.get()) break;
            }
        }
    }
}

TEST_F(QXInspectorTest, EveryShownControlLiesInsideItsCard) {
    for (double width : {280.0, 320.0, 400.0}) {
        auto inspector = make(width);
        for (const QXInspectorCard& card : inspector->cards())
            if (card.collapsed && !card.removed) card.header->performClick();
        // One look and five looks are the two ends: the shortest and the tallest form of the look
        // card.
        for (std::int64_t looks : {1, 5}) {
            inspector->setVisibleLooks(looks);
            inspector->layoutNow();
            expectControlsInsideTheirCards(*inspector, std::to_string(width) + " looks " + std::to_string(looks));
        }
        forEachCardPage(*inspector, [&](const std::string& page) {
            expectControlsInsideTheirCards(*inspector, std::to_string(width) + " " + page);
        });
    }
}

TEST_F(QXInspectorTest, TheSpiderLinkBoxTakesItsClickAtEveryWidth) {
    for (double width : {280.0, 320.0, 400.0}) {
        SCOPED_TRACE(width);
        ns::Window window{{0, 0, width, 900}, ns::WindowStyleMaskBorderless};
        auto inspector = makeInWindow(window);
        ns::Button& link = *inspector->spiderPanel()->link();
        ASSERT_FALSE(link.isHidden());
        // The box may lie below the visible part of the stack. Without scrolling, the hit test
        // would be cut off by the clip view and could not reach it.
        link.scrollRectToVisible(link.bounds());
        // An empty asset state counts as linked, so the box starts switched on. The last line of
        // the loop has to bring that state back, because the next width reads the same host.
        ASSERT_EQ(link.state(), ns::ControlStateValueOn);
        zero();
        // The middle of the box, sent through the window: it must hit the box itself.
        const ns::Point middle{link.bounds().size.width / 2, link.bounds().size.height / 2};
        // A null target view means window coordinates. The hit has to be the box itself; a
        // neighbour or a label lying over it would take the click although the box looks right on
        // screen.
        EXPECT_EQ(window.contentView()->hitTest(link.convertPointToView(middle, nullptr)), &link);
        ns::testing::click(link, middle);
        // Read from the host and not from the button, so this shows that the click was stored. One
        // custom write within one writing action is the whole cost of it.
        EXPECT_FALSE(QXReadAssets(&h.host, ns::Time()).spiderLinked());
        EXPECT_EQ(h.host.customWrites, 1);
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        EXPECT_EQ(link.state(), ns::ControlStateValueOff);
        link.performClick();  // on again for the next width
    }
}

TEST_F(QXInspectorTest, TheLastStrengthResetOfTheLookCardTakesItsClick) {
    auto inspector = make();
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    window.setContentView(inspector);
    const QXInspectorCard& look = *inspector->cardForKey("look");
    // The look card is folded by default, so this click opens it.
    look.header->performClick();
    inspector->layoutNow();
    // In both passes the row under test is the last strength row: look5Strength with five looks,
    // look2Strength with two. The "+" lies close to that row, and its state differs between the
    // passes.
    for (const char* key : {"look5Strength", "look2Strength"}) {
        SCOPED_TRACE(key);
        // With five looks shown, then with two (the "+" enabled).
        if (std::string(key) == "look2Strength") {
            inspector->setVisibleLooks(2);
            inspector->layoutNow();
        }
        // The value is set behind the inspector's back, so a refresh is needed to make the views
        // show it before the reset button is used.
        h.host.set(key, 0.25);
        inspector->refresh();
        ns::Button& reset = *inspector->controlForKey(key)->reset;
        reset.scrollRectToVisible(reset.bounds());
        zero();
        ns::testing::click(reset, {reset.bounds().size.width / 2, reset.bounds().size.height / 2});
        EXPECT_DOUBLE_EQ(h.host.value(key), QXDescriptorForKey(key)->defaultValue);
        EXPECT_EQ(h.host.floatWrites, 1);
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        h.expectGroups(0);
    }
    // The "+" shows the next look, from the row of the card's tool buttons.
    ns::Button& add = *look.add;
    // Two of the five looks are shown at this point, so the "+" must be enabled, and one click
    // goes from 2 to 3.
    ASSERT_TRUE(add.isEnabled());
    add.scrollRectToVisible(add.bounds());
    ns::testing::click(add, {add.bounds().size.width / 2, add.bounds().size.height / 2});
    EXPECT_EQ(inspector->visibleLooks(), 3);
}

// The rows (top to bottom) of the pixels in which two drawings of a view differ.
struct LUTRowInk {
    // The height from the first to the last differing row, counting both ends. It is a span, not a
    // count: rows in between that don't differ are included.
    int rows = 0;
    int pixels = 0;
};
// Both drawings must have the same size, as the loops run over the size of the first. With
// differing pixels from row 4 to row 13 the span is 13 - 4 + 1 = 10; with none at all `top` stays
// -1 and the span is 0.
LUTRowInk lutRowInkBetween(const ns::BitmapImageRep& a, const ns::BitmapImageRep& b) {
    LUTRowInk ink;
    int top = -1, bottom = -1;
    for (int y = 0; y < a.pixelsHigh(); ++y)
        for (int x = 0; x < a.pixelsWide(); ++x) {
            const ns::Color p = a.colorAt(x, y), q = b.colorAt(x, y);
            const double d = std::fabs(p.alphaComponent() - q.alphaComponent()) +
                             std::fabs(p.redComponent() - q.redComponent()) +
                             std::fabs(p.greenComponent() - q.greenComponent()) +
                             std::fabs(p.blueComponent() - q.blueComponent());
            // The limit applies to the sum of the four channel differences, so faint differences
            // don't count as ink: 0.04 in each channel adds up to 0.16 and is skipped.
            if (d < 0.2) continue;
            ++ink.pixels;
            if (top < 0) top = y;
            bottom = y;
        }
    ink.rows = top < 0 ? 0 : bottom - top + 1;
    return ink;
}

// What a button's title or image adds to its drawing.
LUTRowInk lutButtonInk(QXThemeButton& button) {
    // The button is drawn as it is and then with its title and image taken away, so the difference
    // is just the glyph or symbol without bezel and background. The old title and image are put
    // back before returning, and the caller's button looks the same as before.
    const auto drawn = qxtest::drawViewDirectly(button);
    const std::string title = button.title();
    const auto image = button.image();
    button.setTitle("");
    button.setImage(nullptr);
    const auto bare = qxtest::drawViewDirectly(button);
    button.setTitle(title);
    button.setImage(image);
    return lutRowInkBetween(*drawn, *bare);
}

TEST_F(QXInspectorTest, EachLUTRowShowsItsOwnLabelAndWholeButtons) {
    for (double width : {280.0, 320.0, 400.0}) {
        SCOPED_TRACE(width);
        auto inspector = make(width);
        ns::Window window{{0, 0, width, 900}, ns::WindowStyleMaskBorderless};
        window.setContentView(inspector);
        // The click toggles and the fold state lives in the shared host, so the card is opened
        // just when it is still folded.
        if (inspector->cardForKey("look")->collapsed) inspector->cardForKey("look")->header->performClick();
        inspector->layoutNow();
        // Started anew for each width, because labels are compared with the others of the same
        // inspector.
        std::vector<std::vector<std::uint8_t>> labels;
        for (int n = 0; n < 5; ++n) {
            const std::string key = "look" + std::to_string(n);
            SCOPED_TRACE(key);
            const qx::QXInspectorAssetRow& row = inspector->assetButtons().at(key);
            // The whole title fits its label, and no two labels draw alike.
            EXPECT_LE(row.label->fittingSize().width, row.label->frame().size.width);
            const auto label = qxtest::drawViewDirectly(*row.label);
            const auto* bytes = label->bitmapData();
            // Copies the raw pixels out of the bitmap, bytes per row times rows, so that they
            // outlive the bitmap of this pass. Comparing pixels instead of titles also catches two
            // different titles that were cut off to the same visible text.
            labels.emplace_back(bytes, bytes + label->bytesPerRow() * label->pixelsHigh());
            for (std::size_t m = 0; m + 1 < labels.size(); ++m) EXPECT_NE(labels[m], labels.back()) << m;
            // "▦" and "×" draw whole (an ellipsis is two pixels high), the folder its symbol.
            EXPECT_GE(lutButtonInk(*row.browse).rows, 10);
            EXPECT_GE(lutButtonInk(*row.remove).rows, 5);
            EXPECT_GE(lutButtonInk(*row.folder).pixels, 12);
            // Every button takes a click at its middle.
            for (QXThemeButton* button : {row.browse.get(), row.choose.get(), row.folder.get(), row.remove.get(),
                                          row.eye.get()}) {
                // A row need not have all five buttons; the missing ones are null and are skipped.
                if (!button) continue;
                button->scrollRectToVisible(button->bounds());
                const ns::Point middle =
                    button->convertPointToView({button->bounds().midX(), button->bounds().midY()}, nullptr);
                // The hit may be a view inside the button, so a descendant counts as a hit. Null
                // means that some enclosing view cut the point off.
                ns::View* hit = window.contentView()->hitTest(middle);
                EXPECT_TRUE(hit && hit->isDescendantOf(button)) << button->accessibilityLabel();
            }
        }
    }
}

TEST_F(QXInspectorTest, DefaultHeightAndFoldsFromTheDefaultRule) {
    auto inspector = make();
    // Expanded by default: primary, base and spider; the rest folded.
    for (const QXInspectorCard& c : inspector->cards()) {
        if (c.removed) continue;
        // These three keys are the default fold rule for a host without stored folds. The test
        // with refused stored values relies on the same rule for primary and curve.
        const bool expanded = c.section.key == "primary" || c.section.key == "base" || c.section.key == "spider";
        EXPECT_EQ(c.collapsed, !expanded) << c.section.key;
    }
    // The output card is removed outside the unified colour state.
    EXPECT_TRUE(inspector->cardForKey("output")->removed);
    EXPECT_GT(inspector->maximumViewportHeight(), 212);
    // With the default cards open the stack is taller than the limit, so the preferred height is
    // the limit itself.
    EXPECT_DOUBLE_EQ(inspector->preferredHeight(), inspector->maximumViewportHeight());
    EXPECT_EQ(inspector->intrinsicContentSize().height, inspector->preferredHeight());
}

TEST_F(QXInspectorTest, ScrollerAppearsOnlyWhenTheStackOverflowsAndClipFollowsCollapse) {
    auto inspector = make();
    // The frame is made much taller than needed so that the inspector's own cap limits the
    // viewport, and not the lack of room in the frame.
    inspector->setFrameSize({320, 3000});
    inspector->layoutNow();
    // The viewport is capped at the default height, so the expanded stack overflows.
    const double stack = inspector->stackHeight();
    const double V = inspector->scroll()->frame().size.height;
    // The half point is a tolerance: a stack that exceeds the viewport by a rounding difference
    // must not bring up a scroller.
    EXPECT_EQ(inspector->scroll()->hasVerticalScroller(), stack > V + 0.5);
    ns::ClipView* clip = inspector->scroll()->contentView();
    // Scrolls to the very end. Once the stack gets shorter this origin lies beyond it, which is
    // the situation the clamping has to deal with.
    clip->setBoundsOrigin({0, std::max(stack - V, 0.0)});
    // Folding the tall cards shortens the stack; the clip origin is clamped.
    for (const char* key : {"primary", "spider", "base"}) {
        // Reads, changes and stores the whole token for each key. setFolds() replaces the complete
        // dictionary, so the copy keeps the folds stored in the passes before.
        QXInspectorToken t = token();
        ns::Dictionary folds = t.folds().mutableDictionary();
        folds[key] = ns::Value(true);
        t.setFolds(ns::Value(folds));
        setToken(t);
    }
    inspector->refresh();
    inspector->layoutNow();
    const double shorter = inspector->stackHeight();
    EXPECT_LT(shorter, stack);
    // Measured again, because the viewport may shrink together with the stack. If the shorter
    // stack fits, the expected origin is 0; otherwise it is the new end of the scroll range.
    const double V2 = inspector->scroll()->frame().size.height;
    EXPECT_DOUBLE_EQ(clip->bounds().origin.y, std::max(shorter - V2, 0.0));
    EXPECT_EQ(inspector->scroll()->hasVerticalScroller(), shorter > V2 + 0.5);
}

// ---------------------------------------------------------------- refresh

TEST_F(QXInspectorTest, RefreshShowsHostValues) {
    // The values are in the host before the inspector is made, so the first three checks look at
    // what its construction reads, without a refresh by hand.
    h.host.set("exposure", NAN);
    h.host.set("postLUTStrength", 0.5);
    h.host.set("contrast", 40);
    auto inspector = make();
    const auto* exposure = inspector->controlForKey("exposure");
    EXPECT_DOUBLE_EQ(exposure->slider->doubleValue(), 0);  // the default for NaN
    EXPECT_EQ(exposure->field->stringValue(), "0.00");
    EXPECT_EQ(inspector->controlForKey("postLUTStrength")->field->stringValue(), "50%");
    EXPECT_EQ(inspector->controlForKey("contrast")->field->stringValue(), "40");
    // A value that rounds to zero shows no sign, whatever its format.
    h.host.set("exposure", -0.001);
    h.host.set("postLUTStrength", -0.001);
    h.host.set("contrast", -0.4);
    inspector->refresh();
    EXPECT_EQ(exposure->field->stringValue(), "0.00");
    EXPECT_EQ(inspector->controlForKey("postLUTStrength")->field->stringValue(), "0%");
    EXPECT_EQ(inspector->controlForKey("contrast")->field->stringValue(), "0");
    // A strength of range 0..100 shows its value as the percentage.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.key.size() > 8 && d.key.substr(d.key.size() - 8) == "Strength" && d.max > 1) {
            // The same field text rule has to tell the two scales apart: 0.5 on a range up to 1 is
            // "50%", while 40 on a range up to 100 is "40%" and not "4000%".
            EXPECT_EQ(qx::QXInspectorFieldText(d, 40), "40%") << d.key;
            break;
        }
    // The popup of a stored value that is not allowed shows its first item.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.kind == QXParameterKind::Popup && !d.values.empty() && inspector->controlForKey(d.key)) {
            // A number outside the descriptor's list is stored directly under the parameter id.
            // The first suitable popup is enough, hence the break.
            h.host.values[d.pid] = 12345;
            inspector->refresh();
            EXPECT_EQ(inspector->controlForKey(d.key)->popup->indexOfSelectedItem(), 0) << d.key;
            break;
        }
}

// What a refresh sets beyond the parameter rows reaches each section's own views: the
// balance puck, the mix row's name and the card switch's help of the primary card, the
// curve and grading editors, and the spider panel's mesh and link.
TEST_F(QXInspectorTest, RefreshShowsTheHostInEachSectionsOwnViews) {
    auto inspector = make();
    auto* mix = inspector->controlForKey("cmmix");
    const QXInspectorCard* primary = inspector->cardForKey("primary");
    ASSERT_TRUE(mix && primary && inspector->spiderPanel());
    EXPECT_EQ(mix->label->stringValue(), "CST 混合");
    EXPECT_EQ(primary->enabled->toolTip(), "启停此层输入、一级调色与输出转换");

    const QXDescriptor* hue = QXDescriptorForKey(qx::QXWheelHueKey(1));
    ASSERT_NE(hue, nullptr);
    // A quarter of the way up the range gives a value that lies inside it and differs from the
    // lower end, so a wheel that didn't take the host's hue would show.
    const double hueValue = hue->min + 0.25 * (hue->max - hue->min);
    h.host.set(hue->key, hueValue);
    h.host.set("channel0X0", 0.25);
    h.host.set("cmbalanceAngle", 90);
    h.host.set("cmbalanceStrength", 0.5);
    QXAssetState state;
    // Colour management in the asset state changes two texts of the primary card: the name of the
    // mix row and the help of the switch. The checks before this point pin the texts without it.
    state.setColorManagement(QXManagedColorDefaults());
    // The mesh is stored as bytes, and its 12 hues are what the disc's hue count shows later on.
    state.setSpiderMesh(ns::Value::data(qx::meshData(qx::neutralMesh(12, 8))));
    state.setSpiderLinked(false);
    setAssets(state);
    inspector->refresh();

    EXPECT_EQ(mix->label->stringValue(), "调色混合");
    EXPECT_EQ(primary->enabled->toolTip(), "启停此层一级调色；全局色彩管理保持当前方式");
    // The counters make sure that each kind of editor was really met. If a cast stopped matching,
    // its branch would be skipped without a sound, and just the count at the end would tell.
    int curves = 0, wheels = 0, pucks = 0;
    for (ns::View* g : inspector->graphics()) {
        if (auto* curve = dynamic_cast<qx::QXCurvePanel*>(g)) {
            ++curves;
            EXPECT_DOUBLE_EQ(curve->values().at("channel0X0"), 0.25);
        } else if (auto* panel = dynamic_cast<qx::QXWheelPanel*>(g)) {
            ++wheels;
            EXPECT_DOUBLE_EQ(panel->wheels()[1]->hue(), hueValue);
        } else if (auto* puck = dynamic_cast<qx::QXPrimaryBalanceWheel*>(g)) {
            ++pucks;
            EXPECT_FLOAT_EQ(puck->angle(), 90);
            EXPECT_FLOAT_EQ(puck->strength(), 0.5);
        }
    }
    EXPECT_EQ(std::vector<int>({curves, wheels, pucks}), std::vector<int>({1, 1, 1}));
    EXPECT_EQ(inspector->spiderPanel()->disc()->hueCount(), 12);
    EXPECT_FALSE(inspector->spiderPanel()->linked());
}

TEST_F(QXInspectorTest, RefreshDimsSwitchedOffSectionsAndRows) {
    auto inspector = make();
    const QXInspectorCard* curve = inspector->cardForKey("curve");
    // 0.4 and not 0: a value that is greater than zero can still read as off, so the switch has to
    // round the parameter and not test it for zero.
    h.host.values[*curve->section.enabled] = 0.4;
    h.host.set("exposureEnabled", 0);
    inspector->refresh();
    EXPECT_EQ(curve->enabled->state(), ns::ControlStateValueOff);
    EXPECT_EQ(curve->enabled->toolTip(), "启用本组，保留展开状态");
    // A section that is switched off keeps its rows in place and draws them at 45 percent opacity,
    // so its settings stay readable. A row's own switch does the same to its slider alone.
    for (const auto& row : curve->body) EXPECT_DOUBLE_EQ(row->alphaValue(), 0.45);
    const auto* exposure = inspector->controlForKey("exposure");
    EXPECT_EQ(exposure->itemEnabled->state(), ns::ControlStateValueOff);
    EXPECT_DOUBLE_EQ(exposure->slider->alphaValue(), 0.45);
    // The base card stays on while its second switch is on.
    const QXInspectorCard* base = inspector->cardForKey("base");
    // The base card's switch shows the "or" of its two parameters: off and on reads as on, and
    // just when the second is off too does the card read as off.
    h.host.values[*base->section.enabled] = 0;
    h.host.values[*base->section.extraEnabled] = 1;
    inspector->refresh();
    EXPECT_EQ(base->enabled->state(), ns::ControlStateValueOn);
    h.host.values[*base->section.extraEnabled] = 0;
    inspector->refresh();
    EXPECT_EQ(base->enabled->state(), ns::ControlStateValueOff);
}

TEST_F(QXInspectorTest, RefreshRaisesVisibleLooksAndMovesOutputRows) {
    QXAssetState state;
    // The fourth slot is the one with a path while the first three are empty, so the number of
    // shown looks must be worked out from the highest slot in use and not from the number of
    // paths.
    state.setPaths(ns::Value(ns::Dictionary{{"look3", ns::Value("/luts/Teal Orange.cube")}}));
    setAssets(state);
    auto inspector = make();
    // Asks for one look although slot look3 holds a LUT. The refresh raises the count to 3 + 1 =
    // 4, so a stored LUT can't be hidden by the view's own setting.
    inspector->setVisibleLooks(1);
    inspector->refresh();
    EXPECT_EQ(inspector->visibleLooks(), 4);
    // The button shows the file name without folder and extension. The remove button is enabled
    // just where a path is stored, so look2 next to it stays disabled.
    EXPECT_EQ(inspector->assetButtons().at("look3").choose->title(), "Teal Orange");
    EXPECT_TRUE(inspector->assetButtons().at("look3").remove->isEnabled());
    EXPECT_FALSE(inspector->assetButtons().at("look2").remove->isEnabled());

    // Outside the unified state the output rows close the primary card.
    QXInspectorCard* primary = inspector->cardForKey("primary");
    QXInspectorCard* output = inspector->cardForKey("output");
    ASSERT_GT(output->body.size(), 1u);
    for (const auto& row : output->body) {
        if (row == output->body.front()) {
            // The output card keeps its mask panel.
            EXPECT_EQ(row->identifier(), "toolMasks");
            EXPECT_EQ(row->superview(), output->view.get());
            continue;
        }
        // While the output card is removed, its rows are listed in two bodies: they stay in the
        // output card's list and are appended to the primary card's, whose view is their
        // superview. Code that walks all the bodies meets them twice in this state.
        EXPECT_EQ(row->superview(), primary->view.get()) << row->identifier();
        EXPECT_NE(std::find(primary->body.begin(), primary->body.end(), row), primary->body.end());
    }
    // In the unified state they go back, keeping their frames and hidden flags.
    std::vector<std::pair<ns::Rect, bool>> before;
    // Taken before the state changes. No layout runs between this and the comparison, so a
    // difference could come just from the move itself.
    for (const auto& row : output->body) before.emplace_back(row->frame(), row->isHidden());
    state.setColorManagement(QXUnifiedColorDefaults());
    setAssets(state);
    inspector->refresh();
    EXPECT_TRUE(inspector->unified());
    EXPECT_FALSE(output->removed);
    // Starts at 1 because the first entry is the mask panel, which did not leave the output card.
    for (std::size_t i = 1; i < output->body.size(); ++i) {
        const auto& row = output->body[i];
        EXPECT_EQ(row->superview(), output->view.get());
        EXPECT_EQ(std::find(primary->body.begin(), primary->body.end(), row), primary->body.end());
        EXPECT_EQ(row->frame(), before[i].first);
        EXPECT_EQ(row->isHidden(), before[i].second);
    }
}

// A host that posts a change notice whenever an action opens, as a host may while
// the inspector reads.
struct PostingHost : qx::testing::CountingHost {
    // The base class counts first, then the notice goes out while the action is still open. That
    // reaches the inspector in the middle of its own reading.
    void startAction(const void* initiator) override {
        CountingHost::startAction(initiator);
        // The cast matters: notifications are matched by the address of their object, and with
        // several base classes a pointer to the host and one to its APIManager part may differ.
        // The notice must carry the same pointer that the inspector observes.
        if (post) ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<fx::APIManager*>(this));
    }
    // Stays off while the inspector is built, so that just the refresh under test is disturbed.
    bool post = false;
};

TEST_F(QXInspectorTest, RefreshDuringARefreshDoesNothing) {
    PostingHost host;
    auto inspector = QXInspector::make(&host, nullptr);
    const auto count = inspector->refreshCount();
    host.post = true;
    inspector->refresh();
    // The refresh opens a host action, the action posts, and the notice asks for a refresh again.
    // The inner one has to return without counting; if it ran, it would open another action, post
    // again and go on without end. The starts and ends of the actions must still balance.
    EXPECT_EQ(inspector->refreshCount(), count + 1);
    EXPECT_EQ(host.actionStarts, host.actionEnds);
}

// ---------------------------------------------------------------- writes

TEST_F(QXInspectorTest, EveryEditIsOneHostActionWithoutUndoGroup) {
    auto inspector = make();
    auto* exposure = inspector->controlForKey("exposure");
    const auto refreshes = inspector->refreshCount();
    // A slider step.
    exposure->slider->setDoubleValue(1.25);
    // Setting the value from code doesn't act for the user; sending the action is what makes the
    // inspector write.
    exposure->slider->sendAction();
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), 1.25);
    EXPECT_EQ(h.host.floatWrites, 1);
    // One host action wrote; the refresh its change notice started only read.
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    // The write causes one change notice and that causes one refresh. A second refresh would mean
    // that the edit refreshes directly as well as through the notice.
    EXPECT_EQ(inspector->refreshCount(), refreshes + 1);
    h.expectGroups(0);
    EXPECT_EQ(exposure->field->stringValue(), "1.25");

    // The text as typed and the value that has to arrive on the host, after trimming, reading the
    // percent sign and limiting to the parameter's range.
    struct Typed {
        const char* key;
        const char* text;
        double written;
    };
    // The percent sign depends on the parameter's scale: "50%" is written as 0.5 for
    // postLUTStrength and as 50 for contrast. Values outside the range are limited and not
    // refused, so "1000" becomes 100 and "-7" becomes -5. The wide space in the last case has to
    // be trimmed like an ordinary one.
    for (const Typed& c : std::vector<Typed>{{"exposure", " 0.5 ", 0.5},
                                             {"postLUTStrength", "50%", 0.5},
                                             {"contrast", "50%", 50},
                                             {"contrast", "1000", 100},
                                             {"exposure", "-7", -5},
                                             // A Chinese input method's full-width digits, point and percent.
                                             {"exposure", "０.７５", 0.75},
                                             {"postLUTStrength", "５０％", 0.5},
                                             {"exposure", "\u3000３", 3}}) {
        SCOPED_TRACE(c.text);
        zero();
        type(*inspector->controlForKey(c.key)->field, c.text);
        EXPECT_DOUBLE_EQ(h.host.value(c.key), c.written);
        EXPECT_EQ(h.host.floatWrites, 1);
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        h.expectGroups(0);
    }
    // The field shows the value that was written, 100, and not the "1000" that was typed.
    EXPECT_EQ(inspector->controlForKey("contrast")->field->stringValue(), "100");
}

TEST_F(QXInspectorTest, LeavingAFieldWritesOnlyAChangedText) {
    h.host.set("exposure", 0.123456);
    // Both stored values have more digits than their fields show. That is what makes the test
    // meaningful: writing the shown text back would change them.
    h.host.set("contrast", 12.5);
    auto inspector = make();
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    window.setContentView(inspector);
    inspector->layoutNow();
    ns::TextField& exposure = *inspector->controlForKey("exposure")->field;
    ns::TextField& contrast = *inspector->controlForKey("contrast")->field;
    ASSERT_TRUE(exposure.scrollRectToVisible(exposure.bounds()));
    contrast.scrollRectToVisible(contrast.bounds());
    ASSERT_EQ(exposure.stringValue(), "0.12");
    // Clicks near the field's corner, in the field's own coordinates. The click goes the way of a
    // real one, so it also ends the editing of the field that had the focus before.
    const auto into = [](ns::TextField& field) { ns::testing::click(field, {4, 4}); };
    const auto key = [&](const ns::Event& event) { window.sendEvent(event); };
    zero();
    // Return, Tab, and a click into another field (whose own edit Escape drops): the
    // shown text was not changed, so nothing is written and the host keeps its value.
    into(exposure);
    ASSERT_TRUE(exposure.isEditing());
    key(ns::testing::returnKey(window.windowNumber()));
    into(exposure);
    key(ns::testing::tabKey(window.windowNumber()));
    into(exposure);
    // Clicking into contrast ends the editing of exposure and starts one in contrast, which the
    // Escape further down drops, so that neither field leaves an edit behind.
    into(contrast);
    EXPECT_FALSE(exposure.isEditing());
    key(ns::testing::escapeKey(window.windowNumber()));
    // A text typed back to what was shown is no change either.
    into(exposure);
    // The caret stands at the end of "0.12": deleting gives "0.1", and typing "2" gives "0.12"
    // again. What counts is the text when the editing ends compared with the text shown before,
    // not whether keys were pressed.
    key(ns::testing::deleteKey(window.windowNumber()));
    ns::testing::typeText(exposure, "2");
    key(ns::testing::returnKey(window.windowNumber()));
    EXPECT_EQ(h.host.floatWrites, 0);
    EXPECT_EQ(h.host.actionsWithWrites, 0);
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), 0.123456);
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 12.5);
    EXPECT_EQ(exposure.stringValue(), "0.12");

    // A changed text writes the value typed, whole.
    into(exposure);
    // The text grows from "0.12" to "0.127", and this is what gets written. The digits of the old
    // 0.123456 that were not shown are gone, as the user's text replaces the value; the field then
    // rounds it to "0.13".
    ns::testing::typeText(exposure, "7");
    key(ns::testing::returnKey(window.windowNumber()));
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), 0.127);
    EXPECT_EQ(h.host.floatWrites, 1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    h.expectGroups(0);
    EXPECT_EQ(exposure.stringValue(), "0.13");
}

TEST_F(QXInspectorTest, PressingASliderKnobWithoutMovingWritesNothing) {
    // A value between the stops and one beyond them (an older project's), which the
    // slider shows at its stop.
    h.host.set("exposure", 0.123456);
    // 250 lies beyond the upper end of 100, so the knob stands at the stop. If a mere press wrote
    // the slider's own value, the host would fall from 250 to 100.
    h.host.set("contrast", 250);
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    auto inspector = makeInWindow(window);
    for (const char* key : {"exposure", "contrast"}) {
        ns::Slider& slider = *inspector->controlForKey(key)->slider;
        ASSERT_TRUE(slider.scrollRectToVisible(slider.bounds()));
        const ns::Point centre = qxtest::knobCentre(slider);
        // Anywhere on the knob: its centre, half a point off it, at either edge.
        const double edge = slider.sliderCell()->knobThickness() / 2 - 0.05;
        for (const double off : {0.0, 0.5, -0.5, -edge, edge}) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(off));
            const ns::Point at{centre.x + off, centre.y};
            zero();
            ns::testing::click(slider, at);
            // A press, a drag that stays on the spot and a release: nothing either.
            ns::testing::deliver(slider, ns::testing::mouseDown(slider, at));
            ns::testing::deliver(slider, ns::testing::mouseDragged(slider, at));
            ns::testing::deliver(slider, ns::testing::mouseUp(slider, at));
            EXPECT_EQ(h.host.floatWrites, 0);
            EXPECT_EQ(h.host.actionsWithWrites, 0);
        }
    }
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), 0.123456);
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 250);

    // A knob grabbed off its centre moves by the drag's distance only.
    {
        ns::Slider& slider = *inspector->controlForKey("exposure")->slider;
        const ns::Point centre = qxtest::knobCentre(slider);
        // The length of the bar in points and the range of values together give the value of one
        // point of drag.
        const double travel = slider.sliderCell()->barRectFlipped(slider.isFlipped()).size.width;
        const double range = slider.maxValue() - slider.minValue();
        zero();
        // Grabs the knob 4 points right of its centre and lets go at 24, a distance of 20 points.
        // The value has to change by 20 / travel * range; if the 4 points were added, the knob
        // would jump under the pointer. The drag is made in two steps, which gives two writing
        // actions.
        ns::testing::drag(slider, {centre.x + 4, centre.y}, {centre.x + 24, centre.y}, 2);
        EXPECT_NEAR(h.host.value("exposure"), 0.123456 + 20 / travel * range, 1e-9);
        EXPECT_EQ(h.host.actionsWithWrites, 2);
        h.host.set("exposure", 0.123456);
        inspector->refresh();
    }

    // A press off the knob moves the value there: one write.
    ns::Slider& exposure = *inspector->controlForKey("exposure")->slider;
    zero();
    // One point inside the right end of the slider, far from the knob, so the value jumps to the
    // maximum at once.
    ns::testing::click(exposure, {exposure.bounds().size.width - 1, exposure.bounds().size.height / 2});
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), exposure.maxValue());
    EXPECT_EQ(h.host.floatWrites, 1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
}

TEST_F(QXInspectorTest, EditedTextStaysInsideItsNumberField) {
    auto inspector = make();
    const auto* exposure = inspector->controlForKey("exposure");
    ns::View& row = *exposure->row;
    const ns::Rect field = exposure->field->frame();
    // The row's pixels outside the field (label, slider, reset), and inside it.
    const auto pixels = [&](bool inside) {
        // Draws the whole row into a bitmap and returns either the pixels within the field's frame
        // or those outside it, always in the same order, so two calls can be compared directly.
        auto bitmap = row.bitmapImageRepForCachingDisplayInRect(row.bounds());
        row.cacheDisplayInRect(row.bounds(), *bitmap);
        std::vector<double> out;
        for (int y = 0; y < bitmap->pixelsHigh(); ++y)
            for (int x = 0; x < bitmap->pixelsWide(); ++x) {
                const bool in = x >= field.minX() && x < field.maxX() && y >= field.minY() && y < field.maxY();
                if (in != inside) continue;
                const ns::Color c = bitmap->colorAt(x, y);
                // Packs the four channels into one number, with different weights so that a change
                // in one channel is unlikely to be cancelled by another. A missing colour gives
                // -1, which no real pixel can.
                out.push_back(c ? c.redComponent() + 2 * c.greenComponent() + 4 * c.blueComponent() + 8 * c.alphaComponent() : -1);
            }
        return out;
    };
    const auto outside = pixels(false);
    const auto inside = pixels(true);
    ASSERT_TRUE(exposure->field->beginEditing());
    // Far longer than the field is wide, so a text that isn't clipped would run over the slider or
    // the reset button next to it.
    exposure->field->currentEditor()->setString("-1234567890.1234567890");
    EXPECT_EQ(pixels(false), outside);
    // This shows that the editor really drew its text. Without it, the check for the outside would
    // pass as well if nothing had been drawn at all.
    EXPECT_NE(pixels(true), inside);
}

TEST_F(QXInspectorTest, UnreadableTextBeepsRestoresAndWritesNothing) {
    auto inspector = make();
    h.host.set("exposure", 0.75);
    inspector->refresh();
    auto& field = *inspector->controlForKey("exposure")->field;
    zero();
    // The counter runs on over the whole program, so just the difference from here on says
    // something.
    const auto beeps = ns::BeepCount();
    // Besides plain nonsense, the list holds texts that a C number parser would accept: "nan",
    // "inf", the overflowing "1e999" and two hexadecimal forms. They have to be refused like the
    // rest, also in full-width letters, since a value that isn't finite must not reach the host.
    const std::vector<const char*> refused{"abc", "", "1.5x", "%", "nan", "inf", "1e999", "0x10", "-0x1p1", "ｉｎｆ"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        type(field, text);
        EXPECT_EQ(field.stringValue(), "0.75");
    }
    // One beep for each refused text, the empty one included.
    EXPECT_EQ(ns::BeepCount(), beeps + refused.size());
    EXPECT_EQ(h.host.floatWrites, 0);
    EXPECT_DOUBLE_EQ(h.host.value("exposure"), 0.75);
}

TEST_F(QXInspectorTest, ARefusedWriteLeavesTheHostValueOnScreen) {
    auto inspector = make();
    h.host.set("contrast", 12);
    inspector->refresh();
    // The refusal is switched on after the refresh, so the host and the screen agree on 12 before
    // the attempt. After it, the field and the slider must have been read from the host again and
    // must not keep the 60.
    h.host.refuse("contrast");
    type(*inspector->controlForKey("contrast")->field, "60");
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 12);
    EXPECT_EQ(inspector->controlForKey("contrast")->field->stringValue(), "12");
    EXPECT_DOUBLE_EQ(inspector->controlForKey("contrast")->slider->doubleValue(), 12);
}

TEST_F(QXInspectorTest, PopupsCheckboxesResetsAndRowSwitches) {
    auto inspector = make();
    // A popup with allowed values writes the value at the chosen index.
    for (const QXDescriptor& d : QXDescriptors()) {
        // Looks for the first popup that has a list of values with at least two entries and a
        // control to operate it. The second entry is chosen, and the host must receive
        // d.values[1], which need not be equal to the index 1.
        if (d.kind != QXParameterKind::Popup || d.values.size() < 2 || !inspector->controlForKey(d.key)) continue;
        auto& popup = *inspector->controlForKey(d.key)->popup;
        popup.selectItemAtIndex(1);
        zero();
        popup.sendAction();
        EXPECT_DOUBLE_EQ(h.host.values[d.pid], d.values[1]) << d.key;
        break;
    }
    auto& toggle = *inspector->controlForKey("hslVisualize")->toggle;
    toggle.performClick();
    EXPECT_DOUBLE_EQ(h.host.value("hslVisualize"), 1);
    EXPECT_EQ(toggle.state(), ns::ControlStateValueOn);

    // No refresh is needed here: the reset writes the default whatever the slider shows at the
    // time.
    h.host.set("contrast", 33);
    zero();
    inspector->controlForKey("contrast")->reset->performClick();
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 0);
    EXPECT_EQ(h.host.floatWrites, 1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    h.expectGroups(0);

    zero();
    // The small switch in the row writes a parameter of its own, exposureEnabled, and leaves the
    // exposure value alone.
    inspector->controlForKey("exposure")->itemEnabled->performClick();
    EXPECT_DOUBLE_EQ(h.host.value("exposureEnabled"), 0);
    EXPECT_EQ(h.host.floatWrites, 1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    EXPECT_EQ(inspector->controlForKey("exposure")->itemEnabled->state(), ns::ControlStateValueOff);
}

TEST_F(QXInspectorTest, ColourManagementWritesConfigureTheCSTAndMigrate) {
    auto inspector = make();
    // A "cm" value sets the configuration marker and clears every bypass in the same action.
    const QXDescriptor* bypass = nullptr;
    // There is no break, so the last bypass in the catalogue is the one used. One of them is
    // enough to show the clearing.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.key.rfind("cmbypass", 0) == 0) bypass = &d;
    ASSERT_NE(bypass, nullptr);
    // The starting point is a bypass that is on and a marker of 0, so both values have to change
    // for the checks below to pass.
    h.host.values[bypass->pid] = 1;
    h.host.values[2236] = 0;
    auto* mix = inspector->controlForKey("cmmix");
    ASSERT_NE(mix, nullptr);
    mix->slider->setDoubleValue(0.5);
    zero();
    mix->slider->sendAction();
    EXPECT_DOUBLE_EQ(h.host.values[2236], 1);
    EXPECT_DOUBLE_EQ(h.host.values[bypass->pid], 0);
    // The mix, the marker and the bypass go to the host in one action. A host that reads between
    // two separate actions could otherwise see the new mix together with an old bypass.
    EXPECT_EQ(h.host.actionsWithWrites, 1);

    // Black-and-white mix in a schema-1 project keeps its legacy input once.
    QXInspectorToken old;
    old.setSchema(1);
    setToken(old);
    // With a schema of 1 and a marker of 0, the first write of the mix sets the marker to -1 and
    // lifts the schema to 2. The second write finds schema 2 and leaves the marker as it is.
    h.host.values[2236] = 0;
    auto* bw = inspector->controlForKey("blackWhiteMix");
    if (bw && bw->slider) {
        bw->slider->setDoubleValue(0.3);
        bw->slider->sendAction();
        EXPECT_DOUBLE_EQ(h.host.values[2236], -1);
        EXPECT_EQ(token().schema(), 2);
        bw->slider->setDoubleValue(0.4);
        bw->slider->sendAction();
        EXPECT_DOUBLE_EQ(h.host.values[2236], -1);

        // A marker the host does not give as the mix is written is left alone; the
        // mix and the token are written.
        setToken(old);
        h.host.values[2236] = 0;
        // The host now refuses to give the marker's value. Since the inspector can't know what
        // stands there, it doesn't overwrite it, but the user's edit still goes through and the
        // schema moves on.
        h.host.unreadable = {2236};
        bw->slider->setDoubleValue(0.2);
        bw->slider->sendAction();
        h.host.unreadable.clear();
        EXPECT_DOUBLE_EQ(h.host.values[2236], 0);
        EXPECT_DOUBLE_EQ(h.host.value("blackWhiteMix"), 0.2);
        EXPECT_EQ(token().schema(), 2);
    }
}

// ---------------------------------------------------------------- sections

TEST_F(QXInspectorTest, SectionSwitchesFollowTheColourState) {
    auto inspector = make();
    const auto& primary = *inspector->cardForKey("primary");
    zero();
    // Without colour management, the card's switch writes the master parameter and the three
    // section switches with it, so after the click all four are 0.
    primary.enabled->performClick();  // on -> off
    EXPECT_DOUBLE_EQ(h.host.values[*primary.section.enabled], 0);
    for (std::uint32_t pid : primary.section.enableParameters) EXPECT_DOUBLE_EQ(h.host.values[pid], 0);
    h.expectGroups(0);

    // The section switches are put back to 1 directly on the host, so that the second half can
    // tell whether the click touches them.
    for (std::uint32_t pid : primary.section.enableParameters) h.host.values[pid] = 1;
    QXAssetState state;
    state.setColorManagement(QXUnifiedColorDefaults());
    setAssets(state);
    inspector->refresh();
    h.host.values[*primary.section.enabled] = 1;
    inspector->refresh();
    primary.enabled->performClick();
    // In the unified state just the master parameter follows the click. The input and output
    // switches stay on, as they no longer belong to this layer alone.
    EXPECT_DOUBLE_EQ(h.host.values[*primary.section.enabled], 0);
    for (std::uint32_t pid : primary.section.enableParameters) EXPECT_DOUBLE_EQ(h.host.values[pid], 1);

    // The base card writes its second switch with its own.
    const auto& base = *inspector->cardForKey("base");
    base.enabled->performClick();
    EXPECT_DOUBLE_EQ(h.host.values[*base.section.enabled], 0);
    EXPECT_DOUBLE_EQ(h.host.values[*base.section.extraEnabled], 0);
}

TEST_F(QXInspectorTest, FoldingWritesTheTokenAndTheRefreshApplies) {
    auto inspector = make();
    const QXInspectorCard& curve = *inspector->cardForKey("curve");
    ASSERT_TRUE(curve.collapsed);
    int selections = 0;
    // The scoped object ends the observation when the test does; the block captures local
    // variables by reference and must not outlive them.
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    "QXWorkspaceToolSelection", &h.host, [&](const ns::Notification& n) {
                                        ++selections;
                                        // A base tool's node is named by "base:" followed by its
                                        // section key.
                                        EXPECT_EQ(n.userInfo["node"], ns::Value("base:curve"));
                                    }));
    zero();
    curve.header->performClick();
    // A click on the header does two things: it announces the tool as selected and writes the fold
    // into the token. The card's own flag isn't set by the click but by the refresh that follows
    // the write, so screen and host agree.
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(h.host.customWrites, 1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    // The stored value says whether the card is folded, so opening it stores false. The entry must
    // be there explicitly, because a missing one falls back to the default rule, which folds this
    // card.
    EXPECT_EQ(token().folds()["curve"], ns::Value(false));
    EXPECT_FALSE(curve.collapsed);
    EXPECT_EQ(curve.header->state(), ns::ControlStateValueOn);
    EXPECT_EQ(curve.header->toolTip(), "折叠界面，保持当前效果；双击还原本组");
    h.expectGroups(0);
    inspector->layoutNow();
    EXPECT_GT(curve.view->frame().size.height, 69);
}

TEST_F(QXInspectorTest, ResetSectionRestoresDefaultsMeshesAndPaths) {
    auto inspector = make();
    h.host.set("contrast", 50);
    h.host.set("exposureEnabled", 0);
    QXAssetState state;
    state.setPaths(ns::Value(ns::Dictionary{{"input", ns::Value("/in.cube")}, {"look0", ns::Value("/a.cube")},
                                            {"look4", ns::Value("/b.cube")}}));
    state.setSpiderMesh(ns::Value::data(qx::meshData(qx::neutralMesh(12, 8))));
    setAssets(state);
    zero();
    // The index is the place in cards(), the same as the header's tag. Besides the values, the
    // reset also turns the row switches back on.
    inspector->resetSection(2);  // base
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 0);
    EXPECT_DOUBLE_EQ(h.host.value("exposureEnabled"), 1);
    h.expectGroups(0);
    inspector->resetSection(4);  // look
    EXPECT_TRUE(assets().path("look0").empty());
    EXPECT_TRUE(assets().path("look4").empty());
    // The input LUT belongs to the primary card, so the look card's reset has to leave it. It goes
    // with the reset of index 0 further down.
    EXPECT_EQ(assets().path("input"), "/in.cube");
    // A moved 12 × 7 mesh becomes the neutral 12 × 7 mesh.
    qx::SpiderMesh moved = qx::neutralMesh(12, 8);
    moved.x[0] += 0.1f;
    // Reads the state anew from the host. Reusing the old variable would bring back the look paths
    // that the reset before has cleared.
    state = assets();
    state.setSpiderMesh(ns::Value::data(qx::meshData(moved)));
    setAssets(state);
    inspector->resetSection(1);  // spider
    EXPECT_EQ(assets().spiderMesh().bytes(), qx::meshData(qx::neutralMesh(12, 8)));
    h.host.values[2013] = 3;
    inspector->resetSection(0);  // primary
    EXPECT_TRUE(assets().path("input").empty());
    EXPECT_DOUBLE_EQ(h.host.values[2013], 0);
    // After a reset of the primary card the marker is 1, not 0, so the project counts as
    // configured.
    EXPECT_DOUBLE_EQ(h.host.values[2236], 1);
    h.expectGroups(0);
}

// A project of schema 1 keeps its legacy input when its black-and-white card is reset,
// even after the CST input was chosen, and counts as migrated; a current project's
// marker is left alone.
TEST_F(QXInspectorTest, ResettingBlackAndWhiteInASchemaOneProjectKeepsTheLegacyInput) {
    auto inspector = make();
    std::int64_t index = -1;
    // The index is looked up by key, so the test doesn't depend on how many modules come before
    // this one.
    for (std::size_t i = 0; i < inspector->cards().size(); ++i)
        if (inspector->cards()[i].section.key == "blackwhite") index = static_cast<std::int64_t>(i);
    ASSERT_GE(index, 0);
    // Schemas 1 and 0 both count as old and 2 as current. 0 is listed to show that the rule is "up
    // to 1" and not "equal to 1".
    for (const int schema : {1, 0, 2}) {
        SCOPED_TRACE(schema);
        QXInspectorToken project;
        project.setSchema(schema);
        setToken(project);
        h.host.values[2236] = 1;
        h.host.set("blackWhiteMix", 0.6);
        zero();
        inspector->resetSection(index);
        EXPECT_DOUBLE_EQ(h.host.value("blackWhiteMix"), QXDescriptorForKey("blackWhiteMix")->defaultValue);
        // The marker stood at 1. For schemas 1 and 0 it becomes -1 and for schema 2 it stays 1; in
        // all three cases the token ends at schema 2. Values, marker and token go out in a single
        // writing action.
        EXPECT_DOUBLE_EQ(h.host.values[2236], schema <= 1 ? -1 : 1);
        EXPECT_EQ(token().schema(), 2);
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        h.expectGroups(0);
    }
}

// A LUT picked just before a reset and prepared after it is not written back over the
// reset: the reset cancels the loads in flight.
TEST_F(QXInspectorTest, AResetCancelsTheLUTLoadsInFlight) {
    QXInspectorTestHoldingRenderer renderer;
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    for (const char* reset : {"look card", "all"}) {
        SCOPED_TRACE(reset);
        renderer.held.clear();
        QXAssetState stored;
        // A stored LUT in another slot, so the test also sees that the reset clears what was there
        // and doesn't just stop the new one.
        stored.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value("/luts/before.cube")}}));
        setAssets(stored);
        auto inspector = QXInspector::make(&h.host, &renderer);
        window.setContentView(inspector);
        std::optional<qx::Error> cancelled;
        // The handler turns a missing error into an empty one. The optional is therefore filled in
        // either case, and has_value() means that the load has ended, whether it failed or not.
        const std::shared_ptr<ns::Progress> load = inspector->assetRows().setAssetPath(
            "/luts/held.cube", "look1", [&](const qx::Error* e) { cancelled = e ? *e : qx::Error(); });
        ASSERT_EQ(renderer.held.size(), 1u);
        if (std::string(reset) == "all") {
            inspector->resetAll();
        } else {
            std::int64_t index = -1;
            for (std::size_t i = 0; i < inspector->cards().size(); ++i)
                if (inspector->cards()[i].section.key == "look") index = static_cast<std::int64_t>(i);
            ASSERT_GE(index, 0);
            inspector->resetSection(index);
        }
        // The cancelling happens inside the reset call: the progress is cancelled and the slot no
        // longer counts as loading before the preparation has answered.
        EXPECT_TRUE(load->isCancelled());
        EXPECT_FALSE(inspector->assetRows().loading("look1"));
        finishCancelledLoad(renderer, cancelled);
        EXPECT_EQ(assets().path("look1"), "");
        EXPECT_EQ(assets().path("look0"), "");
        // Takes the inspector out of the window before the next pass puts in a new one.
        window.setContentView(nullptr);
    }
}

// A layer editor's reset resets its whole layer; a LUT picked on the layer just before
// and prepared after it does not land in the reset layer.
TEST_F(QXInspectorTest, ALayerResetCancelsTheLayersLUTLoadsInFlight) {
    QXInspectorTestHoldingRenderer renderer;
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    auto inspector = QXInspector::make(&h.host, &renderer);
    window.setContentView(inspector);
    inspector->cardForKey("look")->repeatButton->performClick();
    // The editor for the new layer isn't built within the click. It comes with work left for the
    // main queue, so the queue has to run before stackViews() can be read.
    ns::RunLoop::main().runUntil(ns::uptime());
    ASSERT_EQ(inspector->stackViews().size(), 1u);
    const auto& [layerID, editor] = *inspector->stackViews().begin();
    // The id is copied into the closure under a new name, because C++17 doesn't allow a lambda to
    // capture a structured binding. The paths are read from the host's document each time the
    // closure is called.
    const auto layerPaths = [&, id = layerID] {
        return QXToolWithID(QXReadTools(&h.host, ns::Time::zero()).document(), id)["paths"];
    };
    std::optional<qx::Error> cancelled;
    const std::shared_ptr<ns::Progress> load = editor->assetRows().setAssetPath(
        "/luts/held.cube", "look0", [&](const qx::Error* e) { cancelled = e ? *e : qx::Error(); });
    ASSERT_EQ(renderer.held.size(), 1u);
    zero();
    editor->cards().front().reset->performClick();
    h.expectGroups(1);
    // Resetting a layer changes the document of the tool stack, so it is a named undo group,
    // unlike the reset of a base card, which opens none.
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"还原独立工具层"});
    EXPECT_TRUE(load->isCancelled());
    EXPECT_FALSE(editor->assetRows().loading("look0"));
    finishCancelledLoad(renderer, cancelled);
    // The layer still has its dictionary of paths, and it is empty: the LUT that landed late was
    // dropped.
    EXPECT_EQ(layerPaths(), ns::Value(ns::Dictionary{}));
    ns::RunLoop::main().runUntil(ns::uptime());
    // The row's title is set by the refresh, hence the run of the main queue before it. It must
    // show the text for no LUT and not the name of the file that was being loaded.
    EXPECT_EQ(editor->assetRows().rowViews("look0")->choose->title(), qx::QXAssetNoneTitle);
    window.setContentView(nullptr);
}

// Removing a base tool with the card's ✕ ends every LUT load in flight for its slots,
// in whichever view it started, as a reset does: the main look card's own row and the
// colour panel's input LUT here, the same slot picked in the workspace's editor of the
// tool there. Nothing lands in the removed tool; the removal is one named group.
TEST_F(QXInspectorTest, RemovingABaseToolCancelsTheLUTLoadsOfItsSlotsInEveryView) {
    QXInspectorTestHoldingRenderer renderer;
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    ns::Window elsewhereWindow{{0, 0, 1040, 260}, ns::WindowStyleMaskBorderless};
    for (const auto& [tool, slot] : {std::pair{"look", "look0"}, std::pair{"primary", "input"}}) {
        SCOPED_TRACE(tool);
        renderer.held.clear();
        auto inspector = QXInspector::make(&h.host, &renderer);
        window.setContentView(inspector);
        inspector->layoutNow();
        // A second view of the same tool on the same host. The two inspectors share no views, so
        // the cancelling has to reach both through what they have in common.
        auto elsewhere = QXInspector::make(&h.host, &renderer, tool);
        elsewhereWindow.setContentView(elsewhere);
        std::optional<qx::Error> here, there;
        inspector->assetRows().setAssetPath("/luts/here.cube", slot,
                                            [&](const qx::Error* e) { here = e ? *e : qx::Error(); });
        elsewhere->assetRows().setAssetPath("/luts/there.cube", slot,
                                            [&](const qx::Error* e) { there = e ? *e : qx::Error(); });
        // Both loads are for the same slot but from different views, and both have to be in
        // flight. Starting the second must not have ended the first.
        ASSERT_EQ(renderer.held.size(), 2u);
        zero();
        ns::Button& remove = *inspector->cardForKey(tool)->removeButton;
        ASSERT_FALSE(remove.isHiddenOrHasHiddenAncestor());
        // The card may lie outside the visible part of the stack, and the click is sent through
        // the window.
        remove.scrollRectToVisible(remove.bounds());
        ns::testing::click(remove, {remove.bounds().size.width / 2, remove.bounds().size.height / 2});
        h.expectGroups(1);
        EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"删除模块并还原参数"});
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        ASSERT_TRUE(QXBaseToolRemoved(QXReadTools(&h.host, ns::Time::zero()).document(), tool));
        // Checked before any completion is called, so the removal itself has cancelled both loads.
        for (const auto& [progress, completion] : renderer.held) EXPECT_TRUE(progress->isCancelled());
        EXPECT_FALSE(inspector->assetRows().loading(slot));

        // The preparations end after all: both report the cancellation, nothing is written.
        zero();
        for (const auto& [progress, completion] : renderer.held) completion(nullptr);
        // Both handlers have to report before the errors are dereferenced in the loop below.
        ASSERT_TRUE(qxtest::spinUntil([&] { return here && there; }));
        for (const qx::Error& e : {*here, *there}) {
            EXPECT_TRUE(e.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
            EXPECT_EQ(e.localizedDescription, "已取消 LUT 加载");
        }
        EXPECT_EQ(h.host.floatWrites + h.host.customWrites, 0);
        EXPECT_EQ(assets().path(slot), "");
        window.setContentView(nullptr);
        elsewhereWindow.setContentView(nullptr);
    }
}

// A LUT on its way when the host's undo or redo takes its tool away (no reset to void
// it) ends "已取消 LUT 加载" as it lands and writes nothing: the input LUT picked after
// 全部重置 brought the removed primary tool back, whose undo removes it again; a LUT
// of each of the main look's five slots picked after the undo of the look tool's
// removal, then redone; a look layer's LUT picked in its editor, then the layer's
// creation undone. The host's undo puts back the parameter values it held.
TEST_F(QXInspectorTest, ALUTLandingInAToolAnUndoOrRedoTookAwayIsCancelled) {
    QXInspectorTestHoldingRenderer renderer;
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    using State = std::pair<std::map<fx::ParameterID, double>, std::map<fx::ParameterID, ns::Value>>;
    // A snapshot of all parameter values and custom values, which together are the project as the
    // host keeps it.
    const auto now = [&] { return State{h.host.values, h.host.custom}; };
    // Swaps the stored state under the inspector without an action, a write or a notice, as the
    // host's undo does. The inspector isn't told, so a landing load has to look at the host itself
    // to find that its tool is gone.
    const auto restore = [&](const State& s) {
        h.host.values = s.first;
        h.host.custom = s.second;
    };
    // A click, then what it left for the main queue (a removal's change notice).
    const auto press = [](ns::Button& button) {
        button.scrollRectToVisible(button.bounds());
        ns::testing::click(button, {button.bounds().midX(), button.bounds().midY()});
        ns::RunLoop::main().runUntil(ns::uptime());
    };
    // The state with every tool in place, to which each slot's pass returns at its beginning and
    // its end.
    const State initial = now();
    struct Case {
        const char* what;
        // Brings the tool, answers the view the LUT is picked in and the state the
        // host's undo or redo then puts back.
        std::function<std::pair<QXInspector*, State>(QXInspector&)> prepare;
        // The slots to try, each in a pass of its own with a new inspector, so that the outcome of
        // one can't influence the next.
        std::vector<std::string> slots;
        std::function<std::string(const std::string& slot)> stored;
    };
    // Base tools keep their paths in the effect's asset state, while a layer keeps them in its own
    // entry of the tool document. That is why each case brings its own way to read the path.
    const auto rootPath = [&](const std::string& slot) { return assets().path(slot); };
    // Declared outside the cases because `prepare` of the last one sets it and `stored` of the
    // same case reads it afterwards.
    std::string layerID;
    const Case cases[] = {
        {"the undo of 全部重置", [&](QXInspector& inspector) {
             press(*inspector.cardForKey("primary")->removeButton);
             // Taken while the primary tool is removed. The reset after it brings the tool back,
             // and putting this snapshot in place again plays the undo of that reset.
             const State removed = now();
             press(*inspector.resetAllButton());
             EXPECT_FALSE(QXBaseToolRemoved(QXReadTools(&h.host, ns::Time::zero()).document(), "primary"));
             return std::pair{&inspector, removed};
         }, {"input"}, rootPath},
        {"the redo of the look tool's removal", [&](QXInspector& inspector) {
             const State present = now();
             press(*inspector.cardForKey("look")->removeButton);
             const State removed = now();
             // The removal is carried out once just to learn its result. The present state then
             // comes back, the LUT is picked in it, and the snapshot plays the redo.
             restore(present);
             return std::pair{&inspector, removed};
         }, {"look0", "look1", "look2", "look3", "look4"}, rootPath},
        {"the undo of a look layer's creation", [&](QXInspector& inspector) {
             const State before = now();
             press(*inspector.cardForKey("look")->repeatButton);
             EXPECT_EQ(inspector.stackViews().size(), 1u);
             layerID = inspector.stackViews().begin()->first;
             // The editor is handed out as a bare pointer; the inspector's stackViews() keeps it
             // alive while the test uses it.
             return std::pair{inspector.stackViews().begin()->second.get(), before};
         }, {"look0"}, [&](const std::string& slot) {
             const ns::Value layer = QXToolWithID(QXReadTools(&h.host, ns::Time::zero()).document(), layerID);
             // An undone layer or an unused slot has no string here, which is reported as an empty
             // path.
             return layer["paths"][slot].isString() ? layer["paths"][slot].string() : std::string();
         }},
    };
    for (const Case& c : cases) {
        for (const std::string& slot : c.slots) {
            SCOPED_TRACE(std::string(c.what) + ", " + slot);
            restore(initial);
            renderer.held.clear();
            auto inspector = QXInspector::make(&h.host, &renderer);
            window.setContentView(inspector);
            inspector->layoutNow();
            const auto [picker, undone] = c.prepare(*inspector);
            std::optional<qx::Error> ended;
            picker->assetRows().setAssetPath("/luts/late.cube", slot,
                                             [&](const qx::Error* e) { ended = e ? *e : qx::Error(); });
            ASSERT_EQ(renderer.held.size(), 1u);
            // The order is the point of the test: the load starts while the tool is there, the
            // tool goes away without a word, and then the preparation succeeds.
            restore(undone);
            zero();
            renderer.held[0].second(nullptr);
            ASSERT_TRUE(qxtest::spinUntil([&] { return ended.has_value(); }));
            EXPECT_TRUE(ended->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
            EXPECT_EQ(ended->localizedDescription, "已取消 LUT 加载");
            // The counters were zeroed after the swap, so even a write that was later taken back
            // would show here.
            EXPECT_EQ(h.host.floatWrites + h.host.customWrites, 0);
            h.expectGroups(0);
            EXPECT_EQ(c.stored(slot), "");
            // The tool comes back without the LUT.
            restore(initial);
            window.setContentView(nullptr);
        }
    }
}

// A reset voids the LUT loads of what it resets, whichever view started them, and no
// others: a layer editor's reset-all covers the whole effect (a LUT picked for its
// layer in the workspace's editor of the layer); the primary card's reset covers the
// input LUT picked in the workspace's primary editor; the main look card's reset leaves
// a look layer's LUT alone though the slot has the same name.
TEST_F(QXInspectorTest, AResetVoidsTheLUTLoadsOfWhatItResetsInEveryViewAndNoOthers) {
    QXInspectorTestHoldingRenderer renderer;
    ns::Window window{{0, 0, 320, 900}, ns::WindowStyleMaskBorderless};
    ns::Window elsewhereWindow{{0, 0, 1040, 260}, ns::WindowStyleMaskBorderless};
    auto inspector = QXInspector::make(&h.host, &renderer);
    window.setContentView(inspector);
    inspector->cardForKey("look")->repeatButton->performClick();
    ns::RunLoop::main().runUntil(ns::uptime());
    ASSERT_EQ(inspector->stackViews().size(), 1u);
    // Copied, since the id is needed for the manager and for reading paths later, independent of
    // the inspector's map.
    const std::string layerID = inspector->stackViews().begin()->first;
    QXInspector& layerEditor = *inspector->stackViews().begin()->second;
    const auto layerPath = [&](const std::string& slot) {
        const ns::Value path =
            QXToolWithID(QXReadTools(&h.host, ns::Time::zero()).document(), layerID)["paths"][slot];
        return path.isString() ? path.string() : std::string();
    };
    // Answers -1 for an unknown key. The callers use keys whose cards are known to exist.
    const auto cardIndex = [&](const std::string& key) {
        for (std::size_t i = 0; i < inspector->cards().size(); ++i)
            if (inspector->cards()[i].section.key == key) return static_cast<std::int64_t>(i);
        return std::int64_t{-1};
    };
    // The workspace's editors: one of the layer (through its tool manager), one of the
    // effect's primary card.
    auto layerManager = std::make_shared<QXToolManager>(
        &h.host, QXToolWithID(QXReadTools(&h.host, ns::Time::zero()).document(), layerID));
    // The layer's manager takes the place of the host, so this editor reads and writes the layer
    // while it looks like an inspector for a whole effect. The manager is passed a second time as
    // the shared pointer that keeps it alive.
    auto workspaceLayer = QXInspector::make(layerManager.get(), &renderer, "look", layerManager);
    auto workspacePrimary = QXInspector::make(&h.host, &renderer, "primary");
    auto workspaceHost = std::make_shared<ns::View>(ns::Rect{0, 0, 1040, 260});
    workspaceHost->addSubview(workspaceLayer);
    workspaceHost->addSubview(workspacePrimary);
    elsewhereWindow.setContentView(workspaceHost);

    const auto clickReset = [&](const std::string& key) {
        ns::Button& reset = *inspector->cards()[static_cast<std::size_t>(cardIndex(key))].reset;
        reset.scrollRectToVisible(reset.bounds());
        ns::testing::click(reset, {reset.bounds().size.width / 2, reset.bounds().size.height / 2});
    };
    // `picker` is the view in which the LUT is chosen, and `perform` is the reset done in another
    // view. `voided` says whether the reset covers that LUT.
    struct Case {
        const char* reset;
        QXInspector* picker;
        const char* slot;
        std::function<void()> perform;
        std::vector<std::string> undoTitles;
        std::function<std::string()> stored;
        bool voided;
    };
    // The third case is the counterpart to the first two: the slot is called look0 in the layer as
    // well as in the main card, but the owners differ. Matching loads by the slot's name alone
    // would cancel the layer's LUT by mistake.
    const Case cases[] = {
        {"a layer editor's reset-all", workspaceLayer.get(), "look0", [&] { layerEditor.resetAll(); },
         {"还原全部模块与参数"}, [&] { return layerPath("look0"); }, true},
        {"the primary card's reset", workspacePrimary.get(), "input", [&] { clickReset("primary"); }, {},
         [&] { return assets().path("input"); }, true},
        {"the main look card's reset", &layerEditor, "look0", [&] { clickReset("look"); }, {},
         [&] { return layerPath("look0"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reset);
        renderer.held.clear();
        std::optional<qx::Error> ended;
        const std::string path = std::string("/luts/") + c.slot + ".cube";
        c.picker->assetRows().setAssetPath(path, c.slot, [&](const qx::Error* e) { ended = e ? *e : qx::Error(); });
        ASSERT_EQ(renderer.held.size(), 1u);
        zero();
        c.perform();
        // The number of expected groups comes from the list of titles: one for the reset of
        // everything and none for the reset of a single base card.
        h.expectGroups(static_cast<int>(c.undoTitles.size()));
        EXPECT_EQ(h.host.undoTitles, c.undoTitles);
        EXPECT_EQ(h.host.actionsWithWrites, 1);
        EXPECT_EQ(renderer.held[0].first->isCancelled(), c.voided);
        renderer.held[0].second(nullptr);
        ASSERT_TRUE(qxtest::spinUntil([&] { return ended.has_value(); }));
        if (c.voided) {
            EXPECT_TRUE(ended->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
            EXPECT_EQ(c.stored(), "");
        } else {
            // An empty domain is how the handler records success. Here the path must have been
            // stored in the layer, which also shows that holding a load back does no harm in
            // itself.
            EXPECT_TRUE(ended->domain.empty()) << ended->localizedDescription;
            EXPECT_EQ(c.stored(), path);
        }
    }
    elsewhereWindow.setContentView(nullptr);
    window.setContentView(nullptr);
}

// With two clips' effects, each inspector keeps the node selected for its own effect's
// window only: one effect's selection never becomes what the other's button announces.
TEST_F(QXInspectorTest, TheInspectorRemembersOnlyItsOwnEffectsWorkspaceSelection) {
    EditorHost other;
    auto inspector = make();
    auto otherInspector = QXInspector::make(&other.host, nullptr);
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Posts the notice as the workspace would, with the effect's APIManager as the object. The
    // inspectors are told apart by that pointer alone, since the node's name says nothing about
    // the effect.
    const auto select = [&](qx::testing::CountingHost& host, const char* node) {
        center.post(QXWorkspaceToolSelection, static_cast<fx::APIManager*>(&host),
                    ns::Value(ns::Dictionary{{"node", ns::Value(node)}, {"source", ns::Value("inspector")}}));
    };
    select(other.host, "base:hsl");
    // The first inspector must not react to the other host's notice. After the second notice each
    // of them holds the node of its own effect.
    EXPECT_EQ(inspector->workspaceSelectedNode(), "");
    EXPECT_EQ(otherInspector->workspaceSelectedNode(), "base:hsl");
    select(h.host, "base:spider");
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:spider");
    EXPECT_EQ(otherInspector->workspaceSelectedNode(), "base:hsl");
}

TEST_F(QXInspectorTest, ResetAllIsOneNamedUndoGroup) {
    auto inspector = make();
    h.host.set("contrast", 50);
    // The document is put in place without a refresh, so the reset has to read the kind of starter
    // from the host and not from what the inspector showed last.
    QXToolDocument cst;
    cst.setDocument(QXInitialToolDocument("cst"));
    h.host.custom[QXToolsParameterID] = cst.archive();
    zero();
    inspector->resetAllButton()->performClick();
    h.expectGroups(1);
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"还原全部模块与参数"});
    EXPECT_DOUBLE_EQ(h.host.value("contrast"), 0);
    // With the CST starter only the primary card stays unfolded.
    EXPECT_EQ(token().folds()["primary"], ns::Value(false));
    for (const QXInspectorCard& c : inspector->cards()) {
        if (c.removed) continue;
        EXPECT_EQ(c.collapsed, c.section.key != "primary") << c.section.key;
    }

    // A refusal stops the reset inside the same group and writes no document.
    h.host.refuse("exposure");
    zero();
    inspector->resetAll();
    h.expectGroups(1);
    EXPECT_EQ(h.host.customWrites, 0);
}

// ---------------------------------------------------------------- tool layers

TEST_F(QXInspectorTest, AddModuleMakesATitledLayerEditorAfterItsCardAndRemoveDropsIt) {
    auto inspector = make();
    ns::PopUpButton& menu = *inspector->addModuleButton();
    // Found by its key and not by its title or place. The result must be above 0, as 0 is the
    // pull-down's own title and -1 would mean that the module is missing.
    const std::int64_t curveItem = menu.indexOfItemWithRepresentedObject(ns::Value("curve"));
    ASSERT_GT(curveItem, 0);
    ns::MenuItem* item = menu.itemAtIndex(curveItem);
    // Calls the item's action directly, which does the work of choosing it without opening a menu.
    item->action()(*item);
    h.expectGroups(1);
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"再加一层初始化工具"});
    EXPECT_EQ(h.host.actionsWithWrites, 1);
    // The layer's editor is built later on the main queue, not within the action.
    ns::RunLoop::main().runUntil(ns::uptime());
    ASSERT_EQ(inspector->stackViews().size(), 1u);
    const auto& [id, editor] = *inspector->stackViews().begin();
    ASSERT_EQ(editor->cards().size(), 1u);
    // The base card counts as the first curve, so the first added layer gets the number 2. The
    // accessibility label of its remove button starts with the same title.
    EXPECT_EQ(editor->cards().front().header->title(), "曲线 2");
    EXPECT_EQ(editor->cards().front().removeButton->accessibilityLabel(), "曲线 2删除此层");
    EXPECT_TRUE(editor->embedded());
    EXPECT_TRUE(editor->brand()->isHidden());
    // The layer sits right after the curve card, and the next card after the layer.
    inspector->layoutNow();
    const QXInspectorCard& curve = *inspector->cardForKey("curve");
    const double below = curve.view->frame().origin.y + curve.view->frame().size.height + 12;
    // The editor starts 12 points below the card. The grading card then follows directly at the
    // editor's bottom edge, without another 12: the gap under the layer is part of the editor's
    // own height.
    EXPECT_DOUBLE_EQ(editor->frame().origin.y, below);
    EXPECT_DOUBLE_EQ(inspector->cardForKey("grading")->view->frame().origin.y,
                     below + editor->frame().size.height);

    // A graphic edit in the layer editor reaches every view of the effect.
    int notices = 0;
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    QXModelChanged, static_cast<fx::APIManager*>(&h.host),
                                    [&](const ns::Notification&) { ++notices; }));
    // The layer writes into the tool document and not into parameters, yet exactly one notice must
    // go out with the effect's host as its object. Two would make every view refresh twice.
    editor->writeGraphicValues({{"curveY0", 25}});
    EXPECT_EQ(notices, 1);

    // Its own remove button deletes the layer in one named group; the editor goes.
    zero();
    editor->cards().front().removeButton->performClick();
    h.expectGroups(1);
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"删除模块并还原参数"});
    ns::RunLoop::main().runUntil(ns::uptime());
    EXPECT_TRUE(inspector->stackViews().empty());
}

TEST_F(QXInspectorTest, AccessibilityChildrenFollowTheVisualOrder) {
    auto inspector = make();
    inspector->setFrameSize({320, 5000});
    inspector->layoutNow();
    std::vector<std::string> expected;
    std::vector<std::pair<double, std::string>> shown;
    // Pairs of position and key, sorted by position, give the order in which the cards stand on
    // screen, whatever their order in cards().
    for (const QXInspectorCard& c : inspector->cards())
        if (!c.view->isHidden()) shown.emplace_back(c.view->frame().origin.y, c.section.key);
    std::sort(shown.begin(), shown.end());
    for (const auto& [y, key] : shown) expected.push_back(key);
    std::vector<std::string> children;
    for (ns::View* child : inspector->document()->accessibilityChildren()) children.push_back(child->identifier());
    EXPECT_EQ(children, expected);
}

TEST_F(QXInspectorTest, UnifiedStateStacksByRenderOrderAndTheArrowMovesTheOutput) {
    QXAssetState state;
    state.setColorManagement(QXUnifiedColorDefaults());
    setAssets(state);
    auto inspector = make();
    ASSERT_TRUE(inspector->unified());
    // In the unified state the output is a step of the render chain and starts at its end, so its
    // card is no longer removed and stands below the lens card.
    ASSERT_EQ(inspector->renderOrder().back(), "output");
    // The output card sits at the chain's tail, after the last visible card.
    const QXInspectorCard& output = *inspector->cardForKey("output");
    const QXInspectorCard& lens = *inspector->cardForKey("lens");
    EXPECT_FALSE(output.view->isHidden());
    EXPECT_DOUBLE_EQ(output.view->frame().origin.y,
                     lens.view->frame().origin.y + lens.view->frame().size.height + 12);
    // The output card reuses the buttons of the other cards for something else: the repeat button
    // moves it up and the remove button moves it down. It has no mask, so that button is hidden.
    EXPECT_EQ(output.repeatButton->title(), "↑");
    EXPECT_EQ(output.removeButton->accessibilityLabel(), "输出转换下移一层");
    EXPECT_TRUE(output.maskButton->isHidden());
    // Down from the tail changes nothing; up is one named group and persists.
    zero();
    // At the end of the chain there is no further step, and the click must not leave an empty undo
    // group in the history.
    output.removeButton->performClick();
    EXPECT_EQ(h.host.customWrites, 0);
    h.expectGroups(0);
    output.repeatButton->performClick();
    h.expectGroups(1);
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{"移动输出转换层"});
    // The place is stored as the node that comes before the output. Moving up past the lens
    // therefore stores "base:film", and after the layout the lens card stands below the output
    // card.
    EXPECT_EQ(QXReadTools(&h.host, ns::Time::zero()).document()["outputAfter"], ns::Value("base:film"));
    inspector->layoutNow();
    EXPECT_DOUBLE_EQ(lens.view->frame().origin.y,
                     output.view->frame().origin.y + output.view->frame().size.height + 12);
}

TEST_F(QXInspectorTest, WorkspaceEditorLaysItsCardOutInColumnsAtEachWidth) {
    auto inspector = QXInspector::make(&h.host, nullptr, "hsl");
    ASSERT_EQ(inspector->cards().size(), 1u);
    EXPECT_TRUE(inspector->workspaceEditor());
    EXPECT_TRUE(inspector->brand()->isHidden());
    const QXInspectorCard& card = inspector->cards().front();
    for (double w : {424.0, 760.0, 1040.0}) {
        SCOPED_TRACE(w);
        inspector->setFrame({0, 0, w, 260});
        inspector->layoutNow();
        EXPECT_FALSE(card.collapsed);
        EXPECT_TRUE(card.header->isHidden());
        // The content is 12 points narrower than the view on both sides: at a width of 424 it is
        // 400. The card's height doesn't depend on the width.
        const double Wc = w - 24, Hc = 248;
        ns::View* tabs = nullptr;
        std::vector<ns::View*> rows;
        for (const auto& v : card.body) {
            if (v->isHidden()) continue;
            if (v->identifier() == "hslTabs") tabs = v.get();
            else rows.push_back(v.get());
        }
        ASSERT_NE(tabs, nullptr);
        EXPECT_EQ(tabs->frame(), ns::Rect(12, 4, Wc, 30));
        // The tabs share the width in nine equal parts. The fifth one starts at four ninths, and
        // each is 5 points narrower than its part, which leaves the gap to the next.
        EXPECT_EQ(tabs->subviews()[4]->frame(), ns::Rect(4 * Wc / 9, 1, Wc / 9 - 5, 27));
        // The band's rows in one column under the swatches, as wide as they are.
        ASSERT_FALSE(rows.empty());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // The rows start at 46 and follow each other every 34 points, so at 46, 80, 114, and
            // are 33 high.
            EXPECT_EQ(rows[k]->frame(), ns::Rect(12, 46 + 34.0 * k, Wc, 33)) << rows[k]->identifier();
            // The suffix is the band, so just the rows of the first tab may be shown.
            EXPECT_EQ(rows[k]->identifier().substr(rows[k]->identifier().size() - 2), "_0");
        }
        EXPECT_EQ(card.view->frame(), ns::Rect(0, 6, w, Hc));
        EXPECT_FALSE(inspector->scroll()->hasVerticalScroller());
        EXPECT_TRUE(inspector->scroll()->hasHorizontalScroller());
    }
}

TEST_F(QXInspectorTest, WorkspaceCurveEditorDrawsFourChannelPanelsThatWrite) {
    auto inspector = QXInspector::make(&h.host, nullptr, "curve");
    ns::Window window{{0, 0, 1040, 260}, ns::WindowStyleMaskBorderless};
    window.setContentView(inspector);
    inspector->layoutNow();
    inspector->layoutSubtreeIfNeeded();
    ASSERT_EQ(inspector->cards().size(), 1u);
    const QXInspectorCard& card = inspector->cards().front();
    ns::View* strip = nullptr;
    for (const auto& v : card.body)
        if (v->identifier() == "curveGraph") strip = v.get();
    ASSERT_NE(strip, nullptr);
    // ASSERT, because the loop below indexes the panels from 0 to 3 in both lists.
    ASSERT_EQ(strip->subviews().size(), 4u);
    ASSERT_EQ(inspector->graphics().size(), 4u);

    // Each quarter of the strip is a panel fixed to its channel, and each paints: the
    // grid, the diagonal and the caption leave ink on the card's fill.
    auto bitmap = inspector->bitmapImageRepForCachingDisplayInRect(inspector->bounds());
    inspector->cacheDisplayInRect(inspector->bounds(), *bitmap);
    // Pixels per point of the bitmap. Frames are in points, so they are multiplied by it before
    // pixels are read.
    const double scale = bitmap->pixelsWide() / inspector->bounds().size.width;
    const double quarter = strip->bounds().size.width / 4;
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        auto* panel = dynamic_cast<qx::QXCurvePanel*>(strip->subviews()[c].get());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(inspector->graphics()[c], panel);
        EXPECT_EQ(panel->channel(), static_cast<std::int64_t>(c));
        EXPECT_TRUE(panel->fixedWorkspaceChannel());
        EXPECT_EQ(panel->delegate(), inspector.get());
        // A quarter of the strip, taken in by 4 points on each side so that borders and the
        // neighbouring panel don't count as ink.
        const ns::Rect area = strip->convertRectToView(
            {quarter * static_cast<double>(c) + 4, 4, quarter - 8, strip->bounds().size.height - 8}, inspector.get());
        const int x0 = static_cast<int>(std::ceil(area.origin.x * scale));
        const int x1 = static_cast<int>(std::floor(area.maxX() * scale));
        const int y0 = static_cast<int>(std::ceil(area.origin.y * scale));
        const int y1 = static_cast<int>(std::floor(area.maxY() * scale));
        ASSERT_LT(x0, x1);
        ASSERT_LT(y0, y1);
        // The corner pixel of the area serves as the background colour, so the test needs no
        // knowledge of the theme's colours.
        const ns::RGBA fill = bitmap->colorAt(x0, y0).rgba();
        std::size_t ink = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const ns::RGBA p = bitmap->colorAt(x, y).rgba();
                if (std::fabs(p.red - fill.red) + std::fabs(p.green - fill.green) + std::fabs(p.blue - fill.blue) >
                    0.12)
                    ++ink;
            }
        // At least one pixel in a hundred must differ from the background. A panel that was laid
        // out but not painted would have none.
        EXPECT_GT(ink, static_cast<std::size_t>((x1 - x0) * (y1 - y0) / 100));
    }

    // A drag in the red panel adds a red point on the host, in one named undo group.
    zero();
    // The panels stand in channel order with the master first, so index 1 is red, whose points are
    // stored under the names that begin with "channel0".
    auto* red = static_cast<qx::QXCurvePanel*>(strip->subviews()[1].get());
    const ns::Rect plot = red->plotRect();
    ns::testing::drag(*red, {plot.origin.x + 0.25 * plot.size.width, plot.midY()},
                      {plot.origin.x + 0.5 * plot.size.width, plot.origin.y + 0.25 * plot.size.height}, 2);
    // The point ends where the drag ends, at half the width and a quarter of the height, which
    // gives x = 0.5 and y = 25. The master curve must not have gained a point: its x stays
    // negative.
    EXPECT_NEAR(h.host.value("channel0X0"), 0.5, 1e-9);
    EXPECT_NEAR(h.host.value("curveY4"), 25, 1e-6);
    EXPECT_LT(h.host.value("masterX0"), 0);
    EXPECT_EQ(h.host.undoTitles, std::vector<std::string>{qx::QXCurvePanel::kAdjustTitle});
}

TEST_F(QXInspectorTest, StoredValuesTheValidatorsRefuseShowDefaultsAndWriteNothing) {
    // A valid document with a layer, then the same archive with a layer of no known
    // type: the second is refused as a whole, never half shown.
    ns::Value document = QXInitialToolDocument();
    QXInsertTool(document, "curve", "base:curve");
    QXToolDocument valid;
    ASSERT_TRUE(valid.setDocument(document));
    ns::Dictionary badLayer = document["layers"][0].mutableDictionary();
    badLayer["type"] = ns::Value("no-such-tool");
    ns::Dictionary badDocument = document.mutableDictionary();
    badDocument["layers"] = ns::Value(ns::Array{ns::Value(badLayer)});
    ns::Dictionary badArchive = valid.archive().mutableDictionary();
    // Finds the document inside the archive by its shape, a dictionary with "layers", and swaps
    // it. The test thus doesn't have to know the key under which it is stored.
    for (auto& [key, value] : badArchive)
        if (value.isDictionary() && value.contains("layers")) value = ns::Value(badDocument);
    // Makes sure that the swap took place. Otherwise the case would feed in the valid archive.
    ASSERT_NE(ns::Value(badArchive), valid.archive());

    const std::vector<std::pair<fx::ParameterID, ns::Value>> cases = {
        {QXToolsParameterID, ns::Value(badArchive)},
        {QXToolsParameterID, ns::Value("not a document")},
        {QXAssetsParameterID, ns::Value(std::int64_t{7})},
        {QXInspectorParameterID, ns::Value(ns::Dictionary{{"folds", ns::Value("x")}})},
    };
    for (const auto& [pid, value] : cases) {
        SCOPED_TRACE(testing::Message() << pid << " " << value.description());
        // Each case gets a host of its own, so just one stored value is bad and the others are at
        // their defaults.
        EditorHost fresh;
        fresh.host.custom[pid] = value;
        auto inspector = QXInspector::make(&fresh.host, nullptr);
        inspector->refresh();
        inspector->layoutNow();
        EXPECT_EQ(fresh.host.floatWrites + fresh.host.customWrites, 0);
        // The refused value must still stand in the host as it was. The inspector shows defaults
        // for it but doesn't write them back, so merely opening the project changes nothing in it.
        EXPECT_EQ(fresh.host.custom[pid], value);
        EXPECT_TRUE(inspector->stackViews().empty());
        EXPECT_EQ(inspector->cards().size(), 16u);
        EXPECT_FALSE(inspector->cardForKey("primary")->collapsed);
        EXPECT_TRUE(inspector->cardForKey("curve")->collapsed);
    }
    // The valid document shows its layer.
    EditorHost good;
    // The counterpart: the same archive without the changed type is accepted and shows its layer,
    // so the refusal above is due to that type and not to the way the archive was built.
    good.host.custom[QXToolsParameterID] = valid.archive();
    auto inspector = QXInspector::make(&good.host, nullptr);
    EXPECT_EQ(inspector->stackViews().size(), 1u);
}

}  // namespace
