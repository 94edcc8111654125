// SPDX-License-Identifier: Apache-2.0
// Self-test checks of shared masks in the tool document: one author object in the
// shared list, bound by reference to several nodes; edits and tracking of that one
// object reach every bound node; archives and snapshots keep it unique; the
// validator refuses malformed references; unlinking, deleting, sharing a legacy
// mask and removing a base tool keep the document consistent; the per-node and
// library limits are independent; a shared mask's keys count once; and on the GPU
// a rectangle shared by the HSL tool and the spider warp gives the pixels of two
// independent copies, initially, after an edit and along a tracked trajectory. The
// workspace's mask editors (before the GPU checks) and the stored preset (last) run
// within the family.
#include <cmath>
#include <string>

#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSUUID.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// The tolerance is absolute and strict, and a NaN on either side gives false. Exact equality would
// fail for the centres checked here: they are set from float literals such as 0.31f, which lies
// about 1e-8 away from the double 0.31.
bool sharedMasksNear(double a, double b) { return std::fabs(a - b) < 1e-6; }

// Counts the author objects in the shared list, not the references to them, so a mask bound to two
// tools still counts as 1. The checks use this to show that binding made no second copy.
std::size_t sharedCount(const ns::Value& document) { return QXSharedMasks(document).count(); }

// Swaps the whole HSL mask list and returns the resulting document. It goes around
// QXSetSharedMaskAssigned on purpose of the validator checks: lists that the assignment call would
// not be asked to build can be handed straight to QXValidToolDocument.
ns::Value withHSLMasks(const ns::Value& document, ns::Array masks) {
    return ns::replacingValue(document, {"baseMasks", "hsl"}, ns::Value(std::move(masks)));
}

// A bound tool stores just this one-key dictionary in its mask list; the geometry and keys stay in
// the shared list under the same id.
ns::Value reference(const std::string& id) { return ns::Value(ns::Dictionary{{"sharedID", ns::Value(id)}}); }

// The checks whose shared rectangle must confine its tools: they wait for the base
// pass to blend through its masks (today a base tool's masks leave it unconfined,
// so moving the rectangle changes no pixel); until then they stay out of the run.
constexpr bool kConfinementInRun = true;

// The default mesh with its 24 inner nodes moved by (-0.045, 0.035).
ns::Value movedMesh() {
    const SpiderMesh neutral = neutralMesh(6, 6);
    SpiderSelection inner;
    // Nodes are numbered in runs of neutral.rings, so the remainder is the position within a run.
    // The test leaves out the last node of each run, for example index rings - 1 and then 2 *
    // rings - 1, and these keep their neutral position.
    for (int i = 0; i < neutral.hues * neutral.rings; ++i)
        if (i % neutral.rings != neutral.rings - 1) inner.set(std::size_t(i));
    return ns::Value::data(meshData(moveMesh(neutral, inner, -0.045, 0.035)));
}

// A shared render against its independent reference: both finite, within 1e-4.
struct SharedAgreement {
    // Result of difference(copies, shared). It is kept whole because the checks also report its
    // maxAbsoluteError in their details; agrees() needs a nonfinite count of zero as well as the
    // error bound.
    Difference reference;
    bool agrees() const { return reference.nonfiniteComponents == 0 && reference.maxAbsoluteError < 1e-4; }
};

// The GPU checks on Z: one rectangle G bound to the HSL tool and the spider warp.
void recordSharedRenders(Context& context) {
    QXDiagnosticFrames& frames = diagnosticFrames(context);
    // The pattern goes up before the first render, and frames.pattern later serves as the alpha
    // reference for the results.
    frames.uploadPattern();
    const ns::Time zero = ns::Time::zero();
    const ns::Value mesh = movedMesh();
    // One binding serves all the renders below, so two results can differ only through the
    // document, the time or the uniforms passed to renderSnapshot.
    const SnapshotBinding bound{*frames.renderer, *frames.gpu->source, *frames.gpu->destination, mesh, context.run(),
                                *frames.gpu->device};

    ns::Value z = emptyToolDocument();
    const ns::Value author = QXAddSharedMask(z, QXMaskKindRectangle);
    const std::string id = author["id"].string();
    // The feather is set to 0 before any tool is bound. The changed mask has to be written back
    // into z by id, since withMaskParameters returns a mask, not a document; later steps fetch the
    // mask from z again instead of using author.
    z = withSharedMask(z, id, withMaskParameters(author, maskParametersAtZero(author, [](QXMaskParameters& p) {
                                                     p.feather = 0;
                                                 })));
    // Both assignments are made before either result is tested, and the comparisons then name the
    // one that failed. Every render below depends on these two bindings.
    const bool toHSL = QXSetSharedMaskAssigned(z, id, "base:hsl", true);
    const bool toSpider = QXSetSharedMaskAssigned(z, id, "base:spider", true);
    {
        Comparisons compared;
        const bool held = compared.holds("toHSL", toHSL) &&
                          compared.holds("toSpider", toSpider) &&
                          compared.holds("QXValidToolDocument(z)", QXValidToolDocument(z));
        context.need("gpu-shared-hsl-spider-use-one-rectangle-author", held, compared.details());
    }

    // Both sections must really alter pixels, otherwise a shared and an independent render would
    // agree simply because neither did anything. The controls with one section switched off check
    // this precondition.
    QXUniforms u = frames.defaults;
    u.hslSectionEnabled = 1;
    u.hslHueA = u.hslHueB = QXFloat4{24, 24, 24, 24};
    u.hslSatA = u.hslSatB = QXFloat4{25, 25, 25, 25};
    u.skinProtection.x = 0;
    u.spiderSectionEnabled = 1;
    u.spiderMix = 1;
    // Captures z by reference and looks the mask up at the time of the call, so the two
    // independent copies are built from whatever geometry and keys z holds then. Call it after z
    // has been updated for the step under test; an earlier call would give a reference for the old
    // mask.
    const auto independent = [&](const ns::Time& time, const char* name) {
        return renderSnapshot(bound, makeIndependentMaskDocument(QXSharedMaskWithID(z, id)), time, u, name);
    };

    // Kept beyond the first comparison: it is also the baseline for the two single-section
    // controls and for counting the pixels that the edit changes.
    const HalfReadback initial = renderSnapshot(bound, z, zero, u, "gpu-shared-hsl-spider-initial-render");
    {
        const HalfReadback copies = independent(zero, "gpu-independent-hsl-spider-initial-reference");
        const SharedAgreement same{difference(copies, initial)};
        // Alpha is compared with the pattern for both renders. Comparing them only with each other
        // would miss an alpha change that both have in common.
        context.record("gpu-shared-hsl-spider-equals-two-independent-masks-per-pixel",
                       same.agrees() && sameAlpha(initial, frames.pattern) && sameAlpha(copies, frames.pattern),
                       measure(same.reference));
    }
    {
        // Only the uniforms switch a section off; z keeps both bindings, so the mask setup is the
        // same as in the initial render.
        QXUniforms hslOnly = u;
        hslOnly.spiderSectionEnabled = 0;
        QXUniforms spiderOnly = u;
        spiderOnly.hslSectionEnabled = 0;
        const HalfReadback hsl = renderSnapshot(bound, z, zero, hslOnly, "gpu-shared-hsl-only-control");
        const HalfReadback spider = renderSnapshot(bound, z, zero, spiderOnly, "gpu-shared-spider-only-control");
        {
            Comparisons compared;
            // Each control is compared with the render that has both sections on, so the missing
            // section is the one being measured: the HSL-only difference shows what the spider
            // warp contributes, and the spider-only difference shows what HSL contributes.
            const bool held = compared.ordered("difference(hsl, initial).changedComponents >= 11",
                                               difference(hsl, initial).changedComponents, ">=", 11) &&
                              compared.ordered("difference(spider, initial).changedComponents >= 11",
                                               difference(spider, initial).changedComponents, ">=", 11);
            context.record("gpu-shared-region-both-hsl-and-spider-affect-real-pixels", held, compared.details());
        }
    }

    // Starts from the mask's present parameters and changes just the centre, so the zero feather
    // set earlier carries over.
    const QXMaskParameters moved =
        maskParametersAtZero(QXSharedMaskWithID(z, id), [](QXMaskParameters& p) { p.centerX = 0.72f; });
    // Only the shared entry is written. Neither tool is bound again, so both can pick up the new
    // centre only through their references.
    z = withSharedMask(z, id, withMaskParameters(QXSharedMaskWithID(z, id), moved));
    const HalfReadback edited = renderSnapshot(bound, z, zero, u, "gpu-shared-edited-rectangle-render");
    {
        // The reference is rebuilt from z after the edit and therefore has its rectangle at 0.72
        // too.
        const HalfReadback copies = independent(zero, "gpu-independent-edited-rectangle-reference");
        const SharedAgreement same{difference(copies, edited)};
        // Agreement with the reference is not enough, because it would also hold if both renders
        // ignored the new centre. The count against the initial render shows that the move reached
        // the pixels.
        const std::uint64_t changed = difference(initial, edited).changedComponents;
        // The flag gates only the recording. The edit and its render stay outside because the
        // tracking step below starts from moved and compares against edited.
        if (kConfinementInRun)
            context.record("gpu-editing-unique-shared-geometry-updates-both-operations",
                           same.agrees() && changed >= 21 && sameAlpha(edited, frames.pattern),
                           {{"maximumReferenceError", ns::Value(same.reference.maxAbsoluteError)},
                            {"changedComponents", ns::Value(static_cast<unsigned long long>(changed))},
                            {"uniqueAuthorObjects", ns::Value(static_cast<unsigned long long>(sharedCount(z)))}});
    }
    {
        // The trajectory runs from centre 0.72 at time zero to 0.28 at 2/24 s, so halfway between
        // the keys the centre is (0.72 + 0.28) / 2 = 0.50.
        QXMaskParameters later = moved;
        later.centerX = 0.28f;
        ns::Value mask = QXSharedMaskWithID(z, id);
        // The keys are merged into a local mask value; z does not have them until withSharedMask
        // stores that mask on the next step. The result is kept so that a refused merge fails the
        // check.
        const bool merged = QXMergeTracking(
            mask,
            ns::Value(ns::Array{QXMaskKey(zero, moved, true, 1.0f), QXMaskKey(ns::Time::make(2, 24), later, false, 0.92f)}),
            ns::Time::invalid());
        z = withSharedMask(z, id, mask);
        // Lies between the two keys, so the render needs an interpolated centre and cannot pass by
        // using either key as it stands.
        const ns::Time middle = ns::Time::make(1, 24);
        const HalfReadback tracked = renderSnapshot(bound, z, middle, u, "gpu-shared-tracking-middle-render");
        const HalfReadback copies = independent(middle, "gpu-independent-tracking-middle-reference");
        const SharedAgreement same{difference(copies, tracked)};
        // The edited render has the rectangle fixed at 0.72. If the keys were ignored the tracked
        // render would match it and the count would be zero, so this separates a followed
        // trajectory from a static mask.
        const std::uint64_t changed = difference(edited, tracked).changedComponents;
        // Reads the mask through the HSL binding. The check wants two keys on it and the very same
        // object through the spider binding, so the trajectory exists once and not as equal
        // copies.
        const ns::Value onHSL = firstMask(z, "base:hsl");
        if (kConfinementInRun)
            context.record("gpu-one-shared-trajectory-drives-hsl-and-spider-per-frame",
                           merged && same.agrees() && changed >= 21 && sameAlpha(tracked, frames.pattern) &&
                               sharedCount(z) == 1 && onHSL["keys"].count() == 2 &&
                               ns::sameObject(onHSL, firstMask(z, "base:spider")),
                           {{"maximumReferenceError", ns::Value(same.reference.maxAbsoluteError)},
                            {"changedComponents", ns::Value(static_cast<unsigned long long>(changed))},
                            {"evaluatedCenterX", ns::Value(QXMaskAtTime(QXSharedMaskWithID(z, id), middle).centerX)}});
    }
}

}  // namespace

// The blocks up to the deletion share one document and depend on their order: binding, then the
// edit, then the tracking keys, which the archive, snapshot and validator checks reuse, then
// unlinking and deleting. A check inserted between them must leave the document as the next block
// expects it. The later blocks each build a document of their own.
void QXDiagnosticsSharedMasks(Context& context) {
    const ns::Time zero = ns::Time::zero();

    // S: one shared rectangle M authored before any node uses it.
    ns::Value document = emptyToolDocument();
    const ns::Value author = QXAddSharedMask(document, QXMaskKindRectangle);
    const std::string id = author["id"].string();
    {
        Comparisons compared;
        // Identity is tested, not just equality: the value returned by QXAddSharedMask has to be
        // the object in the shared list. The HSL tool must still have no masks, since adding to
        // the library binds nothing.
        const bool held = compared.holds("author.isDictionary()", author.isDictionary()) &&
                          compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document)) &&
                          compared.same("sharedCount(document) == 1", sharedCount(document), 1) &&
                          compared.holds("ns::sameObject(firstMask(document, 'shared'), author)",
                                         ns::sameObject(firstMask(document, "shared"), author)) &&
                          compared.same("QXMasksForTool(document, 'base:hsl').count() == 0",
                                        QXMasksForTool(document, "base:hsl").count(), 0);
        context.need("shared-mask-can-be-authored-before-any-module-assignment", held, compared.details());
    }

    // Gives the test a second kind of target: an inserted tool addressed by its generated id, next
    // to a base tool addressed by a fixed name such as "base:hsl".
    const ns::Value layer = QXInsertTool(document, "curve", "base:curve");
    const std::string layerID = layer["id"].string();
    {
        const bool toHSL = QXSetSharedMaskAssigned(document, id, "base:hsl", true);
        const bool toLayer = QXSetSharedMaskAssigned(document, id, layerID, true);
        {
            Comparisons compared;
            // Looks at the bindings from both sides: firstMask follows each reference to the same
            // author object, while the raw HSL entry must hold only the id. Schema 3 matters
            // further down, where the same document marked as schema 2 has to be refused.
            const bool held = compared.holds("toHSL", toHSL) &&
                              compared.holds("toLayer", toLayer) &&
                              compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document)) &&
                              compared.same("sharedCount(document) == 1", sharedCount(document), 1) &&
                              compared.holds("ns::sameObject(firstMask(document, 'base:hsl'), firstMask(document, layerID))",
                                             ns::sameObject(firstMask(document, "base:hsl"), firstMask(document, layerID))) &&
                              compared.same("QXToolIDsForSharedMask(document, id).size() == 2",
                                            QXToolIDsForSharedMask(document, id).size(), 2) &&
                              compared.same("document['baseMasks']['hsl'][0]['sharedID'] == ns::Value(id)",
                                            document["baseMasks"]["hsl"][0]["sharedID"], ns::Value(id)) &&
                              compared.same("document['schema'] == ns::Value(3)", document["schema"], ns::Value(3));
            context.record("shared-mask-two-module-bindings-retain-one-author-object", held, compared.details());
        }
    }

    const QXMaskParameters edited =
        maskParametersAtZero(QXSharedMaskWithID(document, id), [](QXMaskParameters& p) { p.centerX = 0.31f; });
    // The edit goes through the shared id alone. The check then reads the centre through the
    // layer's binding, which was not touched here.
    document = withSharedMask(document, id, withMaskParameters(QXSharedMaskWithID(document, id), edited));
    {
        Comparisons compared;
        const bool held = compared.holds("near(QXMaskAtTime(firstMask(document, layerID), zero).centerX, 0.31)",
                                         sharedMasksNear(QXMaskAtTime(firstMask(document, layerID), zero).centerX, 0.31)) &&
                          compared.same("sharedCount(document) == 1", sharedCount(document), 1);
        context.record("editing-one-shared-mask-updates-all-linked-modules", held, compared.details());
    }

    {
        // The second key keeps all of the edited parameters except the centre. From 0.31 at time
        // zero to 0.71 at 2/24 s, the value at 1/24 s is 0.31 + 0.5 * 0.40 = 0.51, which the check
        // below and the snapshot check both expect.
        QXMaskParameters later = edited;
        later.centerX = 0.71f;
        ns::Value mask = QXSharedMaskWithID(document, id);
        const bool merged = QXMergeTracking(
            mask,
            ns::Value(ns::Array{QXMaskKey(zero, edited, true, 1.0f), QXMaskKey(ns::Time::make(2, 24), later, false, 0.9f)}),
            ns::Time::invalid());
        // Stores the keyed mask once; both bindings must then see it, so the centre is read
        // through the layer and the key count through HSL.
        document = withSharedMask(document, id, mask);
        {
            Comparisons compared;
            const bool held = compared.holds("merged", merged) &&
                              compared.holds("near(QXMaskAtTime(firstMask(document, layerID), ns::Time::make(1, 24)).centerX, 0.51)",
                                             sharedMasksNear(QXMaskAtTime(firstMask(document, layerID), ns::Time::make(1, 24)).centerX, 0.51)) &&
                              compared.same("firstMask(document, 'base:hsl')['keys'].count() == 2",
                                            firstMask(document, "base:hsl")["keys"].count(), 2);
            context.record("shared-tracking-is-single-timeline-for-every-module", held, compared.details());
        }
    }
    {
        QXToolDocument object;
        object.setDocument(document);
        const std::optional<QXToolDocument> restored = archivedAndRestored(object);
        {
            Comparisons compared;
            // This test has to stay first. The && chain stops when nothing was restored, and the
            // following operands dereference the optional.
            const bool held = compared.holds("restored", restored) &&
                              compared.same("*restored == object", *restored, object) &&
                              compared.same("sharedCount(restored->document()) == 1",
                                            sharedCount(restored->document()), 1) &&
                              compared.same("QXToolIDsForSharedMask(restored->document(), id).size() == 2",
                                            QXToolIDsForSharedMask(restored->document(), id).size(), 2);
            context.record("shared-mask-archive-roundtrip-keeps-unique-object-and-links", held, compared.details());
        }
    }
    {
        const ns::Time frame = ns::Time::make(1, 24);
        const ns::Value snapshot = QXToolRenderSnapshot(document, frame);
        // A second snapshot from the same document and time has to equal the first, ids included.
        // The private ids given to the frozen masks must therefore be repeatable, not newly random
        // on each call.
        const ns::Value again = QXToolRenderSnapshot(document, frame);
        const ns::Value hsl = firstMask(snapshot, "base:hsl");
        const ns::Value onLayer = firstMask(snapshot, layerID);
        {
            Comparisons compared;
            // In the snapshot each binding has a mask of its own with a distinct id, and
            // sourceSharedID leads back to the author object. With no keys left, evaluating at
            // time zero must give 0.51, the value at 1/24 s, and not the 0.31 of the first key.
            // The last comparison makes sure that taking the snapshot left the source's two keys
            // in place.
            const bool held = compared.holds("QXValidToolDocument(snapshot)", QXValidToolDocument(snapshot)) &&
                              compared.same("snapshot == again", snapshot, again) &&
                              compared.holds("hsl.isDictionary()", hsl.isDictionary()) &&
                              compared.holds("onLayer.isDictionary()", onLayer.isDictionary()) &&
                              compared.differ("hsl['id'] != onLayer['id']", hsl["id"], onLayer["id"]) &&
                              compared.same("hsl['sourceSharedID'] == ns::Value(id)",
                                            hsl["sourceSharedID"], ns::Value(id)) &&
                              compared.same("onLayer['sourceSharedID'] == ns::Value(id)",
                                            onLayer["sourceSharedID"], ns::Value(id)) &&
                              compared.same("hsl['keys'].count() == 0", hsl["keys"].count(), 0) &&
                              compared.same("onLayer['keys'].count() == 0", onLayer["keys"].count(), 0) &&
                              compared.holds("near(QXMaskAtTime(hsl, zero).centerX, 0.51)",
                                             sharedMasksNear(QXMaskAtTime(hsl, zero).centerX, 0.51)) &&
                              compared.same("QXSharedMaskWithID(document, id)['keys'].count() == 2",
                                            QXSharedMaskWithID(document, id)["keys"].count(), 2);
            context.record("shared-render-snapshot-freezes-all-bindings-with-stable-private-identities", held,
                           compared.details());
        }
    }

    // Each of these four checks derives a malformed variant from the valid document and does not
    // assign it back, so the blocks below continue with the intact one. Here the same id appears
    // twice in a single tool's list.
    context.record("shared-mask-rejects-duplicate-binding-in-one-module",
                   !QXValidToolDocument(withHSLMasks(document, {reference(id), reference(id)})));
    // A fresh random id matches no entry in the shared list, so the reference has nothing to
    // resolve to.
    context.record("shared-mask-rejects-dangling-reference",
                   !QXValidToolDocument(withHSLMasks(document, {reference(ns::UUID::random().uuidString())})));
    // Puts a full copy of the mask, id included, where a reference belongs. The same identity
    // would then exist both in the shared list and inside the tool.
    context.record("shared-mask-rejects-copied-author-object-with-same-identity",
                   !QXValidToolDocument(withHSLMasks(document, {QXMutablePlist(QXSharedMaskWithID(document, id))})));
    // Changes nothing but the schema number, so the references themselves are what makes the
    // document invalid.
    context.record("legacy-document-cannot-silently-contain-shared-references",
                   !QXValidToolDocument(ns::replacingValue(document, {"schema"}, ns::Value(2))));

    {
        // Passing false drops the HSL reference only. The layer stays bound, and the deletion
        // below relies on that to have a reference to clean up.
        const bool unbound = QXSetSharedMaskAssigned(document, id, "base:hsl", false);
        {
            Comparisons compared;
            const bool held = compared.holds("unbound", unbound) &&
                              compared.same("QXMasksForTool(document, 'base:hsl').count() == 0",
                                            QXMasksForTool(document, "base:hsl").count(), 0) &&
                              compared.same("QXMasksForTool(document, layerID).count() == 1",
                                            QXMasksForTool(document, layerID).count(), 1) &&
                              compared.same("sharedCount(document) == 1", sharedCount(document), 1) &&
                              compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document));
            context.record("unlinking-one-module-keeps-shared-mask-and-other-module", held, compared.details());
        }
    }
    {
        const bool removed = QXRemoveSharedMask(document, id);
        {
            Comparisons compared;
            // Removing the author object must also clear the layer's reference, because a dangling
            // one makes the document invalid, as checked above. The layer itself has to survive
            // with an empty mask list.
            const bool held = compared.holds("removed", removed) &&
                              compared.same("sharedCount(document) == 0", sharedCount(document), 0) &&
                              compared.same("QXMasksForTool(document, layerID).count() == 0",
                                            QXMasksForTool(document, layerID).count(), 0) &&
                              compared.holds("QXToolWithID(document, layerID).isDictionary()",
                                             QXToolWithID(document, layerID).isDictionary()) &&
                              compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document));
            context.record("deleting-shared-mask-removes-all-references-without-deleting-modules", held,
                           compared.details());
        }
    }

    {
        const ns::Value legacy = QXNewMask(QXMaskKindEllipse);
        const std::string legacyID = legacy["id"].string();
        // The mask is embedded whole in the curve tool's own list, with no entry in the shared
        // list: the form that sharing has to convert.
        ns::Value curve =
            ns::replacingValue(emptyToolDocument(), {"baseMasks", "curve"}, ns::Value(ns::Array{legacy}));
        const ns::Value shared = QXShareToolMask(curve, "base:curve", legacyID);
        {
            Comparisons compared;
            // The returned mask must equal the original, id included, and be the object that the
            // curve tool now resolves to. A count of 1 shows that it has moved into the shared
            // list.
            const bool held = compared.holds("shared.isDictionary()", shared.isDictionary()) &&
                              compared.same("shared == legacy", shared, legacy) &&
                              compared.same("sharedCount(curve) == 1", sharedCount(curve), 1) &&
                              compared.holds("ns::sameObject(firstMask(curve, 'base:curve'), shared)",
                                             ns::sameObject(firstMask(curve, "base:curve"), shared)) &&
                              compared.holds("QXValidToolDocument(curve)", QXValidToolDocument(curve));
            context.record("sharing-legacy-mask-moves-one-object-without-changing-geometry-or-identity", held,
                           compared.details());
        }

        // Continues with the mask shared just above, whose only user is the curve tool. After the
        // removal it has no users left and must still be in the library.
        const bool removed = QXSetBaseToolRemoved(curve, "curve", true);
        {
            Comparisons compared;
            const bool held = compared.holds("removed", removed) &&
                              compared.holds("QXValidToolDocument(curve)", QXValidToolDocument(curve)) &&
                              compared.same("sharedCount(curve) == 1", sharedCount(curve), 1) &&
                              compared.holds("QXToolIDsForSharedMask(curve, legacyID).empty()",
                                             QXToolIDsForSharedMask(curve, legacyID).empty());
            context.record("removing-base-module-detaches-reference-and-preserves-shared-object", held,
                           compared.details());
        }
    }

    {
        ns::Value library = emptyToolDocument();
        std::vector<std::string> ids;
        for (int i = 0; i < 64; ++i) ids.push_back(QXAddSharedMask(library, QXMaskKindEllipse)["id"].string());
        bool bound = ids.size() == 64;
        // Fills the HSL tool to its limit with the first 16 masks and stops at the first refusal.
        // The other 48 masks stay unbound, so the library is full while only one tool has reached
        // its own limit.
        for (std::size_t i = 0; i < 16 && bound; ++i) bound = QXSetSharedMaskAssigned(library, ids[i], "base:hsl", true);
        const bool sixtyFifthRefused = QXAddSharedMask(library, QXMaskKindEllipse).isNil();
        // ids[16] is the seventeenth mask and has not been bound to HSL, so a refusal here comes
        // from the limit and not from the rule against duplicate references. The two refused calls
        // must also leave the counts at 64 and 16.
        const bool seventeenthRefused = !QXSetSharedMaskAssigned(library, ids[16], "base:hsl", true);
        {
            Comparisons compared;
            const bool held = compared.holds("bound", bound) &&
                              compared.same("sharedCount(library) == 64", sharedCount(library), 64) &&
                              compared.same("QXMasksForTool(library, 'base:hsl').count() == 16",
                                            QXMasksForTool(library, "base:hsl").count(), 16) &&
                              compared.holds("sixtyFifthRefused", sixtyFifthRefused) &&
                              compared.holds("seventeenthRefused", seventeenthRefused) &&
                              compared.holds("QXValidToolDocument(library)", QXValidToolDocument(library));
            context.record("shared-library-and-per-module-reference-limits-remain-independent", held,
                           compared.details());
        }
    }

    {
        ns::Value budget = emptyToolDocument();
        ns::Value rectangle = QXAddSharedMask(budget, QXMaskKindRectangle);
        const std::string rectangleID = rectangle["id"].string();
        // Evaluated while the rectangle has no keys yet; all 7000 keys reuse these parameters,
        // since only their number matters here.
        const QXMaskParameters parameters = QXMaskAtTime(rectangle, zero);
        ns::Array keys;
        keys.reserve(7000);
        // Key i sits at i/24 s, so the times are distinct and rising, from 0 up to 6999/24 s.
        for (int i = 0; i < 7000; ++i) keys.push_back(QXMaskKey(ns::Time::make(i, 24), parameters, false, 0.9f));
        // Writes the key list straight into the mask instead of merging it, then stores the mask
        // before any tool is bound.
        budget = withSharedMask(budget, rectangleID, ns::replacingValue(rectangle, {"keys"}, ns::Value(std::move(keys))));
        bool bound = true;
        const auto types = QXToolTypes();
        for (std::size_t i = 0; i < 10 && i < types.size(); ++i)
            bound = QXSetSharedMaskAssigned(budget, rectangleID, "base:" + std::string(types[i]), true) && bound;
        {
            Comparisons compared;
            // With ten bindings, counting keys per reference would give 10 * 7000 = 70000, while
            // counting the author object once gives 7000. The snapshot at 50/24 s and the resolved
            // document, both derived from this one, must pass the validator as well.
            const bool held = compared.holds("bound", bound) &&
                              compared.holds("QXValidToolDocument(budget)", QXValidToolDocument(budget)) &&
                              compared.holds("QXValidToolDocument(QXToolRenderSnapshot(budget, ns::Time::make(50, 24)))",
                                             QXValidToolDocument(QXToolRenderSnapshot(budget, ns::Time::make(50, 24)))) &&
                              compared.holds("QXValidToolDocument(QXResolvedToolDocument(budget))",
                                             QXValidToolDocument(QXResolvedToolDocument(budget)));
            context.record("shared-key-budget-counts-author-object-once-regardless-of-bindings", held,
                           compared.details());
        }
    }

    QXDiagnosticsWorkspaceMaskEditors(context);
    recordSharedRenders(context);
    QXDiagnosticsSharedMaskPreset(context);
}

}  // namespace qx::diagnostics
