// SPDX-License-Identifier: Apache-2.0
// The theme: the stored index and its cache across processes, the palettes and their
// text contrast, dynamic colours, and what the soft control's display options change
// in its pixels.
#include "inspector/QXTheme.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>

#include "appkit/NSGraphicsContext.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"

#include "AppKitTestSupport.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::ScopedDisplayOptions;
using qxtest::ScopedTheme;

ns::UserDefaults suite() { return ns::UserDefaults(QXThemePreferencesSuite); }

// Counts QXThemeDidChange posts while it lives.
class ChangeCounter {
public:
    ChangeCounter()
        : m_token(ns::NotificationCenter::defaultCenter().addObserver(QXThemeDidChange, nullptr,
                                                                      [this](const ns::Notification&) { ++count; })) {}
    ~ChangeCounter() { ns::NotificationCenter::defaultCenter().removeObserver(m_token); }
    int count = 0;

private:
    ns::ObserverToken m_token;
};

// Drains what the distributed channel delivered so far.
void drainMainQueue() { ns::RunLoop::main().runUntil(ns::uptime() + 0.05); }

std::string selfExecutable() {
    char buffer[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Not a test of its own: the second plug-in service process of the test below.
TEST(QXThemeChild, SelectsLight) {
    const char* root = std::getenv("QX_TEST_THEME_ROOT");
    if (!root) GTEST_SKIP() << "runs only as the second process of the theme tests";
    ns::UserDefaults::setRootDirectoryForTesting(root);
    QXSetThemeIndex(QXThemeLightIndex);
}

TEST(QXTheme, StoredIndexReadsAsSevenOrEightAndOtherIndicesAreIgnored) {
    drainMainQueue();
    ASSERT_TRUE(suite().removeObject(QXThemeIndexKey));
    QXThemeExternalChange();
    EXPECT_EQ(QXThemeIndex(), 8);  // fresh defaults: dark
    EXPECT_FALSE(QXThemeIsLight());
    EXPECT_EQ(&QXThemePalette(), &QXThemePaletteAt(1));

    ASSERT_TRUE(suite().setInteger(3, QXThemeIndexKey));
    QXThemeExternalChange();
    EXPECT_EQ(QXThemeIndex(), 8);
    ASSERT_TRUE(suite().setInteger(7, QXThemeIndexKey));
    QXThemeExternalChange();
    EXPECT_EQ(QXThemeIndex(), 7);
    drainMainQueue();

    // Another process's change is announced on the main queue, never inline.
    {
        ChangeCounter external;
        QXThemeExternalChange();
        EXPECT_EQ(external.count, 0);
        drainMainQueue();
        EXPECT_EQ(external.count, 1);
    }

    ChangeCounter changes;
    for (std::int64_t refused : {9, 6, 0, -7}) QXSetThemeIndex(refused);
    EXPECT_EQ(suite().integerForKey(QXThemeIndexKey), 7);
    EXPECT_EQ(QXThemeIndex(), 7);
    drainMainQueue();
    EXPECT_EQ(changes.count, 0);

    EXPECT_EQ(QXThemeNames(), (std::vector<std::string>{"浅色", "深色"}));
    EXPECT_TRUE(QXThemeUsesRelief());
    EXPECT_FALSE(QXThemeTextShadow());
}

TEST(QXTheme, SettingTheIndexStoresItNotifiesAtOnceAndReachesOtherProcesses) {
    QXSetThemeIndex(QXThemeDarkIndex);
    drainMainQueue();
    {
        ChangeCounter changes;
        QXSetThemeIndex(QXThemeLightIndex);
        EXPECT_EQ(changes.count, 1);  // before the call returned
        EXPECT_EQ(suite().integerForKey(QXThemeIndexKey), 7);
        EXPECT_EQ(QXThemeIndex(), 7);
        EXPECT_TRUE(QXThemeIsLight());
        drainMainQueue();
    }
    QXSetThemeIndex(QXThemeDarkIndex);
    drainMainQueue();

    // Another process selects light: this one re-reads the suite and posts its own
    // change on the main queue, not on the channel's thread or inline.
    ChangeCounter changes;
    const std::string command = "QX_TEST_THEME_ROOT='" + qxtest::inspectorDefaultsRoot() + "' '" + selfExecutable() +
                                "' --gtest_filter=QXThemeChild.SelectsLight > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const double deadline = ns::uptime() + 5;
    while (changes.count == 0 && ns::uptime() < deadline) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    EXPECT_GE(changes.count, 1);
    EXPECT_EQ(QXThemeIndex(), 7);
    QXSetThemeIndex(QXThemeDarkIndex);
    drainMainQueue();
}

TEST(QXTheme, PalettesShareTheirKeysAndRolesAreTheirSlotsObjects) {
    const QXPalette& light = QXThemePaletteAt(0);
    const QXPalette& dark = QXThemePaletteAt(1);
    ASSERT_EQ(light.size(), 32u);
    std::set<std::string> lightKeys, darkKeys;
    for (const auto& [key, colour] : light) lightKeys.insert(key);
    for (const auto& [key, colour] : dark) darkKeys.insert(key);
    EXPECT_EQ(lightKeys, darkKeys);
    const std::pair<const char*, const char*> aliases[] = {
        {"background", "slot1"}, {"card", "slot3"},       {"text", "slot14"},          {"secondary", "slot16"},
        {"field", "slot4"},      {"headerTop", "slot6"},  {"headerBottom", "slot7"},   {"track", "slot8"},
        {"activeTop", "slot10"}, {"activeBottom", "slot11"}, {"knob", "slot12"}};
    for (const QXPalette* palette : {&light, &dark}) {
        for (const auto& [role, slot] : aliases) {
            EXPECT_TRUE(sameObject(palette->at(role), palette->at(slot))) << role;
        }
        for (const auto& [key, colour] : *palette) EXPECT_EQ(colour.alphaComponent(), 1) << key;
        // The background is a gradient in both palettes.
        EXPECT_FALSE(palette->at("background") == palette->at("backgroundEnd"));
    }
}

// WCAG 2 contrast of every text role against every surface role: at least 4.5 in both
// palettes (the lighter colour is the surface in light, the text in dark).
TEST(QXTheme, EveryTextRoleKeepsAContrastOfFourAndAHalfOnEverySurface) {
    const auto luminance = [](const ns::Color& c) {
        const ns::RGBA v = c.colorUsingSRGB().rgba();
        const auto lin = [](double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(v.red) + 0.7152 * lin(v.green) + 0.0722 * lin(v.blue);
    };
    const char* foregrounds[] = {"text", "secondary", "slot15", "accent"};
    const char* backgrounds[] = {"background", "backgroundEnd", "card", "cardEnd", "field", "headerTop", "headerBottom"};
    for (std::size_t which = 0; which < 2; ++which) {
        const QXPalette& palette = QXThemePaletteAt(which);
        double minimum = 100;
        for (const char* f : foregrounds) {
            for (const char* b : backgrounds) {
                const double lf = luminance(palette.at(f)), lb = luminance(palette.at(b));
                const double lighter = which == 0 ? lb : lf, darker = which == 0 ? lf : lb;
                minimum = std::min(minimum, (lighter + 0.05) / (darker + 0.05));
            }
        }
        EXPECT_GE(minimum, 4.5) << (which == 0 ? "light" : "dark");
    }
}

TEST(QXTheme, DynamicColoursFollowTheThemeWithoutBeingFetchedAgain) {
    ScopedTheme dark(QXThemeDarkIndex);
    const ns::Color text = QXThemeColor("text");
    EXPECT_EQ(text.colorName(), "Quilo.text");
    EXPECT_TRUE(text.isDynamic());
    EXPECT_EQ(text.rgba(), (ns::RGBA{0.94, 0.96, 0.99, 1}));
    QXSetThemeIndex(QXThemeLightIndex);
    EXPECT_EQ(text.rgba(), (ns::RGBA{0.12, 0.28, 0.34, 1}));
    // The appearance a colour is resolved against does not pick the palette.
    EXPECT_EQ(text.rgbaForAppearance(ns::NSAppearanceNameDarkAqua), (ns::RGBA{0.12, 0.28, 0.34, 1}));
    EXPECT_EQ(QXThemeColor("noSuchRole"), ns::Color::whiteColor());
    EXPECT_EQ(QXThemeColor("accent").colorName(), "Quilo.accent");

    // Resolving on another thread (an on-screen control draws on the host's) reads the
    // same palette.
    ns::RGBA onHostThread;
    std::thread([&] { onHostThread = text.rgba(); }).join();
    EXPECT_EQ(onHostThread, (ns::RGBA{0.12, 0.28, 0.34, 1}));
}

TEST(QXTheme, WorkspaceContextIsTheViewOrAnAncestorNamedAsTheWorkspaceRoot) {
    auto root = std::make_shared<ns::View>(ns::Rect{0, 0, 100, 100});
    auto middle = std::make_shared<ns::View>(ns::Rect{0, 0, 50, 50});
    auto leaf = std::make_shared<ns::View>(ns::Rect{0, 0, 10, 10});
    root->addSubview(middle);
    middle->addSubview(leaf);
    EXPECT_FALSE(QXThemeWorkspaceContext(leaf.get()));
    root->setIdentifier(QXColorWorkspaceIdentifier);
    EXPECT_TRUE(QXThemeWorkspaceContext(leaf.get()));
    EXPECT_TRUE(QXThemeWorkspaceContext(root.get()));
    EXPECT_FALSE(QXThemeWorkspaceContext(nullptr));
}

namespace {

// The soft control drawn on an opaque background, in a flipped 80 × 40 canvas, with the
// control at (10, 10, 60, 20).
struct SoftControlPicture {
    SoftControlPicture(bool selected, bool primary, bool pressed) : canvas(80, 40, 0, true) {
        ns::Color::colorWithCalibratedRed(0.5, 0.5, 0.5).setFill();
        ns::RectFill({0, 0, 80, 40});
        QXDrawSoftControl(selected, primary, pressed, {10, 10, 60, 20}, 7);
    }
    qxtest::RGBA8 at(int x, int y) const { return canvas.pixel(x, y); }
    // The ring of pixels just outside the control: background only when nothing
    // (shadow or glow) was drawn there.
    bool outsideUntouched() const {
        for (int x = 4; x < 76; ++x) {
            for (int y : {8, 31}) {
                if (at(x, y) != qxtest::RGBA8{128, 128, 128, 255}) return false;
            }
        }
        return true;
    }
    qxtest::BitmapCanvas canvas;
};

int channelDistance(const qxtest::RGBA8& a, const qxtest::RGBA8& b) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
    return d;
}

}  // namespace

TEST(QXTheme, IncreasedContrastDropsTheShadowAndPaintsASolidWiderRim) {
    for (std::int64_t theme : {QXThemeLightIndex, QXThemeDarkIndex}) {
        SCOPED_TRACE(theme);
        ScopedTheme scoped(theme);
        {
            const SoftControlPicture plain(false, false, false);
            EXPECT_FALSE(plain.outsideUntouched());  // the shadow or glow reaches out
            // The gradient rim differs between the top-left and the bottom-right edge.
            EXPECT_GT(channelDistance(plain.at(40, 10), plain.at(40, 29)), 8);
        }
        {
            const ScopedDisplayOptions contrast(ns::AccessibilityDisplayIncreaseContrast);
            const SoftControlPicture high(false, false, false);
            EXPECT_TRUE(high.outsideUntouched());
            // Solid rim: the same colour on opposite edges; it is 1.3 wide, so the first
            // row inside the edge is fully rim.
            EXPECT_LE(channelDistance(high.at(40, 10), high.at(40, 29)), 1);
            EXPECT_LE(channelDistance(high.at(10, 20), high.at(69, 20)), 1);
            const ns::RGBA rim = theme == QXThemeDarkIndex ? ns::RGBA{0.65, 0.79, 0.88, 1} : ns::RGBA{0.33, 0.49, 0.6, 1};
            const qxtest::RGBA8 expected{static_cast<std::uint8_t>(std::lround(rim.red * 255)),
                                         static_cast<std::uint8_t>(std::lround(rim.green * 255)),
                                         static_cast<std::uint8_t>(std::lround(rim.blue * 255)), 255};
            EXPECT_LE(channelDistance(high.at(40, 10), expected), 1);
        }
        {
            const ScopedDisplayOptions reduce(ns::AccessibilityDisplayReduceTransparency);
            const SoftControlPicture reduced(false, false, false);
            EXPECT_TRUE(reduced.outsideUntouched());
            EXPECT_GT(channelDistance(reduced.at(40, 10), reduced.at(40, 29)), 8);  // the rim stays a gradient
        }
    }
}

TEST(QXTheme, PressedAndSelectedControlsAreSunkenWithoutShadow) {
    ScopedTheme dark(QXThemeDarkIndex);
    const SoftControlPicture pressedPrimary(false, true, true);
    EXPECT_TRUE(pressedPrimary.outsideUntouched());
    // The face's centre is the middle of its diagonal gradient: halfway between
    // 0.25 0.22 0.43 and 0.1 0.29 0.35.
    const qxtest::RGBA8 centre = pressedPrimary.at(40, 20);
    EXPECT_NEAR(centre[0], 0.175 * 255, 3);
    EXPECT_NEAR(centre[1], 0.255 * 255, 3);
    EXPECT_NEAR(centre[2], 0.39 * 255, 3);
    EXPECT_TRUE(SoftControlPicture(true, false, false).outsideUntouched());
    EXPECT_FALSE(SoftControlPicture(false, true, false).outsideUntouched());  // the primary glow
}

TEST(QXTheme, DrawingFunctionsLeaveTheGraphicsStateAsTheyFoundIt) {
    ScopedTheme light(QXThemeLightIndex);
    qxtest::BitmapCanvas canvas(40, 40, 0, true);
    ns::Color::colorWithCalibratedRed(1, 0, 0).setFill();
    QXDrawSoftControl(false, false, false, {5, 5, 30, 30}, 6);
    qx::drawWorkspaceControl({5, 5, 30, 30}, true);
    QXDrawThemeSurface(ns::BezierPath::bezierPathWithRect({0, 0, 4, 4}), true);
    // The fill colour and the clip are the caller's again: a fill covers the corner.
    ns::RectFill({36, 36, 4, 4});
    EXPECT_EQ(canvas.pixel(38, 38), (qxtest::RGBA8{255, 0, 0, 255}));
    // Without a current context nothing is drawn and nothing fails.
    ns::GraphicsContext::setCurrentContext(nullptr);
    QXDrawSoftControl(true, true, true, 0, 0, 10, 10, 3);
}
