// SPDX-License-Identifier: Apache-2.0
// The theme's preference store, its cached index and notifications, the two palettes
// and the dynamic colours.
#include "inspector/QXTheme.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "appkit/NSView.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"

namespace {

// ---- store --------------------------------------------------------------------------

std::int64_t validIndex(std::int64_t stored) {
    return stored == QXThemeLightIndex || stored == QXThemeDarkIndex ? stored : QXThemeDarkIndex;
}

// One per process, never destroyed: views may draw on host threads until the very end
// of the process, and the distributed observer must not outlive what it calls.
class QXThemeStore {
public:
    QXThemeStore() : m_defaults(QXThemePreferencesSuite) {
        m_defaults.registerDefaults({{QXThemeIndexKey, ns::Value(static_cast<long long>(QXThemeDarkIndex))}});
        m_index.store(readStored(), std::memory_order_release);
        // The process still themes itself when the channel cannot be opened; it only
        // misses other processes' changes.
        m_observer = ns::DistributedNotificationCenter::defaultCenter().addObserver(
            QXThemeChangedDistributedNotification,
            [](const std::string&, const std::optional<std::string>& object) {
                if (object && *object == QXThemePreferencesSuite) QXThemeExternalChange();
            });
    }

    std::int64_t index() const { return m_index.load(std::memory_order_acquire); }

    void set(std::int64_t index) {
        // On the platform a defaults write always changes the value in the process; a
        // file that cannot be written must not leave the views on the old theme.
        {
            std::lock_guard lock(m_mutex);
            m_defaults.setInteger(index, QXThemeIndexKey);
            m_defaults.synchronize();
        }
        m_index.store(index, std::memory_order_release);
    }

    void reload() {
        std::lock_guard lock(m_mutex);
        m_defaults.synchronize();
        m_index.store(readStored(), std::memory_order_release);
    }

private:
    std::int64_t readStored() const { return validIndex(m_defaults.integerForKey(QXThemeIndexKey)); }

    ns::UserDefaults m_defaults;
    std::atomic<std::int64_t> m_index{QXThemeDarkIndex};
    std::mutex m_mutex;  // defaults writes and re-reads
    ns::ObserverToken m_observer;
};

QXThemeStore& store() {
    static QXThemeStore* const shared = new QXThemeStore();
    return *shared;
}

// ---- palettes -------------------------------------------------------------------------

struct ThemeRGB {
    double r, g, b;
};

// The 17 slots, light first. The roles named beside a slot are the same colour object.
constexpr std::array<std::array<ThemeRGB, 17>, 2> kPaletteRGB{{
    {{{0.89, 0.94, 0.97},
      {0.84, 0.91, 0.95},
      {0.94, 0.98, 1.0},
      {0.9, 0.95, 0.98},
      {0.83, 0.9, 0.95},
      {0.91, 0.96, 0.99},
      {0.95, 0.985, 1.0},
      {0.83, 0.91, 0.96},
      {0.74, 0.84, 0.9},
      {0.88, 0.94, 0.97},
      {0.52, 0.61, 0.89},
      {0.29, 0.74, 0.8},
      {0.96, 0.99, 1.0},
      {0.4, 0.55, 0.65},
      {0.12, 0.28, 0.34},
      {0.17, 0.32, 0.39},
      {0.2, 0.33, 0.41}}},
    {{{0.1, 0.105, 0.12},
      {0.055, 0.056, 0.065},
      {0.17, 0.18, 0.2},
      {0.115, 0.119, 0.135},
      {0.065, 0.073, 0.09},
      {0.13, 0.14, 0.16},
      {0.18, 0.19, 0.22},
      {0.105, 0.11, 0.13},
      {0.25, 0.27, 0.31},
      {0.1, 0.11, 0.13},
      {0.62, 0.55, 0.91},
      {0.25, 0.75, 0.82},
      {0.88, 0.94, 0.98},
      {0.55, 0.64, 0.72},
      {0.94, 0.96, 0.99},
      {0.85, 0.89, 0.94},
      {0.65, 0.7, 0.77}}},
}};

struct Alias {
    const char* role;
    int slot;
};
constexpr Alias kAliases[] = {
    {"background", 1}, {"card", 3},          {"text", 14},   {"secondary", 16},
    {"field", 4},      {"headerTop", 6},     {"headerBottom", 7}, {"track", 8},
    {"activeTop", 10}, {"activeBottom", 11}, {"knob", 12},
};

struct OwnRole {
    const char* role;
    ThemeRGB light, dark;
};
constexpr OwnRole kOwnRoles[] = {
    {"accent", {0.2, 0.35, 0.44}, {0.62, 0.8, 0.88}},
    {"backgroundEnd", {0.9, 0.95, 0.98}, {0.085, 0.09, 0.1}},
    {"cardEnd", {0.86, 0.93, 0.97}, {0.15, 0.16, 0.18}},
    {"border", {0.55, 0.7, 0.79}, {0.39, 0.56, 0.65}},
};

ns::Color calibrated(const ThemeRGB& c) { return ns::Color::colorWithCalibratedRed(c.r, c.g, c.b, 1); }

const std::array<QXPalette, 2>& palettes() {
    static const std::array<QXPalette, 2> built = [] {
        std::array<QXPalette, 2> out;
        for (std::size_t p = 0; p < 2; ++p) {
            QXPalette& palette = out[p];
            for (std::size_t i = 0; i < kPaletteRGB[p].size(); ++i) {
                palette.emplace("slot" + std::to_string(i), calibrated(kPaletteRGB[p][i]));
            }
            for (const Alias& alias : kAliases) {
                palette.emplace(alias.role, palette.at("slot" + std::to_string(alias.slot)));
            }
            for (const OwnRole& own : kOwnRoles) palette.emplace(own.role, calibrated(p == 0 ? own.light : own.dark));
        }
        return out;
    }();
    return built;
}

// One dynamic colour per role, named "Quilo." + role, resolving against the palette
// current when it is drawn (the appearance it is handed does not matter: the theme,
// not the system appearance, picks the palette).
const std::map<std::string, ns::Color, std::less<>>& dynamicColors() {
    static const std::map<std::string, ns::Color, std::less<>> built = [] {
        std::map<std::string, ns::Color, std::less<>> out;
        for (const auto& [role, colour] : QXThemePalette()) {
            out.emplace(role, ns::Color::colorWithName("Quilo." + role, [role = role](std::string_view) {
                            return QXThemePalette().at(role);
                        }));
        }
        return out;
    }();
    return built;
}

}  // namespace

const std::vector<std::string>& QXThemeNames() {
    static const std::vector<std::string> names{"浅色", "深色"};
    return names;
}

std::int64_t QXThemeIndex() { return store().index(); }

void QXSetThemeIndex(std::int64_t index) {
    if (index != QXThemeLightIndex && index != QXThemeDarkIndex) return;
    store().set(index);
    ns::NotificationCenter::defaultCenter().post(QXThemeDidChange, nullptr);
    ns::DistributedNotificationCenter::defaultCenter().post(QXThemeChangedDistributedNotification,
                                                            std::string(QXThemePreferencesSuite));
}

void QXThemeExternalChange() {
    store().reload();
    ns::mainQueue().async([] { ns::NotificationCenter::defaultCenter().post(QXThemeDidChange, nullptr); });
}

const QXPalette& QXThemePaletteAt(std::size_t which) { return palettes()[which == 0 ? 0 : 1]; }

const QXPalette& QXThemePalette() { return QXThemePaletteAt(QXThemeIndex() == QXThemeLightIndex ? 0 : 1); }

ns::Color QXThemeColor(std::string_view role) {
    const auto& colors = dynamicColors();
    const auto it = colors.find(role);
    return it != colors.end() ? it->second : ns::Color::whiteColor();
}

bool QXThemeIsLight() { return QXThemeIndex() == QXThemeLightIndex; }

bool QXThemeUsesRelief() {
    const std::int64_t index = QXThemeIndex();
    return index == QXThemeLightIndex || index == QXThemeDarkIndex;
}

std::optional<ns::TextShadow> QXThemeTextShadow() { return std::nullopt; }

ns::TextAttributes QXThemeTextAttributes(const ns::Font& font, const ns::Color& color) {
    ns::TextAttributes attributes;
    attributes.font = font;
    attributes.foregroundColor = color;
    return attributes;
}

bool QXThemeWorkspaceContext(const ns::View* view) {
    for (const ns::View* v = view; v; v = v->superview()) {
        if (v->identifier() == QXColorWorkspaceIdentifier) return true;
    }
    return false;
}
