// SPDX-License-Identifier: Apache-2.0
// Self-test checks of base-module deletion: every base module deleted from the real
// inspector by its card's delete button, on a host holding non-default values,
// keyframes, LUT paths, a spider mesh and masks, resets exactly what the module owns in
// one undo group, persists through the preset and the archive, and can come back as a
// fresh layer; a parameter reset that cannot query keyframes leaves the author's
// values alone; the document's list of removed base
// modules refuses duplicates and unknown names; a removed module renders as absent
// whatever stale values, LUT paths or film grain the host still holds, and does not
// block the LUT export; and new mixer, film and lens tools start neutral.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "effect/QXCustomValues.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXInspector.h"
#include "inspector/QXPreset.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// Holds a type and its values and nothing else: no id, paths or masks. The render checks below
// pass it straight to QXToolUniforms, so it never has to be a complete layer of a tool document.
ns::Value layerWith(const char* type, ns::Dictionary values = {}) {
    return ns::Value(ns::Dictionary{{"type", ns::Value(type)}, {"values", ns::Value(std::move(values))}});
}

// Each call starts again from the initial document, so the removals made for one render check do
// not carry over into the next.
ns::Value withRemoved(std::initializer_list<std::string_view> types) {
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    for (std::string_view type : types) QXSetBaseToolRemoved(document, type, true);
    return document;
}

// Below 0.0001 everywhere, and nothing non-finite on either side.
bool unchanged(const HalfReadback& a, const HalfReadback& b) {
    const Difference d = difference(a, b);
    // The bound is strict, so a maximum error of exactly 0.0001 fails. Non-finite components are
    // tested separately because a NaN does not have to show up in a maximum.
    const bool held = d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.0001;
    // The measured numbers are noted before the verdict is returned, whether the comparison held
    // or not.
    noteComparison("unchangedPixels", held,
                   {{"maximumError", ns::Value(d.maxAbsoluteError)},
                    {"nonfiniteComponents", ns::Value(static_cast<long long>(d.nonfiniteComponents))},
                    {"below", ns::Value(0.0001)}});
    return held;
}

// The film tools a new effect starts with change nothing: each switched-on film
// effect must have no strength.
bool filmNeutral(const QXUniforms& u) {
    // Switches are stored as floats in the uniforms; above 0.5 counts as on.
    const auto on = [&](const char* key) { return uniformValue(u, key) > 0.5f; };
    const auto value = [&](const char* key) { return uniformValue(u, key); };
    // With film off or its mix at zero, no later setting can show, so the remaining tests are
    // skipped.
    if (!(on("filmEnabled") && value("filmMix") > 0)) return true;
    // Neutral here means a gamma of exactly 1 for the common and the three dye curves, and a
    // density of exactly 0; one deviation is enough to fail.
    if (on("filmSubtractive") && (value("filmGammaAll") != 1 || value("filmGammaCyan") != 1 ||
                                  value("filmGammaMagenta") != 1 || value("filmGammaYellow") != 1 ||
                                  value("filmDensity") != 0))
        return false;
    // Halation needs scatter together with boost or transmission. Scatter at 0.5 with both of the
    // others at 0 still counts as neutral.
    if (on("filmHalation") && value("filmScatter") > 0 && (value("filmBoost") > 0 || value("filmTransmission") > 0))
        return false;
    if (on("filmBloom") && value("filmIntensity") > 0) return false;
    if (on("filmGrain") && value("filmGrainAmount") > 0 && value("filmGrainSize") > 0) return false;
    // Tested against zero instead of for a positive value, so a negative vignette intensity also
    // counts as a strength.
    if (on("filmVignette") && value("filmVignetteIntensity") != 0) return false;
    return true;
}

// The mesh the deletion fixture stores: 6 hues and 5 rings at their neutral places,
// the outer ring and the centre pinned, every other byte zero.
ns::Bytes deletionMesh() {
    SpiderMesh mesh{};
    mesh.hues = 6;
    mesh.rings = 5;
    // Points are stored hue by hue, five rings to a hue: i = 7 gives h = 1 and r = 2.
    for (int i = 0; i < 30; ++i) {
        const int h = i / 5, r = i % 5;
        // The radius grows from 0.1 on ring 0 to 0.5 on ring 4, around the centre (0.5, 0.5). For
        // i = 7 it is 0.3 at 60 degrees, which gives x = 0.65 and y of about 0.76.
        mesh.x[i] = static_cast<float>(0.5 + ((r + 1) / 10.0) * std::cos(2 * std::numbers::pi * h / 6));
        mesh.y[i] = static_cast<float>(0.5 + ((r + 1) / 10.0) * std::sin(2 * std::numbers::pi * h / 6));
        mesh.pins[i] = r == 4 ? 1 : 0;
    }
    // The centre follows the 30 ring points, so it has index 30.
    mesh.x[30] = 0.5f;
    mesh.y[30] = 0.5f;
    mesh.pins[30] = 1;
    return meshData(mesh);
}

// A value of the descriptor other than its default: the first listed value that
// differs for a list, else its maximum, or its minimum when the maximum is the default.
double nonDefault(const QXDescriptor& d) {
    // With listed values 0, 1, 2 and a default of 0 this returns 1. If no listed value differs,
    // the range below decides.
    for (double v : d.values)
        if (v != d.defaultValue) return v;
    // A range of -100 to 100 with default 0 gives 100; with default 100 it gives -100. The result
    // differs from the default as long as the two ends differ.
    return d.max == d.defaultValue ? d.min : d.max;
}

// The pointer refers to an element of the inspector's own card list, so deleteBaseModule looks the
// card up again after the deletion and the refresh. It is null when no section has the key, and
// the callers test for that.
const QXInspectorCard* cardFor(const QXInspector& inspector, std::string_view key) {
    for (const QXInspectorCard& card : inspector.cards())
        if (card.section.key == key) return &card;
    return nullptr;
}

// Shared edges count as inside: a frame from x = 0 with width 280 fits bounds of width 280.
bool containsRect(const ns::Rect& outer, const ns::Rect& inner) {
    return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
           inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
           inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

// A missing button counts as one that does not fit.
bool withinCard(const ns::View& card, const std::shared_ptr<QXThemeButton>& button) {
    return button && containsRect(card.bounds(), button->frame());
}

// The pause after a deletion or an addition: the change notice comes on the main queue.
void settle() { Context::pause(0.035, 0.002); }

// The ten verdicts of deleting every base module in turn; each starts true and is
// ANDed over the types.
struct DeletionVerdicts {
    bool buttonsWhileCollapsed = true;   // 1
    bool ownedValuesReset = true;        // 2
    bool ownedAssetsCleared = true;      // 3
    bool oneUndoGroup = true;            // 4
    bool persisted = true;               // 5
    bool addedLayerFresh = true;         // 6
    bool extraLayerRemoved = true;       // 7
    bool narrowHeaderFits = true;        // 8
    // Touched by the "base" type alone; for the other types it stays as it was.
    bool skinKeptByBase = true;          // 9
    // Touched by the "skin" type alone.
    bool skinRowHidden = true;           // 10
    // Entries have the form type:step, such as "hsl:undo", and tell which module broke which
    // verdict.
    std::vector<std::string> failures;

    // A pass returns before the flag is touched, so a flag that has gone false stays false, and a
    // later module that passes cannot hide an earlier failure.
    void fail(bool& flag, bool pass, std::string_view type, std::string_view what) {
        if (pass) return;
        flag = false;
        failures.push_back(std::string(type) + ":" + std::string(what));
    }
};

// One base module deleted from a fresh host and inspector, added back as a layer,
// and that layer deleted again.
void deleteBaseModule(std::string_view T, DeletionVerdicts& v) {
    const ns::Time zero = ns::Time::zero();
    // Every type gets its own host, so the values, keyframes and undo counts of one deletion
    // cannot affect the next.
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);
    auto* setting = host.api<fx::ParameterSettingAPI_v6>();

    const std::span<const QXDescriptor* const> owned = QXBaseToolDescriptors(T);
    std::set<std::uint32_t> ownedPIDs;
    for (const QXDescriptor* d : owned) {
        ownedPIDs.insert(d->pid);
        // Every owned parameter is moved off its default first; otherwise a deletion that reset
        // nothing would look the same as one that worked.
        setting->setFloatValue(nonDefault(*d), d->pid, zero);
        // Parameters that cannot be animated get no keyframes, so for them the later test that
        // keyframes are gone holds unless something adds one.
        if (!d->notAnimatable) host.keyframes[d->pid] = 3;
    }
    // The neighbour is a parameter that this module does not own. Two keys are offered so that the
    // other can serve when the module under test owns one of them.
    const QXDescriptor* neighbour = nullptr;
    for (const QXDescriptor& d : QXDescriptors())
        if (!ownedPIDs.contains(d.pid) && (d.key == "hsl0_0" || d.key == "curveY0")) {
            neighbour = &d;
            break;
        }
    if (neighbour) {
        // The value 19 and the 2 keyframes are markers that must read back the same after the
        // deletion; the count also differs from the 3 given to owned parameters.
        setting->setFloatValue(19, neighbour->pid, zero);
        host.keyframes[neighbour->pid] = 2;
    }
    const QXDescriptor* skin = QXDescriptorForKey("skinEnabled");
    // Only the "base" run sets the skin switch to 0 with 4 keyframes; verdict 9 looks for exactly
    // that pair after the deletion.
    if (T == "base" && skin) {
        setting->setFloatValue(0, skin->pid, zero);
        host.keyframes[skin->pid] = 4;
    }
    const ns::Value paths(ns::Dictionary{{"input", ns::Value("/tmp/quilo-deletion-input.cube")},
                                         {"look0", ns::Value("/tmp/quilo-deletion-look.cube")},
                                         {"look4", ns::Value("/tmp/quilo-deletion-look4.cube")}});
    const ns::Value mesh = ns::Value::data(deletionMesh());
    {
        QXAssetState assets;
        assets.setPaths(paths);
        assets.setSpiderMesh(mesh);
        // Stored as unlinked because a cleared spider state reads back as linked. Had the fixture
        // stored true, check 3 could not tell the two apart.
        assets.setSpiderLinked(false);
        QXWriteAssets(&host, assets, zero);
    }
    // X is a second module that is not being deleted. It must differ from T, hence "curve" when T
    // is "hsl"; its mask and its extra layer show whether the deletion reaches too far.
    const std::string X = T == "hsl" ? "curve" : "hsl";
    const ns::Value xMasks(ns::Array{QXNewMask(1)});
    ns::Value document = ns::replacingValue(
        QXMutablePlist(QXInitialToolDocument()), {"baseMasks"},
        ns::Value(ns::Dictionary{{std::string(T), ns::Value(ns::Array{QXNewMask(0)})}, {X, xMasks}}));
    // Adds a layer of type X attached to the base module X. If the insertion does not return a
    // dictionary, the id stays empty and the fixture step fails.
    const ns::Value E = QXInsertTool(document, X, "base:" + X);
    const std::string extraID = E.isDictionary() ? E["id"].string() : std::string();
    // The document is written to the host before the inspector is made, so the inspector's first
    // refresh already sees the masks and the extra layer.
    const bool written = E.isDictionary() && QXWriteTools(&host, document, zero);
    v.fail(v.buttonsWhileCollapsed, written, T, "fixture");

    const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, nullptr);
    QXInspector& I = *inspector;
    I.refresh();
    I.setFrameSize({360, 780});
    I.layoutNow();
    const QXInspectorCard* C = cardFor(I, T);
    // Without a card there is nothing to click, so this type ends here. The failure is charged to
    // the first verdict and the others keep their state.
    if (!C) {
        v.fail(v.buttonsWhileCollapsed, false, T, "card");
        return;
    }
    // 1: the delete button of a folded card is shown inside the card.
    if (!C->collapsed) C->header->performClick();
    // Layout is requested and run again so that the frames read next belong to the folded card.
    I.setNeedsLayout(true);
    I.layoutNow();
    {
        // A missing button gives a null superview, and the chain of tests below stops there before
        // it uses the button.
        const ns::View* superview = C->removeButton ? C->removeButton->superview() : nullptr;
        v.fail(v.buttonsWhileCollapsed,
               C->collapsed && superview && !C->removeButton->isHidden() && !superview->isHidden() &&
                   containsRect(superview->bounds(), C->removeButton->frame()),
               T, "button");
    }
    // 2: the deletion.
    const std::int32_t starts = host.undoStarts, ends = host.undoEnds;
    if (C->removeButton) C->removeButton->performClick();
    settle();
    // The inspector is refreshed only after the pause, and the card is then fetched anew, so the
    // checks see the state after the change notice.
    I.refresh();
    I.layoutNow();
    const ns::Value after = QXReadTools(&host, zero).document();
    C = cardFor(I, T);
    {
        // Collects the switches of the module's section from the three places a section can name
        // them. A deleted module's switches must end at 0, whatever their default is.
        std::set<std::uint32_t> switches;
        if (C && C->section.enabled) switches.insert(*C->section.enabled);
        if (C && C->section.extraEnabled) switches.insert(*C->section.extraEnabled);
        if (C) switches.insert(C->section.enableParameters.begin(), C->section.enableParameters.end());
        bool pass = C != nullptr;
        for (const QXDescriptor* d : owned) {
            // A switch with default 1 is therefore expected at 0, while a slider with default 0.5
            // is expected back at 0.5.
            const double expected = switches.contains(d->pid) ? 0 : d->defaultValue;
            pass = pass && host.values[d->pid] == expected && !host.keyframes.contains(d->pid);
        }
        pass = pass && neighbour && host.values[neighbour->pid] == 19 && host.keyframes[neighbour->pid] == 2;
        // A deleted module keeps its entry in the card list and only its view is hidden. Its own
        // masks must be gone, while the masks of X and the extra layer on X are still there.
        pass = pass && QXBaseToolRemoved(after, T) && C->view->isHidden() &&
               QXMasksForTool(after, "base:" + std::string(T)).count() == 0 && after["baseMasks"][X] == xMasks &&
               !QXToolWithID(after, extraID).isNil();
        v.fail(v.ownedValuesReset, pass, T, "reset");
    }
    // 4: one balanced undo group.
    v.fail(v.oneUndoGroup,
           host.undoStarts == starts + 1 && host.undoStarts == host.undoEnds && host.undoEnds == ends + 1 &&
               !host.undoActive,
           T, "undo");
    // 9 and 10: the skin switch belongs to the skin module alone.
    if (T == "base")
        v.fail(v.skinKeptByBase, skin && host.values[skin->pid] == 0 && host.keyframes[skin->pid] == 4, T, "skin");
    if (T == "skin") {
        // A missing descriptor is mapped to end(), so one test covers both a missing skin switch
        // and a switch without a control.
        const auto control = skin ? I.controls().find(skin->pid) : I.controls().end();
        v.fail(v.skinRowHidden, control != I.controls().end() && control->second.row && control->second.row->isHidden(),
               T, "skin row");
    }
    // 3: only the module's own LUT paths or spider mesh are cleared.
    {
        // Read back from the host instead of from the inspector, so the verdict is on what was
        // really stored.
        const QXAssetState assets = QXReadAssets(&host, zero);
        // Starts from all three stored paths and drops those the module owns: "primary" owns the
        // input LUT, "look" owns look0 and look4. For every other type all three must survive.
        ns::Dictionary expected = paths.mutableDictionary();
        if (T == "primary") expected.erase("input");
        if (T == "look") {
            expected.erase("look0");
            expected.erase("look4");
        }
        // The comparison covers the whole dictionary, so a path left behind and a path lost both
        // fail.
        bool pass = assets.paths() == ns::Value(expected);
        if (T == "spider")
            pass = pass && !assets.spiderMesh().isData() && assets.spiderLinked();
        else
            pass = pass && assets.spiderMesh() == mesh && !assets.spiderLinked();
        v.fail(v.ownedAssetsCleared, pass, T, "assets");
    }
    // 5: the removal lives in the preset, in the host's archive and in a new inspector.
    {
        // The preset is read from the inspector whose button was clicked, the archive and the
        // reopened inspector from the host, so both routes must carry the removal.
        const ns::Value decoded = QXPresetDecodedTools(I.presetSnapshot()["tools"]);
        // Stays empty if writing the binary property list, reading it or unarchiving it fails, and
        // the verdict then fails as well.
        std::optional<QXToolDocument> unarchived;
        if (const std::optional<ns::Bytes> bytes =
                ns::writePropertyList(QXReadTools(&host, zero).archive(), ns::PropertyListFormat::Binary, nullptr))
            if (const std::optional<ns::Value> read = ns::readPropertyList(*bytes, nullptr))
                unarchived = QXToolDocument::unarchive(*read);
        // A second inspector on the same host has seen no click, so it can know of the removal
        // only from the stored document.
        const std::shared_ptr<QXInspector> reopened = QXInspector::make(&host, nullptr);
        reopened->refresh();
        const QXInspectorCard* shown = cardFor(*reopened, T);
        v.fail(v.persisted,
               decoded.isDictionary() && QXBaseToolRemoved(decoded, T) && unarchived &&
                   unarchived->document() == after && shown && shown->removed,
               T, "persist");
    }
    // 6: the module comes back as a fresh, independent layer.
    I.addModule(std::string(T));
    settle();
    const ns::Value added = QXReadTools(&host, zero).document();
    ns::Value layer;
    // The new layer is found by its type, since its id is not known in advance; the extra layer is
    // ruled out by its id.
    for (const ns::Value& candidate : added["layers"].array())
        if (candidate["type"] == ns::Value(std::string(T)) && candidate["id"].string() != extraID) layer = candidate;
    {
        // A new layer carries empty "paths" and "masks"; nothing of the deleted
        // module's LUTs, masks or mesh may reach it.
        const ns::Value fresh = QXNewTool(T);
        // Values are compared with those of a newly made tool, which would expose any non-default
        // value of the deleted module. The base module must still be marked removed: adding
        // creates a layer and does not bring the base back.
        v.fail(v.addedLayerFresh,
               layer.isDictionary() && layer["values"] == fresh["values"] && layer["paths"].count() == 0 &&
                   layer["masks"].count() == 0 && layer["spider"].count() == 0 && QXBaseToolRemoved(added, T),
               T, "add");
    }
    // The last two checks need the layer, so both are failed here instead of being passed over
    // silently.
    if (!layer.isDictionary()) {
        v.fail(v.narrowHeaderFits, false, T, "layer");
        v.fail(v.extraLayerRemoved, false, T, "layer");
        return;
    }
    const std::string layerID = layer["id"].string();
    // 8: the layer's header buttons fit a narrow card.
    I.refresh();
    I.layoutNow();
    const auto nested = I.stackViews().find(layerID);
    // A plain pointer into the map that the outer inspector owns. It is null when the layer has no
    // nested inspector, and the checks below then fail without using it.
    QXInspector* N = nested == I.stackViews().end() ? nullptr : nested->second.get();
    if (N) {
        // 280 is narrower than the outer inspector's 360, and the layout has to run at that width
        // before the button frames mean anything.
        N->setFrameSize({280, 500});
        N->layoutSubtreeIfNeeded();
        N->layoutNow();
    }
    const QXInspectorCard* first = N && !N->cards().empty() ? &N->cards().front() : nullptr;
    v.fail(v.narrowHeaderFits,
           first && withinCard(*first->view, first->repeatButton) && withinCard(*first->view, first->removeButton) &&
               withinCard(*first->view, first->maskButton) && withinCard(*first->view, first->reset),
           T, "header");
    // 7: deleting the layer takes its own values and masks with it and reconnects its
    // child to the base module.
    {
        // The layer first gets state of its own, a value at its maximum and a mask, so that its
        // deletion has something to take away.
        ns::Value copy = QXMutablePlist(added);
        const ns::Array layers = copy["layers"].array();
        // The guard on an empty list protects front() for a type that owns no parameters.
        for (std::size_t i = 0; i < layers.size(); ++i)
            if (layers[i]["id"].string() == layerID && !owned.empty())
                copy = ns::replacingValue(copy, {"layers", i, "values", owned.front()->key},
                                          ns::Value(owned.front()->max));
        QXSetToolMasks(copy, layerID, ns::Value(ns::Array{QXNewMask(0)}));
        // Attaches a child to the layer about to be deleted, giving the chain base, layer, child;
        // deleting the middle link must not take the child with it.
        const ns::Value child = QXInsertTool(copy, T, layerID);
        const std::string childID = child.isDictionary() ? child["id"].string() : std::string();
        bool pass = child.isDictionary() && QXWriteTools(&host, copy, zero);
        if (N) {
            // The document was written straight to the host, so the nested inspector has to read
            // it before its delete button is clicked.
            N->refresh();
            if (!N->cards().empty() && N->cards().front().removeButton)
                N->cards().front().removeButton->performClick();
        }
        settle();
        const ns::Value last = QXReadTools(&host, zero).document();
        // After the click N is only tested for null and not used again, because its layer is gone.
        // The anchor walk from the child must end at the base, such as "base:hsl", which remains a
        // valid anchor although that module is marked removed.
        pass = pass && N && QXToolWithID(last, layerID).isNil() && !QXToolWithID(last, childID).isNil() &&
               !QXToolWithID(last, extraID).isNil() &&
               QXToolRootAnchor(last, childID) == std::optional<std::string>("base:" + std::string(T));
        v.fail(v.extraLayerRemoved, pass, T, "layer delete");
    }
}

// Every base module deleted in turn; the ten verdicts, each over all types.
void baseModuleDeletion(Context& context) {
    DeletionVerdicts v;
    for (std::string_view type : QXToolTypes()) deleteBaseModule(type, v);
    ns::Array failures;
    for (const std::string& failure : v.failures) failures.push_back(ns::Value(failure));
    // The same list goes with all ten records, so an entry under one record may belong to another
    // verdict; its label tells which.
    const ns::Dictionary details{{"failures", ns::Value(failures)}};
    context.record("all-fourteen-base-modules-have-delete-buttons-while-collapsed", v.buttonsWhileCollapsed, details);
    context.record("deletion-resets-all-owned-values-and-keyframes-without-changing-neighbor", v.ownedValuesReset,
                   details);
    context.record("deletion-clears-only-owned-lut-or-spider-assets", v.ownedAssetsCleared, details);
    context.record("each-base-deletion-is-one-balanced-undo-group", v.oneUndoGroup, details);
    context.record("deleted-modules-persist-in-preset-archive-and-reopened-inspector", v.persisted, details);
    context.record("add-module-creates-initialized-independent-layer-without-inheriting-deleted-values",
                   v.addedLayerFresh, details);
    context.record("deleting-extra-layer-removes-its-state-and-keeps-child-and-neighbor", v.extraLayerRemoved,
                   details);
    context.record("narrow-header-keeps-mask-add-delete-and-reset-within-card", v.narrowHeaderFits, details);
    context.record("deleting-basic-adjustment-preserves-independent-skin-switch-and-animation", v.skinKeptByBase,
                   details);
    context.record("deleted-skin-module-hides-its-shared-basic-adjustment-shortcut", v.skinRowHidden, details);
}

}  // namespace

// The inspector checks run first, each on a host of its own. The render checks further down use
// neither host nor inspector: they pass uniforms and a tool document directly to the renderer, so
// stale values can be combined freely with a removal.
void QXDiagnosticsDeletedTools(Context& context) {
    const ns::Time zero = ns::Time::zero();
    baseModuleDeletion(context);
    {
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        // Set after the parameters are created, so the failure concerns the reset and not the
        // set-up.
        host.keyframeQueryFailure = true;
        auto* setting = host.api<fx::ParameterSettingAPI_v6>();
        auto* retrieval = host.api<fx::ParameterRetrievalAPI_v6>();
        // The 2 stands for the author's value. The reset must return false, fill in the error and
        // leave the 2 in place.
        setting->setFloatValue(2, QXFirstUniformParameterID, zero);
        qx::Error error;
        const bool reset = QXResetToolParameters(&host, QXBaseToolDescriptors("base"), zero, &error);
        const bool errorGiven = !error.domain.empty();
        double exposure = 0;
        const bool read = retrieval->getFloatValue(&exposure, QXFirstUniformParameterID, zero);
        {
            Comparisons compared;
            const bool held = compared.holds("!reset", !reset) &&
                              compared.holds("errorGiven", errorGiven) &&
                              compared.holds("read", read) &&
                              compared.same("exposure == 2", exposure, 2);
            context.record("keyframe-query-failure-leaves-author-parameters-unchanged", held, compared.details());
        }
    }
    const ns::Value initial = QXInitialToolDocument();
    // "hsl" is a known name, so the repetition is the only reason to reject this list.
    context.record("removed-base-document-rejects-duplicates",
                   !QXValidToolDocument(ns::replacingValue(
                       initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("hsl"), ns::Value("hsl")}))));
    context.record("removed-base-document-rejects-unknown-modules",
                   !QXValidToolDocument(
                       ns::replacingValue(initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("unknown")}))));

    QXDiagnosticFrames& frames = diagnosticFrames(context);
    // The pattern is uploaded before the first render; the alpha check at the end compares with it
    // again.
    frames.uploadPattern();
    Run& run = context.run();
    const ns::Value none(ns::Dictionary{});

    // The common reference of the checks below: an hsl layer without values and a document with
    // nothing removed.
    const HalfReadback neutral =
        frames.fullRender(run, "delete-neutral-render-reference", QXToolUniforms(layerWith("hsl")), initial);
    {
        // The hsl values are kept in both renders, so the two may differ only through the removal
        // of "base".
        QXUniforms skin = QXToolUniforms(layerWith("hsl", {{"hsl0_0", ns::Value(70)}, {"hsl1_0", ns::Value(55)}}));
        setSection(skin, "skin", true);
        setUniform(skin, "skinStrength", 90);
        const HalfReadback before = frames.fullRender(run, "delete-basic-skin-reference", skin, initial);
        const HalfReadback after = frames.fullRender(run, "delete-basic-keeps-skin-render", skin, withRemoved({"base"}));
        context.record("deleting-basic-adjustment-preserves-separate-skin-rendering", unchanged(before, after));
    }
    {
        const QXUniforms active = QXToolUniforms(layerWith("hsl", {{"hsl0_0", ns::Value(75)}, {"hsl1_1", ns::Value(60)}}));
        const HalfReadback live = frames.fullRender(run, "delete-active-hsl-reference", active, initial);
        const HalfReadback stale = frames.fullRender(run, "delete-stale-hsl-render", active, withRemoved({"hsl"}));
        {
            Comparisons compared;
            // First shows that these values really change the picture. Without that, the second
            // comparison could pass with values that have no effect at all.
            const bool held = compared.ordered("difference(live, neutral).changedComponents >= 21",
                                               difference(live, neutral).changedComponents, ">=", 21) &&
                              compared.holds("unchanged(stale, neutral)", unchanged(stale, neutral));
            context.record("deleted-base-is-neutral-even-with-stale-nonzero-host-values", held, compared.details());
        }
    }
    {
        // The stale path is handed to the render together with the removal, and the result must
        // still equal the neutral reference.
        const ns::Value paths(ns::Dictionary{{"look0", ns::Value("/missing/deleted-look.cube")}});
        const HalfReadback look =
            frames.fullRender(run, "deleted-look-does-not-load-stale-file", QXToolUniforms(layerWith("look")),
                              withRemoved({"look"}), paths);
        context.record("deleted-lut-does-not-load-or-inherit-stale-file-reference", unchanged(look, neutral));
    }
    {
        QXUniforms film = QXToolUniforms(layerWith("film"));
        setUniform(film, "filmGrain", 1);
        setUniform(film, "filmGrainAmount", 0.8f);
        // The uniforms were built for a film layer, so the hsl section is switched on by hand;
        // film and hsl then both hold active values for the removal to silence.
        setSection(film, "hsl", true);
        setUniform(film, "hsl0_0", 80);
        ns::Value everything = QXMutablePlist(QXInitialToolDocument());
        for (std::string_view type : QXToolTypes()) QXSetBaseToolRemoved(everything, type, true);
        const ns::Value stalePaths(ns::Dictionary{{"input", ns::Value("/missing/input.cube")},
                                                  {"look0", ns::Value("/missing/look.cube")}});
        const HalfReadback removed =
            frames.fullRender(run, "all-deleted-base-modules-render", film, everything, stalePaths);
        context.record("all-modules-can-be-removed-without-hidden-render-adjustments", unchanged(removed, neutral));

        const std::string path = ns::appendPathComponent(context.runtimePath(), "deleted-film-export.cube");
        qx::Error error;
        // A LUT maps a colour to a colour and cannot hold grain that varies with position. The
        // film settings still ask for grain, so the export can succeed only if the removal is
        // taken into account.
        const bool exported =
            frames.renderer->exportLUT(path, film, none, ns::Value::data(ns::Bytes()), everything, &error);
        context.record("deleted-spatial-film-does-not-block-lut-export", exported,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        QXUniforms mixer = QXToolUniforms(layerWith("mixer"));
        // Switched on explicitly, so the matrix itself is tested and not merely a disabled
        // section.
        setSection(mixer, "mixer", true);
        const HalfReadback mixed =
            frames.fullRender(run, "film-neutral-production-render", mixer, QXToolDocument().document());
        // Neutral means either that the mixer has no effect, or that each output channel takes
        // exactly 1 of its own input and 0 of the other two.
        const bool mixerIdentity =
            !(mixer.mixerSectionEnabled > 0.5f && mixer.mixerMix > 0) ||
            (mixer.mixerRed.x == 1 && mixer.mixerRed.y == 0 && mixer.mixerRed.z == 0 && mixer.mixerGreen.x == 0 &&
             mixer.mixerGreen.y == 1 && mixer.mixerGreen.z == 0 && mixer.mixerBlue.x == 0 &&
             mixer.mixerBlue.y == 0 && mixer.mixerBlue.z == 1);
        {
            Comparisons compared;
            const bool held = compared.holds("mixerIdentity", mixerIdentity) &&
                              compared.holds("filmNeutral(frames.defaults)", filmNeutral(frames.defaults)) &&
                              compared.same("QXToolTypes().size() == 15", QXToolTypes().size(), 15) &&
                              compared.holds("QXToolIsNeutral(QXNewTool('lens'))",
                                             QXToolIsNeutral(QXNewTool("lens"))) &&
                              compared.holds("QXToolIsNeutral(QXNewTool('film'))",
                                             QXToolIsNeutral(QXNewTool("film"))) &&
                              compared.holds("QXToolIsNeutral(QXNewTool('mixer'))",
                                             QXToolIsNeutral(QXNewTool("mixer")));
            context.record("new-tools-default-to-neutral", held, compared.details());
        }
        context.record("new-neutral-tools-preserve-existing-alpha", sameAlpha(mixed, frames.pattern));
    }
}

}  // namespace qx::diagnostics
