// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the real inspector on a fake host: module disclosure (a header
// click folds without touching a render parameter, the eye switches without folding,
// both come back in a new inspector), which cards open by default,
// that the default stack fits without an inner scroller, that expanding enters
// scrolling and collapsing leaves it without changing the height the host gave, that
// an added module is reachable, that saved disclosure comes back without touching the
// grade, that opening the colour-management settings leaves the preset as it was,
// that the header fits at three widths, and that a theme change switches the
// inspector's native appearance without glow and without touching the grade or the
// undo history. The theme index is the user's, so the group puts it back.
//
// The disclosure checks, the cached histogram and the standalone initial modules are
// groups of their own in the run; the inserted-card layout, the primary card and the
// unified output card run inside the inserted-tool, primary and unified families.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "appkit/NSBitmapImageRep.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "effect/QXUniforms.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "inspector/QXInspector.h"
#include "inspector/QXTheme.h"
#include "inspector/QXCurvePanel.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"
#include "selftest/QXScopeReference.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// Reads the theme index when it is built and writes it back when it goes out of scope, on
// whichever path the scope is left. Copying is deleted because a second object would write the
// index back a second time, at the end of its own lifetime.
class SavedThemeIndex {
public:
    SavedThemeIndex() : m_index(QXThemeIndex()) {}
    ~SavedThemeIndex() { QXSetThemeIndex(m_index); }
    SavedThemeIndex(const SavedThemeIndex&) = delete;
    SavedThemeIndex& operator=(const SavedThemeIndex&) = delete;

private:
    std::int64_t m_index;
};

// The disclosure rule that the checks expect: these three keys start open, other keys start
// folded. The stack check also uses it to find the cards that it has to fold again, so a change of
// the default set belongs here and in the expected count of three open cards.
bool defaultOpen(const std::string& key) { return key == "primary" || key == "base" || key == "spider"; }

// Lower edge of a view in its parent's coordinates, with y growing downwards. Two cards are in
// order when the lower one's origin.y is at least the bottom of the upper one.
double bottom(const ns::View& view) { return view.frame().origin.y + view.frame().size.height; }

// Shared edges count as inside, so a rectangle contains itself.
bool contains(const ns::Rect& outer, const ns::Rect& inner) {
    return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
           inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
           inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

// The comparisons are strict, so neighbours that only touch do not overlap: with x from 0 to 66 in
// one and from 66 in the other, 66 < 66 is false. The size tests make an empty rectangle overlap
// nothing, even when it lies inside the other one.
bool intersects(const ns::Rect& a, const ns::Rect& b) {
    return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
           a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height && a.size.width > 0 &&
           a.size.height > 0 && b.size.width > 0 && b.size.height > 0;
}

// The grade and the undo history as the host holds them.
struct HostState {
    // Equality compares all four members. The undo counts are part of it because an action that
    // opens an undo group and writes back the same value would leave both maps equal.
    std::map<fx::ParameterID, double> values;
    std::map<fx::ParameterID, ns::Value> custom;
    std::int32_t undoStarts = 0;
    std::int32_t undoEnds = 0;
    bool operator==(const HostState&) const = default;
};
// The maps are copied, so a snapshot taken before an action can be compared with the host after
// it.
HostState hostState(const fx::testing::QXDiagnosticManager& host) {
    return {host.values, host.custom, host.undoStarts, host.undoEnds};
}

QXUniforms uniforms(fx::APIManager* host) {
    // Value-initialised so that a field which the read leaves alone is the same in two records and
    // cannot make a byte comparison differ.
    QXUniforms record{};
    QXReadUniforms(host, ns::Time::zero(), &record);
    return record;
}

// A bitwise comparison of the whole record, stricter than comparing numbers: 0.0 and -0.0 differ
// here, while two NaNs with the same bits are equal.
bool sameBytes(const QXUniforms& a, const QXUniforms& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Module disclosure: cards open by a fixed rule, a header click changes only the
// fold and an eye click only the switch, and both survive a new inspector.
void QXDiagnosticsInspectorDisclosure(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
    QXInspector& I = *inspector;
    I.refresh();
    {
        // The loop covers the output card too: it has to be marked removed in the default state,
        // and since its key is not an open one it has to be folded as well. No other card may be
        // removed.
        bool pass = true;
        for (const QXInspectorCard& card : I.cards())
            pass = pass && card.collapsed == !defaultOpen(card.section.key) &&
                   card.removed == (card.section.key == "output");
        context.record("default-three-expanded-and-other-modules-folded", pass,
                       {{"modules", ns::Value(static_cast<std::int64_t>(I.cards().size()))}});
    }
    {
        // Taken before the first click, so a parameter changed by an earlier card's click still
        // shows up at the checks of the cards after it.
        const QXUniforms reference = uniforms(&host);
        bool pass = true;
        for (std::size_t i = 0; i < I.cards().size(); ++i) {
            const bool folded = I.cards()[i].collapsed;
            // The first click must flip the fold and is the one that is checked. The second click
            // below puts the fold back, so the following checks find the default disclosure again.
            I.cards()[i].header->performClick();
            I.refresh();
            pass = pass && I.cards()[i].collapsed != folded && sameBytes(uniforms(&host), reference);
            I.cards()[i].header->performClick();
            I.refresh();
        }
        context.record("expanded-header-actions-preserve-every-render-parameter", pass);
    }
    // This reference is kept across the refreshes below, so `first.collapsed` reads the current
    // state each time. That holds only while a refresh updates the card objects in place instead
    // of replacing them.
    const QXInspectorCard& first = I.cards().front();
    {
        // The card is folded first so that the next steps start from a known state. If it were
        // still open here, the header click after the eye check would fold it, and the test for an
        // open, disabled card would fail.
        if (!first.collapsed) {
            first.header->performClick();
            I.refresh();
        }
        const bool folded = first.collapsed;
        // The eye of the front card has to reach the host as `inputSectionEnabled` 0, while the
        // fold read just before the click stays the same.
        first.enabled->performClick();
        I.refresh();
        {
            Comparisons compared;
            const bool held = compared.same("uniforms(&host).inputSectionEnabled == 0",
                                            uniforms(&host).inputSectionEnabled, 0) &&
                              compared.same("first.collapsed == folded", first.collapsed, folded);
            context.record("eye-only-toggles-enable-retains-disclosure", held, compared.details());
        }
    }
    {
        // Now the fold is changed while the module is off: the card opens and the switch must stay
        // at 0, the reverse of the check before.
        first.header->performClick();
        I.refresh();
        {
            Comparisons compared;
            const bool held = compared.same("uniforms(&host).inputSectionEnabled == 0",
                                            uniforms(&host).inputSectionEnabled, 0) &&
                              compared.holds("!first.collapsed", !first.collapsed);
            context.record("expanding-disabled-module-keeps-it-disabled", held, compared.details());
        }
    }
    {
        // The second inspector shares nothing with the first but the host, so what it shows must
        // have been stored there. The front card was left open and switched off, a mixed state
        // that a single shared flag for fold and switch could not restore.
        const std::shared_ptr<QXInspector> second = QXInspector::make(&host, nullptr);
        second->refresh();
        const QXInspectorCard& again = second->cards().front();
        {
            Comparisons compared;
            const bool held = compared.holds("!again.collapsed", !again.collapsed) &&
                              compared.same("again.enabled->state() == ns::ControlStateValueOff",
                                            again.enabled->state(), ns::ControlStateValueOff);
            context.record("inspector-recreation-restores-independent-disclosure", held, compared.details());
        }
    }
}

// The output card in the unified colour state: shown at the chain's tail, and its
// up arrow moves the output one node on in one undo group that the document keeps.
void QXDiagnosticsUnifiedInspector(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    QXAssetState state;
    // The colour state is written before the inspector is made, so that its first refresh already
    // finds the unified state in the host.
    state.setColorManagement(QXUnifiedColorDefaults());
    QXWriteAssets(&host, state, ns::Time::zero());
    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
    inspector->refresh();
    inspector->setFrameSize({400, 400});
    // The card frames compared below mean something only after the size is set and the layout has
    // run.
    inspector->layoutSubtreeIfNeeded();
    inspector->layoutNow();
    const QXInspectorCard* output = nullptr;
    for (const QXInspectorCard& card : inspector->cards())
        if (card.section.key == "output") output = &card;
    // The output card has to exist, be shown and end lower than the front card. The comparison is
    // with the front card alone, not with each card in between.
    const bool visible = output && !output->view->isHidden() &&
                         bottom(*output->view) > bottom(*inspector->cards().front().view);
    context.record("unified-inspector-output-visible-at-chain-tail", visible);
    // Stays false when there is no output card, so the second check is still recorded, as a
    // failure.
    bool moved = false;
    if (output) {
        // The output card's `repeatButton` serves as its up arrow. The result is read back from
        // the host and not from the inspector, which shows that the move was stored. Both undo
        // counts must be exactly 1, so the set-up above may not have opened an undo group either.
        output->repeatButton->performClick();
        const ns::Value document = QXReadTools(&host, ns::Time::zero()).document();
        moved = document["outputAfter"] == ns::Value("base:film") && host.undoStarts == 1 && host.undoEnds == 1;
    }
    context.record("unified-output-arrow-persists-and-creates-one-undo", moved,
                   {{"undoStarts", ns::Value(host.undoStarts)}, {"undoEnds", ns::Value(host.undoEnds)}});
}

// A document started from one module shows exactly that module's card (the CST
// starter shows the transform card without grading rows), and a curve layer can be
// added after it.
void QXDiagnosticsStandaloneModules(Context& context) {
    Context::pause(0.07, 0.005);
    std::vector<std::string> types(QXToolTypes().begin(), QXToolTypes().end());
    // `cst` is a starter type added to the list for this check. It is shown by the primary card,
    // hence the mapping of keys further down.
    types.push_back("cst");
    for (const std::string& type : types) {
        // Each type gets a host of its own, since a document written for one type would otherwise
        // be there when the next inspector opens.
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        const ns::Value document = QXInitialToolDocument(type);
        // An invalid document is not written at all. The check then fails through `written`,
        // whatever the inspector shows.
        const bool written = QXValidToolDocument(document) && QXWriteTools(&host, document, ns::Time::zero());
        const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
        inspector->refresh();
        // Cards are counted by their `removed` mark. With a count of exactly 1, `last` is the one
        // remaining card, and its key can be compared.
        int left = 0;
        const QXInspectorCard* last = nullptr;
        for (const QXInspectorCard& card : inspector->cards()) {
            if (card.removed) continue;
            ++left;
            last = &card;
        }
        // For `cst` the expected card is `primary` and the anchor below becomes `base:primary`;
        // for `hsl` they are `hsl` and `base:hsl`.
        const std::string key = type == "cst" ? "primary" : type;
        bool pass = written && left == 1 && last && last->section.key == key;
        if (type == "cst" && last) {
            pass = pass && last->section.title == "CST 色彩空间转换";
            for (const QXPresentationRow& row : last->section.rows)
                pass = pass && row.key != "cmexposure" && row.key != "primaryBalance";
        }
        // The insertion works on a mutable copy, so `document` stays as it was written to the
        // host. A failed insertion shows up as a result that is not a dictionary.
        ns::Value copy = QXMutablePlist(document);
        const ns::Value layer = QXInsertTool(copy, "curve", "base:" + key);
        pass = pass && layer.isDictionary() && QXValidToolDocument(copy);
        context.record("standalone-initial-module-and-add-layer-" + type, pass,
                       {{"cards", ns::Value(left)}, {"card", ns::Value(last ? last->section.key : std::string())}});
    }
}

// The primary colour-space-transform state: the inspector's primary card is in its
// CST mode, and a primary layer added from the menu takes the project's working space.
void QXDiagnosticsPrimaryInspector(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    QXAssetState state;
    state.setColorManagement(QXPrimaryColorDefaults());
    QXWriteAssets(&host, state, ns::Time::zero());
    // Declared before the inspector, which is given its address: locals are destroyed in reverse
    // order, so the renderer and the host are still alive when this function lets go of the
    // inspector.
    QXRenderer renderer;
    const std::shared_ptr<QXInspector> K = QXInspector::make(&host, &renderer);
    K->refresh();
    K->setFrame({0, 0, 400, 780});
    K->layoutNow();
    {
        Comparisons compared;
        const bool held = compared.same("K->tab('managedColor') == 0", K->tab("managedColor"), 0) &&
                          compared.same("K->tab('primaryCMS') == 1", K->tab("primaryCMS"), 1);
        context.record("primary-inspector-no-v2-selector-override", held, compared.details());
    }
    K->addModule("primary");
    // The document is read again from the host after `addModule`, so the check sees what was
    // stored and not what the inspector holds.
    const ns::Value layers = QXReadTools(&host, ns::Time::zero()).document()["layers"];
    // The new layer is expected last in the array. The count is tested first, because count minus
    // 1 is no valid index for an empty array; a null value then stands in.
    const ns::Value values = layers.isArray() && layers.count() > 0 ? layers[layers.count() - 1]["values"] : ns::Value();
    context.record("primary-inspector-add-layer-inherits-workspace",
                   values["cminputTransfer"] == ns::Value(10) && values["cmoutputGamut"] == ns::Value(16) &&
                       values["cmtoneMapping"] == ns::Value(0),
                   {{"values", ns::Value(values.description())}});
}

// Two HSL layers inserted after the HSL card (the second insertion first) lie between
// the HSL card and the curve card, in document order.
void QXDiagnosticsInspectorCardPlacement(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
    // Both layers name the HSL stage as their anchor, so the later one, h3, comes first: HSL, h3,
    // h2, curve. Only the ids of the returned layers are used below, so it does not matter if the
    // second insertion gives h2 another anchor in the document.
    const ns::Value h2 = QXInsertTool(document, "hsl", "base:hsl");
    const ns::Value h3 = QXInsertTool(document, "hsl", "base:hsl");
    QXWriteTools(&host, document, ns::Time::zero());
    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
    inspector->refresh();
    inspector->setFrameSize({360, 780});
    inspector->layoutSubtreeIfNeeded();
    inspector->layoutNow();
    const QXInspectorCard* hsl = inspector->cardForKey("hsl");
    const QXInspectorCard* curve = inspector->cardForKey("curve");
    // Added layers are looked up by id in `stackViews`, while native modules are found by key
    // through `cardForKey`. A failed insertion or an id without a view gives null, which fails the
    // check instead of being dereferenced.
    auto view = [&](const ns::Value& layer) -> ns::View* {
        if (!layer.isDictionary()) return nullptr;
        const auto it = inspector->stackViews().find(layer["id"].string());
        return it == inspector->stackViews().end() ? nullptr : it->second.get();
    };
    ns::View* v2 = view(h2);
    ns::View* v3 = view(h3);
    // The chain is tested link by link: h3 starts at or below the end of HSL, h2 at or below the
    // end of h3, and the curve card at or below the end of h2. A hidden curve card is excused from
    // the last link, but it must exist.
    const bool pass = hsl && curve && v2 && v3 && v3->frame().origin.y >= bottom(*hsl->view) &&
                      v2->frame().origin.y >= bottom(*v3) &&
                      (curve->view->isHidden() || curve->view->frame().origin.y >= bottom(*v2));
    context.record("new-native-card-is-laid-out-between-its-source-and-next-module", pass);
}

// An inspector opened on a renderer that already holds a scope sample shows that
// sample's histogram behind the curve at once, without a new render.
void QXDiagnosticsInspectorHistogram(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    // The curve card unfolded, as a user left it.
    QXInspectorToken token;
    // In the folds dictionary false means open and true means folded. The token is stored before
    // the inspector is made, so the curve card is open from its first refresh.
    token.setFolds(ns::Value(ns::Dictionary{{"curve", ns::Value(false)}}));
    host.setCustomParameterValue(token.archive(), QXInspectorParameterID, ns::Time::zero());
    const float pixels[6][4] = {{0, 0, 0, 1}, {1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.25f, 0.5f, 0.75f, 1}};
    ns::Bytes F(sizeof pixels);
    std::memcpy(F.data(), pixels, sizeof pixels);
    // The expected histogram, computed directly from the same bytes that go into the sample. It is
    // the yardstick for the checks below, first as the value to show and later as the value to be
    // replaced.
    const std::optional<ns::Bytes> Hf = QXHistogramFromRGBA(F);
    QXRenderer renderer;
    bool published = false;
    // Publishing needs a ticket, and the sample carries the ticket's generation. Without a ticket
    // `published` stays false, which fails the first check even if a histogram were shown.
    if (const auto ticket = renderer.beginScopeCapture()) {
        auto sample = std::make_shared<QXScopeSample>(ns::Value::data(F), ns::Value(ns::Dictionary{}),
                                                      ns::Time::zero(), ticket->generation, nullptr);
        renderer.publishScopeCapture(sample, *ticket);
        published = true;
    }
    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, &renderer);
    inspector->refresh();
    inspector->layoutNow();
    const QXCurvePanel* graph = nullptr;
    // The panel is found by its type among the views in the card's body. A missing card or panel
    // leaves `graph` null.
    if (const QXInspectorCard* curve = inspector->cardForKey("curve"))
        for (const auto& view : curve->body)
            if (auto* panel = dynamic_cast<const QXCurvePanel*>(view.get())) graph = panel;
    // The pointers and optionals are tested before they are used, in this order. The overlay
    // switch also has to be on from the start.
    const bool pass = published && Hf && graph && graph->histogram() && *graph->histogram() == *Hf &&
                      graph->histogramToggle() && graph->histogramToggle()->state() == ns::ControlStateValueOn;
    context.record("histogram-open-inspector-uses-cached-effect-output", pass);
    // Without a panel there is nothing to draw or click, so the checks after this point are not
    // recorded at all.
    if (!graph) return;

    // Each channel draws its own picture; channel and overlay are view state only.
    QXCurvePanel& G = const_cast<QXCurvePanel&>(*graph);
    // Taken after the inspector has opened, so the comparison below covers just the channel
    // changes and the overlay clicks.
    const HostState before = hostState(host);
    // Drawings told apart by the hash of their bytes.
    std::set<std::size_t> drawings;
    // The four channels are drawn at one size, so a difference in the bytes comes from the
    // drawing. The set merges equal hashes: if two channels drew the same picture it would hold 3
    // entries. A missing channel control leaves it empty, which fails as well.
    for (std::int64_t j = 0; j < 4 && G.channels(); ++j) {
        G.channels()->setSelectedSegment(j);
        // The segment is set from code and not by a click, so the handler is called by hand to
        // make the panel take up the new channel.
        G.channelChanged();
        G.setFrameSize({320, 240});
        G.layoutSubtreeIfNeeded();
        auto bitmap = G.bitmapImageRepForCachingDisplayInRect(G.bounds());
        G.cacheDisplayInRect(G.bounds(), *bitmap);
        drawings.insert(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bitmap->bitmapData()), bitmap->dataLength())));
    }
    if (G.histogramToggle()) {
        // Two clicks switch the overlay and switch it back, so both directions are exercised and
        // the panel ends as it began.
        G.histogramToggle()->performClick();
        G.histogramToggle()->performClick();
    }
    context.record("histogram-four-channel-drawings-distinct", drawings.size() == 4,
                   {{"distinct", ns::Value(static_cast<std::int64_t>(drawings.size()))}});
    {
        Comparisons compared;
        // Equality with `before` already covers the undo counts from the snapshot on. The two
        // tests against 0 add that opening the inspector did not start an undo group either.
        const bool held = compared.same("hostState(host) == before", hostState(host), before) &&
                          compared.same("host.undoStarts == 0", host.undoStarts, 0) &&
                          compared.same("host.undoEnds == 0", host.undoEnds, 0);
        context.record("histogram-channel-and-overlay-presentation-does-not-edit-grade", held, compared.details());
    }
    // The preview is invalidated without a new sample being delivered. The panel must go on
    // showing the last finished histogram instead of going blank.
    renderer.invalidatePreview();
    {
        Comparisons compared;
        const bool held = compared.holds("G.histogram()", G.histogram()) &&
                          compared.holds("Hf", Hf) &&
                          compared.same("*G.histogram() == *Hf", *G.histogram(), *Hf);
        context.record("histogram-keeps-final-output-while-a-new-render-is-pending", held, compared.details());
    }

    // A new output at the same time replaces the histogram without reopening.
    bool refreshed = false;
    const std::shared_ptr<mtl::Device> device = mtl::CreateSystemDefaultDevice();
    // Without a device or a tile `refreshed` stays false, and the last check is recorded as failed
    // and not skipped.
    if (auto tile = device ? fx::testing::QXDiagnosticTile::create(device, 2, 2) : nullptr; tile && Hf) {
        const std::uint16_t pixel[4] = {0x3400, 0x3666, 0x38CD, 0x3C00};
        std::uint16_t halves[4][4];
        for (auto& p : halves) std::memcpy(p, pixel, sizeof pixel);
        // Four equal pixels of four 16-bit channels: 8 bytes a pixel and two pixels a row give the
        // row stride of 16.
        tile->texture->replaceRegion(mtl::Region::make2D(0, 0, 2, 2), 0, halves, 16);
        // The capture uses time zero, the same time as the sample published above, so a cache that
        // looked at the time alone would keep the old histogram.
        renderer.captureScopeTile(tile.get(), ns::Time::zero());
        // The wait is bounded and also ends when the histogram disappears, so its end proves
        // nothing by itself. The conditions below decide.
        Context::waitUntil([&] { return !(G.histogram() && *G.histogram() == *Hf); }, 1, 0.005);
        const ns::Value latest = renderer.canvasHistogramAtTime(ns::Time::zero());
        // The size is that of the 1025 counts of four bytes each: 4 * 256 + 1 = 1025, and 1025 * 4
        // = 4100. The new histogram must differ from the old one and match what the renderer
        // reports for time zero, so panel and renderer agree.
        refreshed = G.histogram() && G.histogram()->size() == 4100 && *G.histogram() != *Hf && latest.isData() &&
                    latest.bytes() == *G.histogram();
    }
    context.record("histogram-open-inspector-refreshes-after-a-new-output-at-the-same-time", refreshed);
}

// One host and one inspector go through the whole function, and each block starts from the folds,
// layers and scroll offset that the one before left. The fit at default size comes first, then
// expanding, collapsing, an added layer, saved folds, settings, header widths and themes. Moving a
// block changes what the later ones start from.
void QXDiagnosticsInspectorStack(Context& context) {
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    // The starting values and undo counts are taken before the inspector exists, so an edit made
    // merely by opening it is caught too.
    const std::map<fx::ParameterID, double> V0 = host.values;
    const std::int32_t U0 = host.undoStarts, E0 = host.undoEnds;
    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
    QXInspector& I = *inspector;
    I.layoutNow();
    QXInspectorScrollView* scroll = I.scroll();
    QXFlippedView* document = I.document();

    // Filled in the first block and used in the second, where the document view has to reach at
    // least this far down.
    double largestBottom = 0;
    {
        bool rule = true;
        int visible = 0, open = 0;
        for (const QXInspectorCard& card : I.cards()) {
            // Removed cards have no place in the stack and are left out of both counts. The
            // visible ones must then number as many as the tool types.
            if (card.removed) continue;
            ++visible;
            rule = rule && card.collapsed == !defaultOpen(card.section.key);
            if (!card.collapsed) ++open;
            largestBottom = std::max(largestBottom, bottom(*card.view));
        }
        const bool managedHidden = I.managedPanel() && I.managedPanel()->isHidden();
        context.record("inspector-default-opens-three-tools-and-retains-other-headers",
                       rule && open == 3 && visible == static_cast<int>(QXToolTypes().size()) && managedHidden,
                       {{"visibleModules", ns::Value(visible)},
                        {"openModules", ns::Value(open)},
                        {"disclosureRule", ns::Value(rule)},
                        {"managedPanelHidden", ns::Value(managedHidden)},
                        {"height", ns::Value(I.frame().size.height)}});
    }
    {
        // `scroll` is tested first because the rest dereferences it. Half a point is allowed for
        // rounding: with a content height of 700 a document of 700.5 still fits. The test on the
        // lowest card shows that the document is not short merely because it cuts cards off.
        const bool pass = scroll && !scroll->hasVerticalScroller() &&
                          document->bounds().size.height <= scroll->contentSize().height + 0.5 &&
                          largestBottom <= document->bounds().size.height && contains(I.bounds(), I.brand()->frame());
        context.record("inspector-default-complete-stack-fits-without-inner-scroll", pass,
                       {{"document", ns::Value(document->bounds().size.height)},
                        {"content", ns::Value(scroll ? scroll->contentSize().height : 0)}});
    }
    // The height at the default folds. The later blocks compare with it exactly, because folding
    // or adding cards must change the document and not the inspector's own frame.
    const double h0 = I.frame().size.height;
    {
        // Just the folded cards are clicked; a click on one that is open by default would fold it.
        // Afterwards all visible cards are open.
        for (const QXInspectorCard& card : I.cards())
            if (!card.removed && card.collapsed) card.header->performClick();
        I.layoutSubtreeIfNeeded();
        const bool pass = scroll->hasVerticalScroller() &&
                          document->bounds().size.height > scroll->contentSize().height && I.frame().size.height == h0;
        context.record("inspector-expansion-enters-scroll-with-stable-host-allocation", pass,
                       {{"document", ns::Value(document->bounds().size.height)},
                        {"height", ns::Value(I.frame().size.height)}});
    }
    {
        // Scrolls to the end of the long document first. Otherwise the offset could already be 0,
        // and the test that collapsing brings it back to 0 would show nothing.
        document->scrollPoint({0, document->bounds().size.height});
        // By the default rule these are the same cards that the block before opened, so one click
        // each restores the default folds.
        for (const QXInspectorCard& card : I.cards())
            if (!card.removed && !defaultOpen(card.section.key)) card.header->performClick();
        I.layoutSubtreeIfNeeded();
        // With the short document back, the offset must be 0 again. The values and undo counts are
        // compared with those from before the inspector was made, which covers opening and closing
        // alike. The custom parameters are left out, since the folds themselves are stored in one.
        const bool pass = !scroll->hasVerticalScroller() && scroll->contentView()->bounds().origin.y == 0 &&
                          host.values == V0 && host.undoStarts == U0 && host.undoEnds == E0;
        context.record("inspector-collapse-removes-scroll-and-clamps-former-bottom-offset", pass,
                       {{"clipY", ns::Value(scroll->contentView()->bounds().origin.y)}});
    }
    {
        ns::Value tools = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
        // One more card on top of the default stack is expected to bring the scroller back.
        // `stackViews` must hold exactly one entry, the added layer; the native cards are not
        // counted there.
        QXInsertTool(tools, "spider", "base:spider");
        QXWriteTools(&host, tools, ns::Time::zero());
        I.refresh();
        I.layoutSubtreeIfNeeded();
        I.layoutNow();
        const bool pass =
            scroll->hasVerticalScroller() && I.frame().size.height == h0 && I.stackViews().size() == 1;
        context.record("inspector-added-module-is-reachable-in-scroll", pass,
                       {{"stackViews", ns::Value(static_cast<std::int64_t>(I.stackViews().size()))}});
    }
    {
        QXInspectorToken token;
        // Both folds are the opposite of the default: `hsl` normally starts folded and `primary`
        // open. An inspector that ignored the token and fell back to the default would fail on
        // both.
        token.setFolds(ns::Value(ns::Dictionary{{"hsl", ns::Value(false)}, {"primary", ns::Value(true)}}));
        host.setCustomParameterValue(token.archive(), QXInspectorParameterID, ns::Time::zero());
        I.refresh();
        QXInspectorCard* primary = I.cardForKey("primary");
        QXInspectorCard* hsl = I.cardForKey("hsl");
        const bool pass = primary && hsl && primary->collapsed && !hsl->collapsed && host.values == V0;
        context.record("inspector-saved-disclosure-is-restored-without-grading-changes", pass);
    }
    {
        // Opening the colour-management settings is view state: the preset is the same
        // before and after the click for an absent state and each default state (the
        // button is clicked once per state: open, closed, open, closed).
        const ns::Value states[] = {ns::Value(ns::Dictionary{}), QXManagedColorDefaults(), QXPrimaryColorDefaults(),
                                    QXUnifiedColorDefaults()};
        // The states are written one after another to the same host, each with a fresh asset
        // state, so the empty entry leaves the colour management unset instead of keeping that of
        // an earlier one.
        for (const ns::Value& state : states) {
            QXAssetState assets;
            if (state.count() > 0) assets.setColorManagement(state);
            QXWriteAssets(&host, assets, ns::Time::zero());
            I.refresh();
            const ns::Value before = I.presetSnapshot();
            I.colorSettingsButton()->performClick();
            I.layoutNow();
            const ns::Value after = I.presetSnapshot();
            // Used in the check's name only. A state without a version, here the empty one, is
            // reported as version 1.
            const std::int64_t version = state.contains("version") ? state["version"].integerValue() : 1;
            // `before` is tested as well, so two missing snapshots, which would compare equal, do
            // not pass.
            context.record("expanded-settings-preserve-CMS-version-" + std::to_string(version),
                           before && before == after);
        }
    }
    for (double width : {280.0, 320.0, 400.0}) {
        I.setFrameSize({width, 780});
        I.layoutNow();
        const std::vector<ns::View*> controls = {I.saveButton(), I.loadButton(), I.exportButton(),
                                                 I.colorSettingsButton()};
        bool pass = true;
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const ns::Rect f = controls[i]->frame();
            // Each button must lie within the width and be at least 66 wide. Four such buttons in
            // one row take 264, which leaves 16 for gaps at the narrowest width of 280.
            pass = pass && f.origin.x >= 0 && f.origin.x + f.size.width <= width && f.size.width >= 66;
            // Starting at i + 1 compares each pair once, six pairs for the four buttons.
            for (std::size_t j = i + 1; j < controls.size(); ++j)
                pass = pass && !intersects(f, controls[j]->frame());
        }
        const auto& themes = I.themeButtons();
        // The size is tested before the first element is read, as && stops there on a wrong count.
        // The brand has to end before the first theme button begins.
        pass = pass && themes.size() == 2 &&
               I.brand()->frame().origin.x + I.brand()->frame().size.width <= themes[0]->frame().origin.x;
        // Both theme buttons need a title, a width of at least 44 and a right edge that does not
        // run past the start of the reset button.
        for (const auto& button : themes)
            pass = pass && button->frame().size.width >= 44 &&
                   button->frame().origin.x + button->frame().size.width <= I.resetAllButton()->frame().origin.x &&
                   !button->title().empty();
        pass = pass && themes.size() == 2 && !intersects(themes[0]->frame(), themes[1]->frame());
        char name[64];
        std::snprintf(name, sizeof name, "compact-header-controls-fit-%.0f", width);
        context.record(name, pass);
    }

    // The theme checks on the same host and inspector: the theme follows into the
    // inspector without touching the grade. The palette checks of the theme family
    // run between them, each light check before its dark one.
    const SavedThemeIndex saved;
    QXDiagnosticsThemeChoices(context);
    // One snapshot serves both theme checks. A change made under the light theme would therefore
    // show up again in the dark check.
    const HostState before = hostState(host);
    QXSetThemeIndex(QXThemeLightIndex);
    // Setting the index does not go through the inspector, so it is told here to take up the new
    // theme before its appearance is read.
    I.themeChanged();
    context.record("soft-native-controls-use-light-appearance",
                   I.appearanceName() == ns::NSAppearanceNameAqua && !QXThemeTextShadow(),
                   {{"appearance", ns::Value(I.appearanceName())}, {"textShadow", ns::Value(QXThemeTextShadow().has_value())}});
    {
        Comparisons compared;
        const bool held = compared.same("hostState(host) == before", hostState(host), before);
        context.record("soft-theme-preserves-grade-and-undo", held, compared.details());
    }
    QXDiagnosticsDarkThemeContrast(context);
    // Set outright, so the dark check does not depend on the index that the contrast group leaves
    // behind.
    QXSetThemeIndex(QXThemeDarkIndex);
    I.themeChanged();
    context.record("soft-dark-native-appearance-without-text-glow",
                   I.appearanceName() == ns::NSAppearanceNameDarkAqua && !QXThemeTextShadow(),
                   {{"appearance", ns::Value(I.appearanceName())}, {"textShadow", ns::Value(QXThemeTextShadow().has_value())}});
    {
        Comparisons compared;
        const bool held = compared.same("hostState(host) == before", hostState(host), before);
        context.record("soft-dark-theme-preserves-grade-and-undo", held, compared.details());
    }
    QXDiagnosticsThemeRemovals(context);
}

}  // namespace qx::diagnostics
