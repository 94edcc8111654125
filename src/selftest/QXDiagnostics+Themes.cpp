// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the process-wide theme: only light (7) and dark (8) exist and a
// removed index cannot be chosen, every text role of each palette keeps a contrast of
// at least 4.5 on every surface role, text has no glow, the dark background is a
// gradient, and the themed pull-down draws a readable caption in the dark theme. The
// palette checks run between the inspector's own theme checks, which restore the
// user's theme index (stored in the defaults) however the run ends; the relief
// check, later in the run, restores it itself.
#include <algorithm>
#include <cmath>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/testing/NSViewProbes.h"
#include "effect/QXParameters.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXTheme.h"
#include "inspector/QXThemeControls.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// Puts the theme index back when the group ends, however it ends.
class SavedTheme {
public:
    SavedTheme() : m_index(QXThemeIndex()) {}
    ~SavedTheme() { QXSetThemeIndex(m_index); }
    SavedTheme(const SavedTheme&) = delete;
    SavedTheme& operator=(const SavedTheme&) = delete;

private:
    std::int64_t m_index;
};

double relativeLuminance(const ns::Color& colour) {
    const ns::RGBA c = colour.colorUsingSRGB().rgba();
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// The least contrast of a text role on a surface role in the current palette; the
// lighter colour is the surface in light and the text in dark. A missing role counts
// as no contrast.
double minimumContrast() {
    const QXPalette& palette = QXThemePalette();
    const bool light = QXThemeIsLight();
    double minimum = 100;
    for (const char* foreground : {"text", "secondary", "slot15", "accent"}) {
        for (const char* background :
             {"background", "backgroundEnd", "card", "cardEnd", "field", "headerTop", "headerBottom"}) {
            const auto f = palette.find(foreground), b = palette.find(background);
            if (f == palette.end() || b == palette.end()) return 0;
            const double lf = relativeLuminance(f->second), lb = relativeLuminance(b->second);
            const double lighter = light ? lb : lf, darker = light ? lf : lb;
            minimum = std::min(minimum, (lighter + 0.05) / (darker + 0.05));
        }
    }
    return minimum;
}

bool hasRoles(const QXPalette& palette) { return palette.count("background") && palette.count("text"); }

// Draws the dark theme's "add module" pull-down as the inspector header shows it and
// counts the bright caption pixels where its title lies.
int brightCaptionPixels() {
    QXThemePopUpButton pull({0, 0, 240, 28}, true);
    pull.addItemWithTitle("＋ 添加模块");
    pull.setFont(ns::Font::systemFontOfSize(11));
    const auto bitmap = ns::testing::drawViewDirectly(pull);
    int count = 0;
    for (int x = 9; x <= 89; ++x) {
        for (int y = 6; y <= 22; ++y) {
            const ns::Color c = bitmap->colorAt(x, y);
            if (c && c.redComponent() > 0.55 && c.greenComponent() > 0.35) ++count;
        }
    }
    return count;
}

}  // namespace

void QXDiagnosticsThemeChoices(Context& context) {
    {
        // A new effect starts without a colour-management state.
        fx::testing::QXDiagnosticManager host;
        qx::Error error;
        const bool created = QXCreateParameters(&host, &error);
        const QXAssetState assets = QXReadAssets(&host, ns::Time::zero());
        context.record("compact-new-host-stays-original-flow", created && assets.colorManagement().isNil(),
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        const std::vector<std::string>& names = QXThemeNames();
        bool choices = names == std::vector<std::string>{"浅色", "深色"};
        for (std::int64_t index : {QXThemeLightIndex, QXThemeDarkIndex}) {
            QXSetThemeIndex(index);
            choices = choices && QXThemeIndex() == index && hasRoles(QXThemePalette());
        }
        ns::Array listed;
        for (const std::string& name : names) listed.push_back(ns::Value(name));
        context.record("compact-only-light-dark-choices", choices, {{"themes", ns::Value(std::move(listed))}});
    }
    {
        QXSetThemeIndex(QXThemeLightIndex);
        const double contrast = minimumContrast();
        context.record("soft-light-text-contrast-at-least-4.5", QXThemeIndex() == QXThemeLightIndex && contrast >= 4.5,
                       {{"minimumContrast", ns::Value(contrast)}});
    }
}

void QXDiagnosticsDarkThemeContrast(Context& context) {
    QXSetThemeIndex(QXThemeDarkIndex);
    const double contrast = minimumContrast();
    context.record("soft-dark-text-contrast-at-least-4.5", QXThemeIndex() == QXThemeDarkIndex && contrast >= 4.5,
                   {{"minimumContrast", ns::Value(contrast)}});
}

void QXDiagnosticsThemeRemovals(Context& context) {
    {
        QXSetThemeIndex(QXThemeDarkIndex);
        QXSetThemeIndex(6);
        context.record("compact-removed-themes-cannot-be-selected", QXThemeIndex() == QXThemeDarkIndex,
                       {{"themeIndex", ns::Value(static_cast<long long>(QXThemeIndex()))}});
    }
    {
        const int bright = brightCaptionPixels();
        context.record("compact-dark-pull-down-draws-readable-caption", bright > 30,
                       {{"brightCaptionPixels", ns::Value(bright)}});
    }
}

void QXDiagnosticsRelief(Context& context) {
    // The dark theme is a relief theme: two choices, no text glow, and a background
    // drawn as a gradient.
    const SavedTheme saved;
    QXSetThemeIndex(QXThemeDarkIndex);
    const QXPalette& palette = QXThemePalette();
    const auto background = palette.find("background"), end = palette.find("backgroundEnd");
    const bool gradient = background != palette.end() && end != palette.end() && !(background->second == end->second);
    context.record("relief-only-two-choices-and-no-text-glow",
                   QXThemeNames().size() == 2 && !QXThemeTextShadow() && gradient,
                   {{"themes", ns::Value(static_cast<long long>(QXThemeNames().size()))},
                    {"textShadow", ns::Value(QXThemeTextShadow().has_value())},
                    {"gradient", ns::Value(gradient)}});
}

}  // namespace qx::diagnostics
