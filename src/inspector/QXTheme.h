// SPDX-License-Identifier: Apache-2.0
// The theme every view of the plug-in service draws with: the user's choice of the
// light or the dark palette, the palettes' colour roles, colours that follow the
// current palette, and the drawing of surfaces and soft, raised controls.
//
// Theme index: 7 = light ("浅色"), 8 = dark ("深色"); nothing else is ever returned or
// stored. It lives in the user-defaults suite "com.quilo.color.preferences" under
// "themeIndex" (registered default 8) and is read once per process into an atomic
// cache: views draw on host threads (the viewer's on-screen control) and must not
// touch the defaults file there. The cache follows QXSetThemeIndex in this process and
// the distributed notification "com.quilo.color.theme.changed" from the others.
//
// Colours: each palette maps 32 role names to calibrated-RGB colours with alpha 1
// ("slot0".."slot16", eleven named roles that are the very same colour objects as a
// slot, and four roles of their own). QXThemeColor hands out one dynamic colour per
// role, named "Quilo." + role, that resolves against the palette current at the moment
// it is drawn, so a theme change needs only a redisplay.
//
// Every drawing function draws into the current graphics context and leaves its state
// as it found it; they run on whichever thread draws the view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSStringDrawing.h"

namespace ns {
class View;
}

// ---- preference and notifications ---------------------------------------------------

inline constexpr std::int64_t QXThemeLightIndex = 7;
inline constexpr std::int64_t QXThemeDarkIndex = 8;
inline constexpr const char* QXThemePreferencesSuite = "com.quilo.color.preferences";
inline constexpr const char* QXThemeIndexKey = "themeIndex";
// The distributed notification between plug-in service processes; its object is the
// preferences suite's name.
inline constexpr const char* QXThemeChangedDistributedNotification = "com.quilo.color.theme.changed";
// Posted (object nil) on the default notification centre after every theme change.
inline constexpr const char* QXThemeDidChange = "QXThemeDidChange";

// "浅色", "深色": entry i names theme index 7 + i.
const std::vector<std::string>& QXThemeNames();
// The cached theme index, 7 or 8 (a stored value other than 7 or 8, or none, is 8).
std::int64_t QXThemeIndex();
// For 7 or 8, in this order: stores the index in the suite, synchronises it, posts
// QXThemeDidChange here on the calling thread, then posts the distributed
// notification to every process of the user. Any other index does nothing.
void QXSetThemeIndex(std::int64_t index);
// What the store does on the distributed notification: synchronises the suite,
// re-reads the index into the cache and posts QXThemeDidChange on the main queue,
// asynchronously. Exposed for tests that stand in for another process's write.
void QXThemeExternalChange();

// ---- palettes and colours -------------------------------------------------------------

using QXPalette = std::map<std::string, ns::Color, std::less<>>;

// The current palette: the light one when the index is 7, else the dark one (the same
// object on every call).
const QXPalette& QXThemePalette();
// Both palettes, built once: index 0 light, 1 dark.
const QXPalette& QXThemePaletteAt(std::size_t which);
// The dynamic colour of a role; white for a role no palette has.
ns::Color QXThemeColor(std::string_view role);
bool QXThemeIsLight();
// Always true: both palettes draw relief (soft gradients, rims, inner shadows).
bool QXThemeUsesRelief();
// No text shadow in either palette.
std::optional<ns::TextShadow> QXThemeTextShadow();
// Exactly the font and the foreground colour.
ns::TextAttributes QXThemeTextAttributes(const ns::Font& font, const ns::Color& color);

// View identifiers the themed controls test.
inline constexpr const char* QXColorWorkspaceIdentifier = "QXColorWorkspace";
inline constexpr const char* QXAppearanceToggleIdentifier = "appearanceToggle";
inline constexpr const char* QXPrimaryActionIdentifier = "primaryAction";
inline constexpr const char* QXLayerActionIdentifier = "layerAction";
// The view or one of its ancestors is the workspace window's root ("QXColorWorkspace"):
// controls draw flat there.
bool QXThemeWorkspaceContext(const ns::View* view);

// ---- drawing ----------------------------------------------------------------------------

// Fills the path with a 35° gradient from `card` to `cardEnd` (card) or from
// `background` to `backgroundEnd`.
void QXDrawThemeSurface(const ns::BezierPath& path, bool card);
// The raised bezel of the inspector's and the viewer panels' controls in the current
// palette, honouring the increased-contrast and reduced-transparency display options.
// `selected` and `pressed` give the sunken (active) face, `primary` the accent face of
// the one primary action. Never fails.
void QXDrawSoftControl(bool selected, bool primary, bool pressed, const ns::Rect& rect, double radius);
inline void QXDrawSoftControl(bool selected, bool primary, bool pressed, double x, double y, double width,
                              double height, double radius) {
    QXDrawSoftControl(selected, primary, pressed, ns::Rect{x, y, width, height}, radius);
}

namespace qx {
// The soft control's gradient: the colours evenly spaced, clipped to the path, from the
// visual top-left to the visual bottom-right corner of its bounds, extended both ways.
void softGradient(const ns::BezierPath& path, const std::vector<ns::Color>& colors);
// The flat bezel used inside the workspace window.
void drawWorkspaceControl(const ns::Rect& rect, bool pressed);
}  // namespace qx
