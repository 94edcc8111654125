// SPDX-License-Identifier: Apache-2.0
// Helpers of the inspector's tests: the program's private defaults root, a theme index
// set for the length of a scope, display options likewise, and drawing a view or a
// function into a bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSSlider.h"
#include "appkit/NSView.h"
#include "appkit/NSWorkspace.h"
#include "appkit/testing/NSViewProbes.h"
#include "QXInkContrast.h"
#include "foundation/NSValue.h"

namespace qxtest {

// The folder the program's user defaults live in (set before the first test runs).
const std::string& inspectorDefaultsRoot();

// Selects a theme and restores the previous one at the end of the scope.
class ScopedTheme {
public:
    explicit ScopedTheme(std::int64_t index);
    ~ScopedTheme();
    ScopedTheme(const ScopedTheme&) = delete;
    ScopedTheme& operator=(const ScopedTheme&) = delete;

private:
    std::int64_t m_previous;
};

// Sets the accessibility display options and restores them at the end of the scope.
class ScopedDisplayOptions {
public:
    explicit ScopedDisplayOptions(ns::AccessibilityDisplayOptions options)
        : m_previous(ns::Workspace::shared().accessibilityDisplayOptions()) {
        ns::Workspace::shared().setAccessibilityDisplayOptions(options);
    }
    ~ScopedDisplayOptions() { ns::Workspace::shared().setAccessibilityDisplayOptions(m_previous); }
    ScopedDisplayOptions(const ScopedDisplayOptions&) = delete;
    ScopedDisplayOptions& operator=(const ScopedDisplayOptions&) = delete;

private:
    ns::AccessibilityDisplayOptions m_previous;
};

// Writes the text to the file as it stands.
void writeText(const std::string& path, const std::string& text);

// Runs the main run loop until `done` (true) or five seconds of real time (false).
bool spinUntil(const std::function<bool()>& done);

// The dictionary with `key` set to `value`.
ns::Value withKey(const ns::Value& d, const char* key, ns::Value value);

// The centre of a slider's knob in the slider's coordinates: where a press grabs it.
ns::Point knobCentre(const ns::Slider& slider);

// A view's drawRect into a bitmap of its size, as the self-test's probes draw.
using ns::testing::drawViewDirectly;

}  // namespace qxtest

namespace qxtest {

// Compares the bitmap with tests/fixtures/inspector/<name>.png: it passes when at most
// 0.5 % of its pixels differ and none by more than 2/255 in any channel. With
// QX_INSPECTOR_GOLDEN_OUTPUT set (scripts/regenerate-appkit-goldens sets it) the
// bitmap is written there instead.
void expectMatchesGolden(const ns::BitmapImageRep& bitmap, const std::string& name);

// The view drawn on an opaque background of the current palette, subviews included
// (the view is moved to the origin of a backdrop of its size), in the appearance the
// inspector gives its views for the current theme.
std::shared_ptr<ns::BitmapImageRep> renderOnThemeBackground(const std::shared_ptr<ns::View>& view);

}  // namespace qxtest
