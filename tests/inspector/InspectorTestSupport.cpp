// SPDX-License-Identifier: Apache-2.0
// The inspector tests' shared set-up: every program of them keeps its user defaults in
// a private folder from before the first test to the end.
#include "InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"
#include "inspector/QXTheme.h"

#include "QXTestSupport.h"
#include "QXGoldenImage.h"

namespace qxtest {

namespace {

class DefaultsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_folder = std::make_unique<TemporaryFolder>("qx-inspector");
        ns::UserDefaults::setRootDirectoryForTesting(m_folder->path());
    }
    void TearDown() override {
        ns::UserDefaults::setRootDirectoryForTesting("");
        m_folder.reset();
    }
    const std::string& root() const { return m_folder->path(); }

private:
    std::unique_ptr<TemporaryFolder> m_folder;
};

DefaultsEnvironment* const environment =
    static_cast<DefaultsEnvironment*>(::testing::AddGlobalTestEnvironment(new DefaultsEnvironment));

}  // namespace

const std::string& inspectorDefaultsRoot() { return environment->root(); }

ScopedTheme::ScopedTheme(std::int64_t index) : m_previous(QXThemeIndex()) { QXSetThemeIndex(index); }
ScopedTheme::~ScopedTheme() { QXSetThemeIndex(m_previous); }

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool spinUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ns::RunLoop::main().runUntil(ns::uptime() + 0.005);
    }
    return true;
}

ns::Value withKey(const ns::Value& d, const char* key, ns::Value value) {
    ns::Dictionary m = d.mutableDictionary();
    m[key] = std::move(value);
    return ns::Value(std::move(m));
}

ns::Point knobCentre(const ns::Slider& slider) {
    const ns::Rect knob = slider.sliderCell()->knobRectFlipped(slider.isFlipped());
    return {knob.origin.x + knob.size.width / 2, knob.origin.y + knob.size.height / 2};
}

}  // namespace qxtest

namespace qxtest {

void expectMatchesGolden(const ns::BitmapImageRep& bitmap, const std::string& name) {
    expectMatchesGoldenImage(bitmap, "inspector", "QX_INSPECTOR_GOLDEN_OUTPUT", name + ".png");
}

std::shared_ptr<ns::BitmapImageRep> renderOnThemeBackground(const std::shared_ptr<ns::View>& view) {
    auto backdrop = std::make_shared<ns::View>(ns::Rect{{0, 0}, view->frame().size});
    // The inspector's views inherit Aqua or Dark Aqua from it; platform controls (check
    // box titles, pop-ups) take their text colours from that appearance.
    backdrop->setAppearanceName(QXThemeIsLight() ? ns::NSAppearanceNameAqua : ns::NSAppearanceNameDarkAqua);
    backdrop->setWantsLayer(true);
    backdrop->layer()->backgroundColor = QXThemeColor("background");
    view->setFrameOrigin({0, 0});
    backdrop->addSubview(view);
    backdrop->layoutSubtreeIfNeeded();
    auto bitmap = backdrop->bitmapImageRepForCachingDisplayInRect(backdrop->bounds());
    backdrop->cacheDisplayInRect(backdrop->bounds(), *bitmap);
    return bitmap;
}

}  // namespace qxtest
