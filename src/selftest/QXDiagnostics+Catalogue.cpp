// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the contract between the parameter catalogue, the uniform
// record, the host's parameter store and the model that reads it back, run against
// the in-memory fake host; and of the asset state through secure archiving and the
// host round trip.
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// Copies the bytes out with memcpy, so the record is never read through a float pointer of the
// wrong type. Nothing here checks the range: offset must lie between 0 and sizeof(QXUniforms) - 4,
// so callers skip descriptors without a slot first.
float laneAt(const QXUniforms& record, std::int32_t offset) {
    float value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
    return value;
}

// Walks the catalogue once and stops at the first violation. The three sets carry what earlier
// descriptors used, so a clash shows up when the later of the two descriptors is reached.
bool uniqueIdentifiersOffsetsAndKeys(std::span<const QXDescriptor> descriptors) {
    std::set<std::uint32_t> pids;
    std::set<std::int32_t> offsets;
    std::set<std::string> keys;
    for (const QXDescriptor& d : descriptors) {
        bool slotOK = false;
        // Offset -1 stands for "no place in the record" and is accepted for a single id and key
        // pair. It never enters the offsets set.
        if (d.offset == -1) {
            slotOK = d.pid == QXCopyAutoGradeParameterID && d.key == "copyAutoGrade";
        } else {
            // Ids are tied to the layout: a descriptor at offset 12 must have the first uniform id
            // plus 3. The upper bound leaves room for a whole 4-byte float, and the range and
            // alignment tests run before the insert, so a malformed offset is never recorded as
            // used.
            slotOK = d.offset >= 0 && d.offset <= static_cast<std::int32_t>(sizeof(QXUniforms)) - 4 &&
                     d.offset % 4 == 0 && offsets.insert(d.offset).second &&
                     d.pid == QXFirstUniformParameterID + static_cast<std::uint32_t>(d.offset) / 4;
        }
        // insert().second is false for a value already in the set, so each test both records the
        // id or key and detects its duplicate.
        if (!slotOK || !pids.insert(d.pid).second || !keys.insert(d.key).second) return false;
    }
    return true;
}

// Compares the catalogue's defaults with the record lane by lane. The descriptor holds a double,
// so it is narrowed to float first: 0.1 as a double differs from 0.1f and would fail without the
// cast.
bool defaultsMatchTheRecord(std::span<const QXDescriptor> descriptors, const QXUniforms& defaults) {
    for (const QXDescriptor& d : descriptors) {
        if (!d.hasSlot()) continue;
        const float lane = laneAt(defaults, d.offset);
        // A NaN lane would already fail the inequality, but an infinite lane would equal an
        // infinite default, hence the separate finiteness test.
        if (!std::isfinite(lane) || lane != static_cast<float>(d.defaultValue)) return false;
    }
    // The matrix rows are checked only for finite x, y and z; their values are not compared with
    // anything here.
    for (const QXFloat4& row : {defaults.primariesM0, defaults.primariesM1, defaults.primariesM2}) {
        if (!std::isfinite(row.x) || !std::isfinite(row.y) || !std::isfinite(row.z)) return false;
    }
    return true;
}

}  // namespace

void QXDiagnosticsCatalogue(Context& context) { QXDiagnosticsCatalogueOf(context, {}); }

// Checks the catalogue and the defaults first, then creates the parameters on one fake host that
// the remaining host checks share. Creation has to come before the reads and writes, and values
// written by one block stay in the host for the next.
void QXDiagnosticsCatalogueOf(Context& context, const CatalogueSubject& subject) {
    context.need("descriptor-unique-id-offset-key", uniqueIdentifiersOffsetsAndKeys(subject.descriptors),
                 {{"descriptors", ns::Value(static_cast<unsigned long>(subject.descriptors.size()))},
                  {"sections", ns::Value(static_cast<unsigned long>(subject.sections.size()))},
                  {"uniformBytes", ns::Value(static_cast<unsigned long>(sizeof(QXUniforms)))}});

    // This record is also the reference for the non-finite exposure check near the end, so a
    // record supplied by the subject changes the expected value there too.
    QXUniforms defaults{};
    if (subject.defaults) {
        defaults = *subject.defaults;
    } else {
        QXDefaultUniforms(&defaults);
    }
    context.need("finite-real-model-defaults", defaultsMatchTheRecord(subject.descriptors, defaults));

    // A new effect assumes Sony S-Log3 / S-Gamut3.Cine footage and a gamma 2.4
    // Rec.709 output with tone mapping on.
    {
        Comparisons compared;
        const bool held = compared.same("defaults.cm.inputTransfer == 28", defaults.cm.inputTransfer, 28) &&
                          compared.same("defaults.cm.inputGamut == 27", defaults.cm.inputGamut, 27) &&
                          compared.same("defaults.cm.outputTransfer == 1002", defaults.cm.outputTransfer, 1002) &&
                          compared.same("defaults.cm.outputGamut == 22", defaults.cm.outputGamut, 22) &&
                          compared.same("defaults.cm.toneMapping == 1.0f", defaults.cm.toneMapping, 1.0f);
        context.record("new-input-default-sony-slog3-sgamut3-cine", held, compared.details());
    }

    {
        bool allOn = true;
        for (const QXSection& section : subject.sections) {
            for (const QXDescriptor& d : subject.descriptors) {
                if (d.pid == section.enabled && d.defaultValue < 0.5) allOn = false;
            }
        }
        context.record("all-module-eyes-enabled-by-default", allOn);
    }

    fx::testing::QXDiagnosticManager& host = context.fixture<fx::testing::QXDiagnosticManager>();
    {
        qx::Error error;
        const bool created = QXCreateParameters(&host, &error);
        // Creation must yield one stored value per descriptor, no id registered twice and exactly
        // four custom values. The error text is reported in either case.
        context.need("native-parameter-creation",
                     created && !host.duplicate && host.values.size() == subject.descriptors.size() &&
                         host.custom.size() == 4,
                     {{"error", ns::Value(errorText(error))}});
    }

    const ns::Time zero = ns::Time::zero();
    auto* setting = host.api<fx::ParameterSettingAPI_v6>();
    auto* retrieval = host.api<fx::ParameterRetrievalAPI_v6>();
    {
        const QXDescriptor* toneMapping = QXDescriptorForKey("cmtoneMapping");
        // A missing key gives pid 0 instead of a null dereference; the comparison pid != 0 then
        // turns it into a failed check.
        const std::uint32_t pid = toneMapping ? toneMapping->pid : 0;
        QXUniforms record{};
        QXReadUniforms(&host, zero, &record);
        // Read before anything is written, so this sees what creation left in the host: 0,
        // although the default record above is expected to hold 1.
        const bool historicalOff = record.cm.toneMapping == 0.0f;
        setting->setFloatValue(1.0, pid, zero);
        QXReadUniforms(&host, zero, &record);
        const bool explicitOn = record.cm.toneMapping == 1.0f;
        setting->setFloatValue(0.0, pid, zero);
        QXReadUniforms(&host, zero, &record);
        const bool explicitOff = record.cm.toneMapping == 0.0f;
        {
            Comparisons compared;
            const bool held = compared.differ("pid != 0", pid, 0) &&
                              compared.holds("historicalOff", historicalOff) &&
                              compared.holds("explicitOn", explicitOn) &&
                              compared.holds("explicitOff", explicitOff);
            context.record("historical-host-mapping-default-and-explicit-on-off-preserved", held, compared.details());
        }
    }

    // By the id rule checked above, the first uniform id belongs to offset 0; the checks below
    // read it back as record.exposure.
    const std::uint32_t exposurePID = QXFirstUniformParameterID;
    {
        QXUniforms record{};
        // 0.75 is exact in both double and float, so the round trip can be compared without a
        // tolerance.
        setting->setFloatValue(0.75, exposurePID, zero);
        double stored = 0;
        const bool read = retrieval->getFloatValue(&stored, exposurePID, zero);
        QXReadUniforms(&host, zero, &record);
        {
            Comparisons compared;
            const bool held = compared.holds("read", read) &&
                              compared.same("stored == 0.75", stored, 0.75) &&
                              compared.same("record.exposure == 0.75f", record.exposure, 0.75f);
            context.record("native-get-set-model-roundtrip", held, compared.details());
        }

        // The record must come back with exactly 5 for a host value of 999.
        setting->setFloatValue(999, exposurePID, zero);
        QXReadUniforms(&host, zero, &record);
        context.record("model-clamps-host-out-of-range", record.exposure == 5.0f,
                       {{"exposure", ns::Value(record.exposure)}});

        // NaN fails every ordered comparison, so a plain clamp may let it through. The record must
        // fall back to the default exposure, not keep the 5 of the previous read.
        setting->setFloatValue(std::numeric_limits<double>::quiet_NaN(), exposurePID, zero);
        QXReadUniforms(&host, zero, &record);
        context.record("model-rejects-host-nonfinite", record.exposure == defaults.exposure,
                       {{"exposure", ns::Value(record.exposure)}});
    }

    // The same two-path state serves the archive, the host and the copy checks, so none of them
    // may change it.
    QXAssetState state;
    state.setPaths(ns::Value(ns::Dictionary{
        {"input", ns::Value(ns::appendPathComponent(context.runtimePath(), "input.cube"))},
        {"look0", ns::Value(ns::appendPathComponent(context.runtimePath(), "look.cube"))}}));
    {
        qx::Error error;
        const ns::Value archive = state.archive();
        // Both optionals stay empty when a step fails. A nil archive, a failed write or a failed
        // read therefore ends in a failed check with 0 archive bytes or an error text, not in an
        // access to a missing value.
        std::optional<ns::Bytes> bytes;
        std::optional<QXAssetState> decoded;
        if (!archive.isNil()) {
            // The host keeps the archive in the project: it must survive serialisation.
            bytes = ns::writePropertyList(archive, ns::PropertyListFormat::Binary, &error);
            if (bytes) {
                if (auto read = ns::readPropertyList(*bytes, &error)) decoded = QXAssetState::unarchive(*read, &error);
            }
        }
        context.record("secure-asset-archive-roundtrip", decoded && *decoded == state,
                       {{"archiveBytes", ns::Value(static_cast<unsigned long>(bytes ? bytes->size() : 0))},
                        {"error", ns::Value(errorText(error))}});
    }

    {
        Comparisons compared;
        // The write has to precede the read. If it fails, the && skips the read, and the
        // comparison of states is not reported.
        const bool held = compared.holds("QXWriteAssets(&host, state, zero)", QXWriteAssets(&host, state, zero)) &&
                          compared.same("QXReadAssets(&host, zero) == state", QXReadAssets(&host, zero), state);
        context.record("native-custom-asset-get-set", held, compared.details());
    }

    {
        QXAssetState copy = state;
        // Clearing the copy must leave the original with both paths; shared storage would bring
        // its count down to 0 as well.
        copy.setPaths(ns::Value(ns::Dictionary{}));
        {
            Comparisons compared;
            const bool held = compared.same("state.paths().count() == 2", state.paths().count(), 2) &&
                              compared.same("copy.paths().count() == 0", copy.paths().count(), 0);
            context.record("asset-copy-is-independent", held, compared.details());
        }
    }
}

}  // namespace qx::diagnostics
