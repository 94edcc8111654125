// SPDX-License-Identifier: Apache-2.0
// QXManagedColorPanel: the inspector's panel for the effect's colour-management state
// (the `colorManagement` entry of the asset state). The user picks one of six
// processing modes; in the two camera modes also the input space, the output target
// and the reference gamut compression, and in the LUT mode the input LUT. Every
// choice is written as a whole state inside one host action and one undo group
// ("更改色彩管理方式"); the panel never keeps a state of its own beyond the one the
// host last showed it: each write comes back through QXModelChanged and the
// inspector's refresh.
//
// The inspector places the panel (its row height is contentHeight()), calls
// refreshWithState on every refresh with the asset state's colour management and the
// renderer's colour context, setInputLUTPath with the asset state's input path, and
// refreshContext when the renderer's preview changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSView.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"
#include "inspector/QXLUTAssetRow.h"
#include "inspector/QXThemeControls.h"

class QXRendererViews;

namespace qx {

inline constexpr const char* QXManagedColorUndoTitle = "更改色彩管理方式";

class QXManagedColorPanel : public ns::View {
public:
    // `manager`, `renderer` and `assetTarget` are not owned and must outlive the
    // panel; the renderer and the target may be null (no context, no LUT choice).
    QXManagedColorPanel(fx::APIManager* manager, QXRendererViews* renderer, QXAssetTarget* assetTarget);

    bool isFlipped() const override { return true; }
    // Lays the controls out again for the new width.
    void setFrame(ns::Rect frame) override;
    void layout() override;

    // 82 in mode 0; 110 in modes 1, 4 and 5; 238 in modes 2 and 3.
    double contentHeight() const;

    // Shows a state (nil or an empty dictionary: none) and the renderer's colour
    // chain ({"source", "destination"}, or nil before the first render).
    void refreshWithState(const ns::Value& state, const ns::Value& context);
    // The kept state with the renderer's current context.
    void refreshContext();
    void setInputLUTPath(const std::string& path);

    // Writes a whole state (nil removes it); an invalid state is not written.
    void writeState(const ns::Value& state);

    // Actions of the controls (ignored while refreshing).
    void modeChanged();
    void settingsChanged();
    void chooseLUT() {
        if (!m_refreshing) selectInputLUTAndEnable(false);
    }
    void selectInputLUTAndEnable(bool enable);

    // The controls, for the inspector's layout and for tests.
    QXThemePopUpButton& modePopUp() const { return *m_mode; }
    QXThemePopUpButton& inputPopUp() const { return *m_input; }
    QXThemePopUpButton& outputPopUp() const { return *m_output; }
    ns::TextField& inputLabel() const { return *m_inputLabel; }
    ns::TextField& outputLabel() const { return *m_outputLabel; }
    QXThemeButton& gamutCheckBox() const { return *m_gamut; }
    QXThemeButton& lutButton() const { return *m_lut; }
    ns::TextField& helpLabel() const { return *m_help; }
    ns::TextField& contextLabel() const { return *m_context; }
    const ns::Value& state() const { return m_state; }
    const std::string& inputLUTPath() const { return m_inputLUTPath; }

private:
    // The kept state when it is a version-2 one, else the version-2 defaults, with
    // `mode` replaced.
    ns::Value versionTwoState(int mode) const;
    int shownMode() const;
    bool hasState() const { return m_state.isDictionary() && m_state.count() > 0; }

    fx::APIManager* m_manager;
    QXRendererViews* m_renderer;
    QXAssetTarget* m_assetTarget;
    std::shared_ptr<QXThemePopUpButton> m_mode;
    std::shared_ptr<ns::TextField> m_inputLabel;
    std::shared_ptr<QXThemePopUpButton> m_input;
    std::shared_ptr<ns::TextField> m_outputLabel;
    std::shared_ptr<QXThemePopUpButton> m_output;
    std::shared_ptr<QXThemeButton> m_gamut;
    std::shared_ptr<QXThemeButton> m_lut;
    std::shared_ptr<ns::TextField> m_help;
    std::shared_ptr<ns::TextField> m_context;
    ns::Value m_state;
    std::string m_inputLUTPath;
    std::uint64_t m_selectionGeneration = 0;
    bool m_refreshing = false;
    // Expires with the panel, so that a LUT load finishing later writes nothing.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>(0);
};

}  // namespace qx
