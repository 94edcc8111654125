// SPDX-License-Identifier: Apache-2.0
// Views: exact conversion through flipped, unflipped, bounds-offset, scaled and
// scrolled chains; hierarchy moves; autoresizing with the even split; opt-in change
// notifications (the remote-window resize scenario); layout; hit testing; visible
// rectangles; cursors, appearance and the accessibility log.
#include "appkit/NSView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "appkit/NSApplication.h"
#include "appkit/NSCursor.h"
#include "appkit/NSWindow.h"
#include "foundation/NSNotificationCenter.h"
#include "AppKitTestSupport.h"

namespace {

using qxtest::FlippedView;
using ns::Point;
using ns::Rect;
using ns::Size;
using ns::View;

// Orientation comes from the class, not from a setter, so the case tables turn each bool into one
// of two types here. Tests that need a fixed orientation construct the class directly.
std::shared_ptr<View> makeView(bool flipped, Rect frame) {
    if (flipped) return std::make_shared<FlippedView>(frame);
    return std::make_shared<View>(frame);
}

// The tolerance is absolute and applies to each axis on its own. The default suits coordinates of
// a few hundred; a caller with larger ones passes a wider value.
void expectNear(Point a, Point b, double tolerance = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
}

// Independent oracle for one step up: the view's bounds corner (bx, by) is the frame
// corner at the top left (flipped view) or bottom left, as seen from the superview.
TEST(NSView, ConversionTableThroughMixedChains) {
    // One row describes a three-level chain. The flags run from root to leaf, and a frame's y is
    // read in the orientation of the view above it, so what matters for a step is whether two
    // neighbouring flags differ.
    struct Case {
        const char* name;
        bool rootFlipped, midFlipped, leafFlipped;
        Point midBoundsOrigin;
        Point leafBoundsOrigin;
        Size leafBoundsSize;  // zero: unscaled
    };
    // The last row gives the 61 x 24.5 leaf frame a bounds of 30.5 x 12.25, so one leaf unit
    // covers two units of mid on both axes. The other rows keep a scale of 1.
    const Case cases[] = {
        {"all unflipped", false, false, false, {0, 0}, {0, 0}, {}},
        {"all flipped", true, true, true, {0, 0}, {0, 0}, {}},
        {"flipped under unflipped", false, true, false, {0, 0}, {0, 0}, {}},
        {"unflipped under flipped", true, false, true, {0, 0}, {0, 0}, {}},
        {"bounds offset (scrolled clip)", false, true, true, {17, 23}, {0, 0}, {}},
        {"negative fractional offset", true, false, false, {-3.25, 0.125}, {1.5, -2.75}, {}},
        {"scaled leaf bounds", false, true, false, {5, 7}, {0.5, 0.25}, {30.5, 12.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = makeView(c.rootFlipped, {0, 0, 400, 300});
        auto mid = makeView(c.midFlipped, {10.5, 20.25, 200, 150});
        auto leaf = makeView(c.leafFlipped, {30.125, 40.75, 61, 24.5});
        root->addSubview(mid);
        mid->addSubview(leaf);
        mid->setBoundsOrigin(c.midBoundsOrigin);
        leaf->setBoundsOrigin(c.leafBoundsOrigin);
        // The zero marker has to be skipped, not applied: the bounds size then stays equal to the
        // frame size, and the oracle below divides by it.
        if (c.leafBoundsSize.width > 0) leaf->setBoundsSize(c.leafBoundsSize);

        // The last two points lie outside the 61 x 24.5 leaf. Conversion is plain arithmetic and
        // must not clamp a point to the view's bounds.
        const Point samples[] = {{0, 0}, {3.3, 4.4}, {-7.0625, 11.5}, {1e5, -2e4}};
        for (Point p : samples) {
            // Round trips through every pair of views and the base space.
            const View* views[] = {root.get(), mid.get(), leaf.get(), nullptr};
            // Three sources and four targets give twelve pairs, among them a view converted to
            // itself.
            for (const View* a : views) {
                for (const View* b : views) {
                    // Null stands for the base space. It can be a target but not a receiver, so it
                    // is left out as a source.
                    if (!a) continue;
                    const Point there = a->convertPointToView(p, b);
                    // The way back is asked twice: from a through convertPointFromView, and from b
                    // through convertPointToView. The two methods must be inverses whichever view
                    // is the receiver; with the base space as target there is no b to ask.
                    expectNear(a->convertPointFromView(there, b), p);
                    if (b) expectNear(b->convertPointToView(there, a), p);
                }
            }
            // One step checked against the frame-corner oracle.
            const Rect lf = leaf->frame();
            // Frame and bounds are read back from the view after the setters ran, so the oracle
            // uses the geometry really in force and not the values of the row.
            const Rect lb = leaf->bounds();
            const double sx = lf.size.width / lb.size.width, sy = lf.size.height / lb.size.height;
            const double ex = lf.origin.x + (p.x - lb.origin.x) * sx;
            const double dy = (p.y - lb.origin.y) * sy;
            // With equal orientation, y counts up from the frame origin. With opposite orientation
            // the bounds corner sits on the far edge and y counts back from it. In the row
            // "flipped under unflipped" leaf and mid differ, so the leaf point (0, 0) lands at
            // 40.75 + 24.5 = 65.25 in mid, and y 4.4 lands at 60.85.
            const double ey = c.leafFlipped != c.midFlipped ? lf.maxY() - dy : lf.origin.y + dy;
            // The tolerance grows with the size of the sample: 1e-9 near the origin, but 1e-4 for
            // x = 1e5, where double rounding is coarser.
            expectNear(leaf->convertPointToView(p, mid.get()), {ex, ey}, 1e-9 * std::max(1.0, std::fabs(p.x)));
        }
        // A rectangle keeps its area through unscaled conversions and stays normalised.
        const Rect r = leaf->convertRectToView({1, 2, 3, 4}, nullptr);
        // A change of orientation swaps the upper and lower edges, so converting the corners
        // without sorting them would give a negative height. The check is on the sign, which holds
        // for the scaled row too.
        EXPECT_GT(r.size.width, 0);
        EXPECT_GT(r.size.height, 0);
    }
}

TEST(NSView, FlippedChildCornerAndBaseSpace) {
    auto root = makeView(false, {0, 0, 100, 100});
    auto child = makeView(true, {10, 20, 30, 40});
    root->addSubview(child);
    // The flipped child's origin is its top-left corner: y 20 + 40 in the unflipped root.
    EXPECT_EQ(child->convertPointToView({0, 0}, root.get()), (Point{10, 60}));
    EXPECT_EQ(child->convertPointToView({0, 40}, root.get()), (Point{10, 20}));
    // Without a window the base space is the root's superview space.
    root->setFrameOrigin({5, 6});
    EXPECT_EQ(child->convertPointToView({0, 0}, nullptr), (Point{15, 66}));
    // The child's corner (0, 0) is at y 66 in base space, but the result is an unflipped rectangle
    // whose origin is the lower edge: 66 - 40 = 26.
    EXPECT_EQ(child->convertRectToView({0, 0, 30, 40}, nullptr), (Rect{15, 26, 30, 40}));
}

TEST(NSView, WindowBaseSpaceFollowsMovedContentOrigin) {
    ns::Window window({60, 100, 1800, 1200}, ns::WindowStyleMaskBorderless);
    View* content = window.contentView();
    // The content view is an ordinary view inside the window's base space, so moving its frame
    // shifts everything below it there.
    content->setFrameOrigin({789, 521});
    auto child = std::make_shared<FlippedView>(Rect{0, 0, 50, 60});
    content->addSubview(child);
    EXPECT_EQ(child->window(), &window);
    // The child's top edge is at 521 + 60 and its lower edge 60 below that, which is why the sum
    // is written out in full.
    EXPECT_EQ(child->convertRectToView(child->bounds(), nullptr), (Rect{789, 521 + 60 - 60, 50, 60}));
    // This rectangle is computed from the window's frame, so the moved content view leaves it at
    // the origin with its full size.
    const Rect contentInWindow = window.convertRectFromScreen(window.contentRectForFrameRect(window.frame()));
    EXPECT_EQ(contentInWindow, (Rect{0, 0, 1800, 1200}));
}

TEST(NSView, ReparentingKeepsFrameAndHiddenAndMovesWindow) {
    ns::Window window({0, 0, 200, 200}, ns::WindowStyleMaskTitled);
    auto a = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto b = std::make_shared<View>(Rect{100, 0, 100, 100});
    window.contentView()->addSubview(a);
    auto child = std::make_shared<View>(Rect{1.5, 2.5, 10, 10});
    // Hidden before the first move, so both moves have to carry the flag along.
    child->setHidden(true);
    a->addSubview(child);
    EXPECT_EQ(child->window(), &window);
    // There is no explicit removal from a. Adding to a new parent must detach the view from the
    // old one, clear its window when the new parent has none, and leave the frame numbers as they
    // are, although they now refer to another superview.
    b->addSubview(child);  // b is outside the window
    EXPECT_EQ(child->superview(), b.get());
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(child->frame(), (Rect{1.5, 2.5, 10, 10}));
    EXPECT_TRUE(child->isHidden());
    EXPECT_EQ(child->window(), nullptr);
    // No cycles: a view cannot go under its own descendant.
    child->addSubview(b);
    // child already sits under b, so the call must be refused as a whole: b gains no superview and
    // child gains no subview. A half-made link would send any walk up or down the tree round in
    // circles.
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_TRUE(child->subviews().empty());
    // Ordering relative to a sibling.
    auto c = std::make_shared<View>();
    // Subviews are listed from back to front, so Below puts c at a lower index than child.
    b->addSubview(c, ns::WindowOrderingMode::Below, child.get());
    ASSERT_EQ(b->subviews().size(), 2u);
    EXPECT_EQ(b->subviews()[0], c);
    // Adding a view to the parent it already has reorders it instead of listing it twice. The
    // count of 1 after c is removed further down confirms that no second entry was left.
    b->addSubview(c, ns::WindowOrderingMode::Above, child.get());
    EXPECT_EQ(b->subviews()[1], c);
    // The view's own flag counts as well as its ancestors': b is visible here, child itself is
    // hidden.
    EXPECT_TRUE(child->isHiddenOrHasHiddenAncestor());
    c->removeFromSuperview();
    EXPECT_EQ(b->subviews().size(), 1u);
    // The search starts with the receiver, and a view that was given no tag answers to 0, so b
    // finds itself before it looks at its subviews.
    EXPECT_EQ(b->viewWithTag(0), b.get());
}

// Records what window() and superview() return from inside the hooks. That pins down the order in
// the library: the links must be updated before the hook runs, or the lists would hold the old
// values.
class HookView : public View {
public:
    using View::View;
    void viewDidMoveToWindow() override { windows.push_back(window()); }
    void viewDidMoveToSuperview() override { superviews.push_back(superview()); }
    std::vector<ns::Window*> windows;
    std::vector<View*> superviews;
};

TEST(NSView, MoveHooksReportWindowAndSuperview) {
    ns::Window window({0, 0, 100, 100}, ns::WindowStyleMaskBorderless);
    auto parent = std::make_shared<View>();
    auto hook = std::make_shared<HookView>();
    parent->addSubview(hook);
    // Moving the parent into the window reaches the window hook of its descendants, but not their
    // superview hook, since hook's own superview stays the same.
    window.contentView()->addSubview(parent);
    hook->removeFromSuperview();
    EXPECT_EQ(hook->superviews, (std::vector<View*>{parent.get(), nullptr}));
    // There is no entry for the earlier addSubview to a parent outside any window: the window was
    // null before and after, so the hook stayed silent.
    EXPECT_EQ(hook->windows, (std::vector<ns::Window*>{&window, nullptr}));
}

TEST(NSView, AutoresizingSplitsTheChangeEvenly) {
    // The change is shared equally by the flexible parts of an axis. With width and right margin
    // flexible, 30 splits into 15 + 15, so the width becomes 115 and x stays 20. With both margins
    // and the width it is 10 each, giving x 30 and width 110. Vertically, 12 splits into 6 + 6,
    // giving y 16 and height 56.
    struct Case {
        ns::AutoresizingMask mask;
        Rect expected;
    };
    // Superview 200 x 100 grows by 30 x 12 to 230 x 112; child at (20, 10, 100, 50).
    const Case cases[] = {
        {ns::ViewNotSizable, {20, 10, 100, 50}},
        {ns::ViewWidthSizable, {20, 10, 130, 50}},
        {ns::ViewMinXMargin, {50, 10, 100, 50}},
        {ns::ViewMaxXMargin, {20, 10, 100, 50}},
        {ns::ViewWidthSizable | ns::ViewMaxXMargin, {20, 10, 115, 50}},
        {ns::ViewMinXMargin | ns::ViewWidthSizable | ns::ViewMaxXMargin, {30, 10, 110, 50}},
        {ns::ViewHeightSizable | ns::ViewMinYMargin, {20, 16, 100, 56}},
        {ns::ViewWidthSizable | ns::ViewHeightSizable, {20, 10, 130, 62}},
    };
    for (const Case& c : cases) {
        // The minimum y margin is the one next to y = 0 in the parent's own coordinates, which in
        // this flipped parent is the top edge.
        auto parent = std::make_shared<FlippedView>(Rect{0, 0, 200, 100});
        auto child = std::make_shared<View>(Rect{20, 10, 100, 50});
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrameSize({230, 112});
        EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
        // Shrinking back restores the frame exactly (thirds of 30 included).
        parent->setFrameSize({200, 100});
        EXPECT_EQ(child->frame(), (Rect{20, 10, 100, 50})) << "mask " << c.mask;
    }
}

// The remote-window scenario: a host container with autoresizing off, a hosted root
// that follows the container by its notifications.
TEST(NSView, ContainerResizeAndBoundsOriginFollowedThroughNotifications) {
    ns::Panel panel({80, 100, 900, 620}, ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable |
                                             ns::WindowStyleMaskResizable);
    // Kept for the comparison at the end, which shows that resizing the container never resizes
    // its host.
    const Rect panelFrame = panel.frame();
    auto container = std::make_shared<View>(panel.contentView()->bounds());
    container->setAutoresizesSubviews(false);
    panel.contentView()->addSubview(container);

    auto root = std::make_shared<FlippedView>(container->bounds());
    // This mask would fill any change of the container, so the root's unchanged frame below is due
    // to the container's switch alone.
    root->setAutoresizingMask(ns::ViewWidthSizable | ns::ViewHeightSizable);
    container->addSubview(root);

    // With autoresizing off the root stays; only notifications can make it follow.
    container->setFrameSize({576, 336});
    EXPECT_EQ(root->frame(), (Rect{0, 0, 900, 620}));

    int frameNotes = 0, boundsNotes = 0;
    auto& centre = ns::NotificationCenter::defaultCenter();
    // A subview's frame lives in its superview's bounds space, so the root copies the bounds, not
    // the frame. It then still covers the container after the bounds origin has moved.
    const auto follow = [&](const ns::Notification&) { root->setFrame(container->bounds()); };
    // The handlers capture locals by reference while the default centre outlives this test. The
    // observers are declared after those locals and so are destroyed before them.
    ns::ScopedObserver f(centre, centre.addObserver(ns::ViewFrameDidChangeNotification, container.get(),
                                                    [&](const ns::Notification& n) {
                                                        ++frameNotes;
                                                        follow(n);
                                                    }));
    ns::ScopedObserver b(centre, centre.addObserver(ns::ViewBoundsDidChangeNotification, container.get(),
                                                    [&](const ns::Notification& n) {
                                                        ++boundsNotes;
                                                        follow(n);
                                                    }));
    // Opt-in: nothing is posted until asked for.
    container->setFrameSize({577, 337});
    EXPECT_EQ(frameNotes, 0);
    container->setPostsFrameChangedNotifications(true);
    container->setPostsBoundsChangedNotifications(true);
    // The size has to differ from the 577 x 337 set just before, as an unchanged frame is no
    // occasion to post.
    container->setFrameSize({576, 336});
    EXPECT_EQ(frameNotes, 1);
    EXPECT_EQ(root->frame(), container->bounds());
    EXPECT_EQ(root->frame(), (Rect{0, 0, 576, 336}));

    container->setBoundsOrigin({17, 23});
    // The count is 1 in total. The resize above changed the bounds size as well, with bounds
    // notifications already switched on, yet it was reported as a frame change alone.
    EXPECT_EQ(boundsNotes, 1);
    EXPECT_EQ(root->frame(), (Rect{17, 23, 576, 336}));
    // Setting the same origin again posts nothing.
    container->setBoundsOrigin({17, 23});
    EXPECT_EQ(boundsNotes, 1);
    // A frame change of the root reports one notification even though both origin and size moved.
    int rootNotes = 0;
    root->setPostsFrameChangedNotifications(true);
    ns::ScopedObserver r(centre, centre.addObserver(ns::ViewFrameDidChangeNotification, root.get(),
                                                    [&](const ns::Notification&) { ++rootNotes; }));
    root->setFrame({1, 2, 3, 4});
    EXPECT_EQ(rootNotes, 1);

    // Nothing of this touched the host window.
    EXPECT_EQ(panel.frame(), panelFrame);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(container->autoresizesSubviews());
}

// layout() gives the subviews half the width, so one view's layout causes a size change in the
// next level down. The counter shows how often a pass reached a view.
class LayoutCounter : public View {
public:
    using View::View;
    void layout() override {
        ++layouts;
        for (const auto& sub : subviews()) sub->setFrameSize({bounds().size.width / 2, 10});
    }
    int layouts = 0;
};

TEST(NSView, SizeChangeAsksForLayoutAndLayoutRunsTopDown) {
    auto parent = std::make_shared<LayoutCounter>(Rect{0, 0, 100, 100});
    auto child = std::make_shared<LayoutCounter>(Rect{0, 0, 10, 10});
    parent->addSubview(child);
    parent->layoutSubtreeIfNeeded();
    // Neither construction nor adding a subview marks a view for layout; a size change or
    // setNeedsLayout does.
    EXPECT_EQ(parent->layouts, 0);
    parent->setFrameSize({300, 100});
    EXPECT_TRUE(parent->needsLayout());
    parent->layoutSubtreeIfNeeded();
    EXPECT_EQ(parent->layouts, 1);
    // The parent's layout resized the child, which was then laid out in the same pass.
    EXPECT_EQ(child->frame().size, (Size{150, 10}));
    EXPECT_EQ(child->layouts, 1);
    parent->layoutSubtreeIfNeeded();
    // The pass clears the mark, so a second call with no change in between does no work.
    EXPECT_EQ(parent->layouts, 1);
    parent->setNeedsLayout(true);
    parent->layoutSubtreeIfNeeded();
    EXPECT_EQ(parent->layouts, 2);
    // A plain view has no natural size on either axis and reports the marker value for both.
    EXPECT_EQ(parent->intrinsicContentSize(), (Size{ns::ViewNoIntrinsicMetric, ns::ViewNoIntrinsicMetric}));
}

TEST(NSView, HitTestingTakesLastSubviewFirstAndSkipsHidden) {
    auto root = std::make_shared<FlippedView>(Rect{0, 0, 100, 100});
    auto under = std::make_shared<View>(Rect{0, 0, 50, 50});
    auto over = std::make_shared<View>(Rect{25, 25, 50, 50});
    root->addSubview(under);
    root->addSubview(over);
    // hitTest takes the point in the superview's space: here the unflipped base space.
    const auto hit = [&](Point local) { return root->hitTest(root->convertPointToView(local, nullptr)); };
    // A direct call, without the helper: base y 90 in a flipped view 100 high is local y 100 - 90
    // = 10, inside under.
    EXPECT_EQ(root->hitTest({10, 90}), under.get());
    // (30, 30) lies in both subviews. The later one is in front and is asked first.
    EXPECT_EQ(hit({30, 30}), over.get());
    EXPECT_EQ(hit({10, 10}), under.get());
    EXPECT_EQ(hit({90, 10}), root.get());
    EXPECT_EQ(hit({100, 10}), nullptr);  // the far edge is outside
    over->setHidden(true);
    EXPECT_EQ(hit({30, 30}), under.get());
    // A bounds offset moves what lies under a point.
    root->setBoundsOrigin({0, 40});
    // The bounds now span y 40 to 140. Local y 45 is still inside under, which ends at 50, while
    // 95 lies past it and falls to the root.
    EXPECT_EQ(hit({10, 45}), under.get());
    EXPECT_EQ(hit({10, 95}), root.get());
}

TEST(NSView, VisibleRectIsCutByAncestorsAndEmptyWhenHidden) {
    auto clip = std::make_shared<FlippedView>(Rect{0, 0, 100, 50});
    auto doc = std::make_shared<FlippedView>(Rect{0, 0, 100, 400});
    clip->addSubview(doc);
    clip->setBoundsOrigin({0, 120});
    // The clip shows 50 units starting at its bounds origin of 120, so the visible slice of the
    // 400 high document is y 120 to 170.
    EXPECT_EQ(doc->visibleRect(), (Rect{0, 120, 100, 50}));
    clip->setHidden(true);
    EXPECT_EQ(doc->visibleRect(), ns::ZeroRect);
}

class LinkView : public View {
public:
    using View::View;
    // The test never calls this itself. The lookup below must obtain the rectangles, even though
    // the link is not yet in a window.
    void resetCursorRects() override { addCursorRect(bounds(), ns::Cursor::pointingHand()); }
};

TEST(NSView, CursorsAppearanceTooltipsAndAccessibility) {
    auto link = std::make_shared<LinkView>(Rect{0, 0, 40, 20});
    EXPECT_EQ(link->cursorAtPoint({5, 5}), ns::Cursor::pointingHand());
    // x 50 is past the 40 wide bounds. The answer is null and not the arrow, so a caller can tell
    // that no rectangle applies.
    EXPECT_EQ(link->cursorAtPoint({50, 5}), nullptr);
    EXPECT_NE(ns::Cursor::arrow(), ns::Cursor::pointingHand());
    ns::Cursor::crosshair()->set();
    EXPECT_EQ(ns::Cursor::current(), ns::Cursor::crosshair());

    ns::Window window({0, 0, 100, 100}, ns::WindowStyleMaskBorderless);
    auto holder = std::make_shared<View>();
    holder->addSubview(link);
    window.contentView()->addSubview(holder);
    EXPECT_EQ(link->effectiveAppearanceName(), ns::NSAppearanceNameAqua);
    window.setAppearanceName(ns::NSAppearanceNameDarkAqua);
    EXPECT_TRUE(link->effectiveAppearanceIsDark());
    // The nearest name wins: the holder's setting overrides the window's for everything beneath
    // it.
    holder->setAppearanceName(ns::NSAppearanceNameAqua);
    EXPECT_FALSE(link->effectiveAppearanceIsDark());

    link->setToolTip("输出转换上移一层");
    EXPECT_EQ(link->toolTip(), "输出转换上移一层");
    link->setAccessibilityLabel("复位一级白平衡");
    link->setAccessibilityValue(ns::Value(0.5));
    EXPECT_EQ(link->accessibilityLabel(), "复位一级白平衡");
    EXPECT_EQ(link->accessibilityValue().doubleValue(), 0.5);
    // The log is shared by the whole process. Clearing it first makes the count of 1 stand for the
    // single post below.
    ns::AccessibilityClearNotificationLog();
    ns::AccessibilityPostNotification(link.get(), "AXValueChanged");
    const auto log = ns::AccessibilityNotificationLog();
    // Stops the test on a wrong count, because the next lines index the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].element, link.get());
    EXPECT_EQ(log[0].name, "AXValueChanged");
}

}  // namespace
