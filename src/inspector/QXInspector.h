// SPDX-License-Identifier: Apache-2.0
// QXInspector: the effect's own parameter view. A header (product label, theme
// switches, whole-effect actions, the add-module menu) over a scroll view holding one
// card per section of the grade, each with a header that folds it, a section switch,
// a reset button, tool buttons and its rows (sliders with number fields, checkboxes,
// pop-ups, headings, LUT rows and graphic editors). It reads and writes parameters
// only through its manager: the host's API manager for the standalone inspector and
// a base node of the workspace, a QXToolManager for a tool layer, so the same code
// edits base tools and layers.
//
// Every user edit runs in one host action at the host's current time and ends with a
// QXModelChanged notice; every inspector of the effect then refreshes from the host,
// so a refused write leaves the host's value on screen. Only reset-all and drags of
// the graphic editors open a named undo group.
//
// The class is split by topic: QXInspector.cpp (object, header and its actions,
// notifications), +Cards (cards and rows), +Layout (placing them with the arithmetic
// of QXInspectorLayout), +Refresh (filling them from the host), +Writes (value
// writes, section switches, folding, reset and reset-all). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "effect/QXCustomValues.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "fxplug/FxAPIManager.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXGraphicDelegate.h"
#include "inspector/QXGraphicWriter.h"
#include "inspector/QXInspectorSections.h"
#include "inspector/QXInspectorViews.h"
#include "inspector/QXLUTAssetRow.h"
#include "inspector/QXManagedColorPanel.h"
#include "inspector/QXOneShotActions.h"
#include "inspector/QXThemeControls.h"

class QXRenderer;
class QXRendererViews;
class QXToolManager;

namespace qx {

class QXCurvePanel;
class QXSpiderPanel;
class QXToolLayerController;
class QXToolMaskPanel;

// One card: its section, views and the state refresh gives it.
struct QXInspectorCard {
    QXPresentationSection section;
    std::shared_ptr<QXCard> view;
    std::shared_ptr<QXHeader> header;
    std::shared_ptr<QXThemeButton> enabled;
    std::shared_ptr<QXThemeButton> reset;
    std::shared_ptr<QXThemeButton> add;  // the look card's "+"
    std::shared_ptr<QXThemeButton> maskButton;
    std::shared_ptr<QXMaskCountBadge> maskBadge;
    std::shared_ptr<QXThemeButton> repeatButton;
    std::shared_ptr<QXThemeButton> removeButton;
    // The editor of the card's own masks; the first view of the body.
    std::shared_ptr<QXToolMaskPanel> maskPanel;
    // The card's row views in display order.
    std::vector<std::shared_ptr<ns::View>> body;
    bool collapsed = true;
    bool removed = false;
};

// One parameter row and its controls (those the row's kind has).
struct QXInspectorControl {
    const QXDescriptor* descriptor = nullptr;
    std::shared_ptr<QXFlippedView> row;
    std::shared_ptr<QXThemeLabel> label;
    std::shared_ptr<QXThemeButton> itemEnabled;
    std::shared_ptr<ns::Button> toggle;
    std::shared_ptr<QXThemePopUpButton> popup;
    std::shared_ptr<ns::Slider> slider;
    std::shared_ptr<ns::TextField> field;
    // The text the last refresh put in the field: a field left with this text was not
    // changed by the user and writes nothing.
    std::string fieldText = "0";
    // The value the last refresh put on the slider (inside its range): a press or drag
    // that leaves the slider there writes nothing.
    double sliderValue = 0;
    std::shared_ptr<QXThemeButton> reset;
};

// One LUT row (the actions of choosing, browsing and removing LUTs are the LUT rows').
struct QXInspectorAssetRow {
    std::shared_ptr<QXFlippedView> row;
    std::shared_ptr<QXThemeLabel> label;
    std::shared_ptr<QXThemeButton> choose;
    std::shared_ptr<QXThemeButton> remove;
    std::shared_ptr<QXThemeButton> browse;
    std::shared_ptr<QXThemeButton> folder;
    std::shared_ptr<QXThemeButton> eye;  // look1 .. look4
};

// The view factory of parameter 9000: a new standalone inspector over the effect's
// API manager and renderer. The service registers it as the effects' default.
std::function<std::shared_ptr<ns::View>(fx::APIManager*, QXRenderer*)> QXInspectorViewFactory();

// The text a number field shows for a descriptor's value: a strength as a whole
// percentage (of v × 100 when its range is 0..1), otherwise two decimals for steps
// below 0.1, one below 1 and none from 1.
std::string QXInspectorFieldText(const QXDescriptor& descriptor, double value);
// A number typed into a field: full-width forms read as ASCII, white space around it
// and one trailing "%" removed, the rest a finite decimal number filling the whole
// text; nothing otherwise (hexadecimal, "inf" and "nan" included).
std::optional<double> QXInspectorParseTypedValue(const std::string& text);

// The accessibility label of the inspector.
inline constexpr const char* QXInspectorAccessibilityLabel = "Quilo调色检查器";

class QXInspector : public ns::View, public QXGraphicDelegate {
public:
    // initWithAPIManager:renderer:workspaceType:. The manager is not owned (an
    // embedded layer editor keeps its QXToolManager alive through `ownedManager`);
    // the renderer may be null. A non-empty type makes a workspace editor of that one
    // card. Call `finishInitialisation` before use (the factory `make` does).
    static std::shared_ptr<QXInspector> make(fx::APIManager* manager, QXRendererViews* renderer,
                                             const std::string& workspaceType = {},
                                             std::shared_ptr<::QXToolManager> ownedManager = nullptr);
    QXInspector(fx::APIManager* manager, QXRendererViews* renderer, const std::string& workspaceType,
                std::shared_ptr<::QXToolManager> ownedManager);
    ~QXInspector() override;
    QXInspector(const QXInspector&) = delete;
    QXInspector& operator=(const QXInspector&) = delete;

    bool isFlipped() const override { return true; }
    ns::Size intrinsicContentSize() const override { return {360, m_preferredHeight}; }
    void layout() override;
    void drawRect(const ns::Rect& dirtyRect) override;
    void viewDidMoveToWindow() override;
    std::string accessibilityRole() const override { return "AXGroup"; }
    std::vector<ns::View*> accessibilityChildren() const override { return QXAccessibleSubviews(*this, false); }
    std::vector<ns::View*> accessibilityVisibleChildren() const { return QXAccessibleSubviews(*this, true); }

    // --- state
    fx::APIManager* manager() const { return m_manager; }
    fx::CustomParameterActionAPI_v4* actionAPI() const;
    bool embedded() const { return m_embedded; }
    bool workspaceEditor() const { return m_workspaceEditor; }
    bool unified() const { return m_unified; }
    bool refreshing() const { return m_refreshing; }
    const std::vector<QXPresentationSection>& sections() const { return m_sections; }
    const std::vector<QXInspectorCard>& cards() const { return m_cards; }
    const std::map<std::uint32_t, QXInspectorControl>& controls() const { return m_controls; }
    const std::map<std::string, QXInspectorAssetRow>& assetButtons() const { return m_assetButtons; }
    const std::vector<std::string>& renderOrder() const { return m_renderOrder; }
    std::int64_t visibleLooks() const { return m_visibleLooks; }
    // How many look LUT rows show (1 .. 5); a refresh shows at least every slot
    // holding a LUT.
    void setVisibleLooks(std::int64_t count);
    // The selected page of a section's tabs ("hsl", "levels", "balance", "mixer",
    // "film"; 0 when none), or 1/0 for the primary card's flags "managedColor",
    // "primaryCMS" and "legacyInput".
    std::int64_t tab(const std::string& key) const;
    double preferredHeight() const { return m_preferredHeight; }
    double maximumViewportHeight() const { return m_maximumViewportHeight; }
    double stackHeight() const { return m_stackHeight; }
    std::uint64_t refreshCount() const { return m_refreshCount; }
    QXInspectorScrollView* scroll() const { return m_scroll.get(); }
    QXFlippedView* document() const { return m_document.get(); }
    // The graphic editors in card order (balance puck, curves, grading wheels) and the
    // spider section's editor (null without a spider card).
    const std::vector<ns::View*>& graphics() const { return m_graphics; }
    QXSpiderPanel* spiderPanel() const { return m_spiderPanel; }
    // A workspace look editor's host of the recent-LUT strip (null elsewhere).
    const ns::View* recentHost() const { return m_recentHost.get(); }
    QXInspectorCard* cardForKey(const std::string& key);
    QXInspectorControl* controlForKey(const std::string& key);

    // Header views (hidden outside the standalone inspector).
    QXThemeLabel* brand() const { return m_brand.get(); }
    QXThemeLabel* subtitle() const { return m_subtitle.get(); }
    QXWebsiteLink* websiteLink() const { return m_websiteLink.get(); }
    QXThemeButton* resetAllButton() const { return m_resetAll.get(); }
    QXThemeButton* saveButton() const { return m_save.get(); }
    QXThemeButton* loadButton() const { return m_load.get(); }
    QXThemeButton* exportButton() const { return m_export.get(); }
    QXThemeButton* colorSettingsButton() const { return m_colorSettings.get(); }
    QXThemeButton* workspaceButton() const { return m_workspaceButton.get(); }
    QXThemePopUpButton* addModuleButton() const { return m_addModule.get(); }
    QXThemeButton* mosaicButton() const { return m_mosaicButton.get(); }
    const std::vector<std::shared_ptr<QXThemeButton>>& themeButtons() const { return m_themeButtons; }

    // --- refresh and layout
    void refresh();
    // Lays out now when marked (or when forced).
    void layoutNow();
    // The y below the tool-layer editors anchored at the id.
    double layoutRepeatedToolsAfter(const std::string& anchor, double y, double width);

    // --- actions (sender = the control)
    void selectTheme(ns::Control& sender);
    void toggleColorSettings(ns::Control& sender);
    void showMosaicMenu(ns::Control& sender);
    void tabChanged(ns::Control& sender);
    void addLook(ns::Control& sender);
    void moveOutput(ns::Control& sender);
    void scalarChanged(ns::Control& sender);
    void resetScalar(ns::Control& sender);
    void itemEnabled(ns::Control& sender);
    void groupEnabled(ns::Control& sender);
    void setSectionEnabled(bool on, std::size_t index);
    void toggleSection(ns::Control& sender);
    void resetSection(std::int64_t index);
    void resetAll();
    void useCST();
    // Tool layers: the cards' tool buttons, the add-module menu and viewer requests.
    void repeatTool(std::int64_t index);
    void addModule(const std::string& type);
    void removeTool(std::int64_t index);
    void toolMask(std::int64_t index, ns::View& anchor);
    void revealViewerTool(const ns::Value& userInfo);
    // The standalone inspector's editors of the document's tool layers, made, titled
    // and dropped as the document says.
    void synchronizeTools();
    const std::map<std::string, std::shared_ptr<QXInspector>>& stackViews() const { return m_stackViews; }
    const std::vector<std::string>& stackOrder() const { return m_stackOrder; }
    QXToolLayerController& layers() const { return *m_layers; }
    // The node the card's edits refer to: this layer in an embedded layer editor,
    // "base:" + key otherwise.
    std::string nodeForCard(const QXInspectorCard& card) const;

    // Presets and the one-shot actions (save, load, export, automatic grade and white
    // balance, the samplers), the LUT rows' controller, and the colour-management
    // panel of the standalone inspector (null elsewhere).
    ns::Value presetSnapshot() const { return m_oneShot->presetSnapshot(); }
    QXOneShotActions& oneShotActions() const { return *m_oneShot; }
    QXLUTAssetRows& assetRows() const { return *m_assetRows; }
    QXManagedColorPanel* managedPanel() const { return m_managedPanel.get(); }

    // QXGraphicDelegate: the graphic editors' writes, through the graphic writer.
    void writeGraphicValues(const QXGraphicValues& values) override;
    void graphicGesture(bool begin, const std::string& title) override;
    void writeSpiderMesh(const ns::Bytes& mesh, bool linked) override;

    // Notification handlers.
    void modelChanged(const ns::Notification& notification);
    void themeChanged();
    // A new preview from the renderer: the colour chain of the latest render and the
    // thumbnails of the shown LUT browsers.
    void previewChanged();
    void curveOutputChanged();
    // QXWorkspaceToolSelection (standalone only): the node last selected in the
    // workspace window, by its list or by a card of this inspector, so that the window
    // opens on it again; a notification without a node changes nothing.
    void rememberWorkspaceSelection(const ns::Notification& notification);
    const std::string& workspaceSelectedNode() const { return m_workspaceSelectedNode; }

    // The workspace window lives in the library above this one, which makes it for the
    // standalone inspector and hands over how to close it. It closes when the
    // inspector leaves its window and when the inspector goes.
    void setWorkspaceClose(std::function<void()> close) { m_closeWorkspace = std::move(close); }

    // Row rules (pure functions of the state, see QXInspectorSections).
    bool showRow(const ns::View& row, const std::string& sectionKey) const;
    double heightForRow(const ns::View& row) const;
    bool initiallyExpandedSection(const std::string& key) const;

    // What a refresh hands each card's refresher: the values the parameter rows were
    // set from, the asset state and the host read at the refresh's time.
    struct RefreshInputs {
        const QXGraphicValues& values;
        const QXAssetState& assets;
        const std::function<double(std::uint32_t, double)>& read;
    };
    // What a section's card holds beyond the parts every card has (header, switch,
    // reset, parameter rows, mask panel and tool buttons): a header title in place of
    // the section's, the controls built ahead of its rows, what is done with the card
    // once its rows are built, and what a refresh sets beyond the rows. A null member:
    // the section has nothing of that kind.
    struct SectionHandlers {
        std::string_view key;
        std::string_view headerTitle;
        void (QXInspector::*build)(const QXPresentationSection&, QXCard&, QXInspectorCard&) = nullptr;
        void (QXInspector::*finish)(QXCard&, QXInspectorCard&) = nullptr;
        void (QXInspector::*refresh)(QXInspectorCard&, const RefreshInputs&) = nullptr;
    };
    // One entry per section of the parameter catalogue, in catalogue order: a section
    // added to the catalogue has no card of its own until it is written here.
    static std::span<const SectionHandlers> sectionTable();
    // The entry of a catalogue section; null for a key the catalogue does not have.
    static const SectionHandlers* sectionHandlers(std::string_view key);

private:
    void finishInitialisation();
    void buildHeader();
    void buildCards();
    // The controls particular to a section, ahead of its parameter rows.
    void buildPrimaryControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildLookControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildBaseControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildHSLControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildLevelsControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildBalanceControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildMixerControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildFilmControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildCurveControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildGradingControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void buildSpiderControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record);
    void appendSectionTabs(const QXPresentationSection& s, const std::vector<std::string>& labels,
                           const std::string& accessibilitySuffix, QXCard& card, QXInspectorCard& record);
    void buildLookCard(QXCard& card, QXInspectorCard& record);
    void buildCardTools(const QXPresentationSection& s, std::int64_t tag, QXCard& card, QXInspectorCard& record);
    std::shared_ptr<QXFlippedView> assetRowForKey(const std::string& key, const std::string& title, ns::View& card);
    void buildParameterRow(const QXPresentationRow& row, QXCard& card, QXInspectorCard& record);
    void buildRecentStrip(QXCard& card);
    void layoutCard(QXInspectorCard& card, double& y, const struct QXCardMetrics& metrics, bool measuring);
    void layoutRowControls();
    // A workspace editor's one card in columns filling the workspace window.
    void arrangeHorizontally(QXInspectorCard& card);
    void applyViewport(double stackHeight);
    void moveOutputRows();
    void markRemovedCards(const ns::Value& document);
    QXGraphicValues refreshParameterRows(const std::function<double(std::uint32_t, double)>& read);
    bool refreshCardHeaders(const std::function<double(std::uint32_t, double)>& read,
                            const std::optional<QXInspectorToken>& token);
    void refreshCardMasks(const ns::Value& document, const ns::Time& time);
    void refreshColorState(const ns::Value& colorManagement, const QXAssetState& assets,
                           const std::function<double(std::uint32_t, double)>& read,
                           const std::optional<QXInspectorToken>& token);
    void announceLayoutChange();
    // What a refresh sets in a section's card beyond its parameter rows.
    void refreshPrimaryCard(QXInspectorCard& card, const RefreshInputs& inputs);
    void refreshSpiderCard(QXInspectorCard& card, const RefreshInputs& inputs);
    void refreshCurveCard(QXInspectorCard& card, const RefreshInputs& inputs);
    void refreshGradingCard(QXInspectorCard& card, const RefreshInputs& inputs);
    void refreshLookCard(QXInspectorCard& card, const RefreshInputs& inputs);
    fx::APIManager* hostManager() const;
    void observe();
    void showError(const std::string& message);

    fx::APIManager* m_manager;
    std::shared_ptr<::QXToolManager> m_ownedManager;
    QXRendererViews* m_renderer;
    std::string m_workspaceType;
    QXGraphicWriter m_writer;
    bool m_embedded = false;
    bool m_workspaceEditor = false;
    bool m_unified = false;
    bool m_refreshing = false;
    bool m_measuringDefaultHeight = false;
    bool m_colorSettingsExpanded = false;
    std::uint64_t m_refreshCount = 0;
    std::vector<QXPresentationSection> m_sections;
    std::vector<QXInspectorCard> m_cards;
    std::map<std::uint32_t, QXInspectorControl> m_controls;
    std::map<std::string, QXInspectorAssetRow> m_assetButtons;
    std::vector<ns::View*> m_graphics;
    QXSpiderPanel* m_spiderPanel = nullptr;
    std::map<std::string, std::int64_t> m_tabs;
    bool m_legacyInput = false;
    bool m_managedColor = false;
    bool m_primaryCMS = false;
    std::int64_t m_visibleLooks = 5;
    double m_preferredHeight = 406;
    double m_maximumViewportHeight = 0;
    double m_stackHeight = 0;
    std::vector<std::string> m_renderOrder;
    // The tool-layer stack: layer id -> embedded editor, the order, layer id -> anchor.
    std::map<std::string, std::shared_ptr<QXInspector>> m_stackViews;
    std::vector<std::string> m_stackOrder;
    std::map<std::string, std::string> m_stackRoots;

    std::shared_ptr<QXInspectorScrollView> m_scroll;
    std::shared_ptr<QXFlippedView> m_document;
    std::shared_ptr<QXThemeLabel> m_brand;
    std::shared_ptr<QXThemeLabel> m_subtitle;
    std::shared_ptr<QXWebsiteLink> m_websiteLink;
    std::shared_ptr<QXThemeButton> m_resetAll;
    std::shared_ptr<QXThemeButton> m_save;
    std::shared_ptr<QXThemeButton> m_load;
    std::shared_ptr<QXThemeButton> m_export;
    std::shared_ptr<QXThemeButton> m_colorSettings;
    std::shared_ptr<QXThemeButton> m_workspaceButton;
    std::shared_ptr<QXThemePopUpButton> m_addModule;
    std::shared_ptr<QXThemeButton> m_mosaicButton;
    std::vector<std::shared_ptr<QXThemeButton>> m_themeButtons;
    std::vector<ns::ObserverToken> m_observers;
    ns::ObserverToken m_workspaceObserver;
    std::unique_ptr<QXToolLayerController> m_layers;
    std::unique_ptr<QXLUTAssetRows> m_assetRows;
    std::unique_ptr<QXOneShotActions> m_oneShot;
    std::shared_ptr<QXManagedColorPanel> m_managedPanel;
    std::shared_ptr<QXFlippedView> m_recentHost;
    std::shared_ptr<QXAssetBrowser> m_recentBrowser;
    std::function<void()> m_closeWorkspace;
    std::string m_workspaceSelectedNode;
};

}  // namespace qx
