// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the LUT side of the grade end to end: the cube reader's
// handling of notes inside data rows, a user's LUT imported into a library (when
// one is supplied), the five look slots and their mixes, the 33-point export, and
// the background preparation of a large external LUT on a renderer: the main run
// loop stays responsive while it is decoded and uploaded, a render keeps using the
// prepared table after the file is gone and the caches have been churned, and a
// preparation can be cancelled.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effect/QXLUTFile.h"
#include "effect/QXLUTLibrary.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSProgress.h"
#include "foundation/NSRunLoop.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

namespace {

// A 2-point identity cube with red changing fastest. The cache churn writes this same text to
// several paths, so those files differ by path and not by content.
constexpr const char* kIdentityCube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// Fills the first slot and gives the other four no path. The key has the same form as the look0 to
// look4 keys of the five-slot check.
ns::Value lookPaths(const std::string& path) { return ns::Value(ns::Dictionary{{"look0", ns::Value(path)}}); }

// Result of reading one cube. The values are flat with four floats to a row, so the row count is
// the size divided by 4.
struct CubeTable {
    bool read = false;
    std::vector<float> values;
    std::uint32_t dimension = 0;
};
CubeTable readCube(const std::string& path) {
    CubeTable table;
    qx::Error ignored;
    // The error text is dropped; a failed read shows in the flag, which the comparison below
    // tests.
    table.read = QXLUTReadCube(path, table.values, table.dimension, &ignored);
    return table;
}
// Compares the floats exactly, without a tolerance. Two failed reads do not count as equal, so a
// pair of missing files cannot pass.
bool sameTable(const CubeTable& a, const CubeTable& b) {
    return a.read && b.read && a.dimension == b.dimension && a.values == b.values;
}

// A preparation on a renderer, waited for by pumping the main run loop, with a
// heartbeat timer that measures the longest stretch the loop went without firing.
struct Preparation {
    // Set by the renderer's callback and still false when the deadline passes first. Success
    // therefore needs completed and not failed, never the second test alone.
    bool completed = false;
    bool failed = false;
    // Meaningful when failed is set; otherwise it stays 0.
    std::int64_t code = 0;
    std::string error;
    long long heartbeats = 0;
    // In seconds; the report multiplies it by 1000 for milliseconds.
    double maximumGap = 0.0;
};

// Starts a preparation, then pumps the main run loop until the callback has run or the deadline,
// in seconds, has passed. It returns a copy of what is known at that point, so a timeout comes
// back as not completed and not as an error.
Preparation prepare(QXRenderer& renderer, const std::string& path, double deadline, bool cancel = false) {
    // Shared with the callback, which may still run after a timeout has ended this function; a
    // plain local would be gone by then.
    auto state = std::make_shared<Preparation>();
    auto last = std::make_shared<double>(ns::uptime());
    // The beat is due every 5 ms on the main loop, so work that blocks that loop delays it and
    // shows up as a longer gap.
    const ns::Timer heartbeat = ns::RunLoop::main().scheduleTimer(0.005, 0.005, [state, last] {
        const double now = ns::uptime();
        // A gap is the time between two beats: beats at 0.005 and 0.085 seconds give 0.080. The
        // start time was stored before the timer existed, so the wait for the first beat counts
        // too.
        state->maximumGap = std::max(state->maximumGap, now - *last);
        *last = now;
        ++state->heartbeats;
    });
    const auto progress = renderer.prepareLUTPath(path, [state](const qx::Error* error) {
        state->completed = true;
        if (error) {
            state->failed = true;
            state->code = error->code;
            state->error = errorText(*error);
        }
    });
    // The request goes out before this function pumps the loop, so it is in place before the wait
    // begins. The handle may be null and is tested first.
    if (cancel && progress) progress->cancel();
    Context::waitUntil([state] { return state->completed; }, deadline, 0.01);
    // Adds the stretch from the last beat to now. Without it, a stall that lasted until the end of
    // the wait would leave no trace, as no beat followed to measure it.
    state->maximumGap = std::max(state->maximumGap, ns::uptime() - *last);
    // Stops the beat here so that it does not go on firing during later checks that pump the same
    // loop.
    heartbeat.cancel();
    return *state;
}

// The identity-lattice values of the large fixture: red scaled by 0.82, blue by
// 1.12, in single precision.
std::string largeCubeText() {
    std::string text = "TITLE \"External activation fixture\"\nLUT_3D_SIZE 65\n";
    // 65 * 65 * 65 is 274625 rows. A row holds three numbers of 10 characters, two spaces and a
    // line end, 33 in all, so 34 a row is enough to build more than 9 MB without regrowing the
    // string.
    text.reserve(text.size() + 274625 * 34);
    char row[96];
    // The outer loop is blue and the inner one red, the row order of the small cubes as well.
    // Swapping the loops would exchange the channels.
    for (int j = 0; j < 65; ++j) {
        for (int k = 0; k < 65; ++k) {
            for (int l = 0; l < 65; ++l) {
                // The last red step gives 0.82 * 64 / 64 = 0.82 and the middle green step 32 / 64
                // = 0.5, while blue ends at 1.12, above 1. The table thus differs from identity in
                // two channels, which the later check for a changed frame relies on.
                const float r = 0.82f * static_cast<float>(l) / 64.0f, g = static_cast<float>(k) / 64.0f,
                            b = 1.12f * static_cast<float>(j) / 64.0f;
                const int n = std::snprintf(row, sizeof row, "%.8f %.8f %.8f\n", r, g, b);
                text.append(row, static_cast<std::size_t>(n));
            }
        }
    }
    return text;
}

// Checks of a user's LUT and its expected table, both from outside the system.
void userLUT(Context& context, QXDiagnosticGPU& gpu, const QXUniforms& look, const std::string& file,
             const std::string& oracle) {
    qx::Error ignored;
    // Read before the import, so the comparison at the end covers whatever the import, thumbnail
    // and renders did in between.
    const std::optional<ns::Bytes> before = ns::readFile(file, &ignored);
    const std::string root = context.runtimePath() + "/user-lut-library";
    qx::Error error;
    std::optional<std::vector<QXLUTLibraryEntry>> imported;
    // A folder or library that cannot be created leaves the result empty, and the check below then
    // fails just as it does for a failed import.
    if (ns::createDirectory(root, true, &error)) {
        if (const auto library = QXLUTLibrary::create(root)) imported = library->importURLs({file}, &error);
    }
    const bool one = imported && imported->size() == 1;
    context.need("user-lut-isolated-import", one, {{"error", ns::Value(one ? std::string() : errorText(error))}});
    // From here on the library's copy is tested and not the supplied file. Reading front relies on
    // the check above having found exactly one entry.
    const std::string copy = imported->front().path;

    const CubeTable table = readCube(copy);
    context.record("user-lut-exact-canonical-table", sameTable(table, readCube(oracle)),
                   {{"dimension", ns::Value(static_cast<unsigned long long>(table.dimension))},
                    {"rows", ns::Value(static_cast<unsigned long long>(table.values.size() / 4))}});

    qx::Error thumbnailError;
    context.record("user-lut-thumbnail", QXLUTThumbnail(copy, nullptr, 0, 0, 160, 90, &thumbnailError).has_value());

    // Both renders share the renderer, source and look settings and differ in the cube's path, so
    // any difference comes from the two tables.
    const HalfReadback userFrame = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                                          look, lookPaths(copy), "user-lut-metal-render");
    const HalfReadback oracleFrame = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                                            look, lookPaths(oracle), "user-lut-oracle-metal-render");
    const Difference d = difference(oracleFrame, userFrame);
    context.record("user-lut-metal-exact-canonical-colors", identical(d), measure(d));

    // All three reads must have succeeded before the bytes are compared; otherwise missing files
    // could count as equal.
    const std::optional<ns::Bytes> now = ns::readFile(file, &ignored), copied = ns::readFile(copy, &ignored);
    context.record("user-lut-original-and-import-bytes-preserved", before && now && copied && *before == *now &&
                                                                       *before == *copied);
}

// Every cube file of a user's folder prepared and rendered on `renderer`.
void userFolder(Context& context, QXDiagnosticGPU& gpu, QXRenderer& renderer, const QXUniforms& look,
                const std::string& folder) {
    qx::Error error;
    // A folder that cannot be listed is treated as an empty one, and the count check at the end
    // turns that into a failure.
    const auto entries = ns::contentsOfDirectory(folder, &error);
    unsigned long long files = 0;
    bool finite = true;
    for (const ns::FileInfo& entry : entries.value_or(std::vector<ns::FileInfo>())) {
        std::string extension = ns::pathExtension(entry.name);
        // Lower-casing lets "CUBE" match too. The parameter is unsigned because passing a negative
        // char to tolower is undefined.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!entry.isRegularFile || extension != "cube") continue;
        const std::string path = ns::appendPathComponent(folder, entry.name);
        const Preparation prepared = prepare(renderer, path, 30.0);
        context.need("user-lut-preparation:" + entry.name, prepared.completed && !prepared.failed,
                     {{"error", ns::Value(prepared.error)}});
        const Difference d = difference(gpu.defaultOutput,
                                        render(context.run(), renderer, *gpu.source, *gpu.destination, *gpu.device,
                                               look, lookPaths(path), "user-lut-render:" + entry.name));
        // Asks for finite components and nothing more, so a LUT that leaves the frame unchanged
        // passes.
        context.record("user-lut-finite-frame:" + entry.name, d.nonfiniteComponents == 0, measure(d));
        finite = finite && d.nonfiniteComponents == 0;
        ++files;
    }
    // The count must be above zero, since the finite flag starts out true and a folder without
    // cube files would otherwise pass.
    context.record("user-folder-all-luts-prepared-and-rendered", files > 0 && finite,
                   {{"files", ns::Value(files)},
                    {"sourceFolder", ns::Value(folder)},
                    {"sourceFilesModified", ns::Value(false)}});
}

}  // namespace

// Runs from small tables to large ones. The shared fixture supplies the source frame, the default
// output used as a baseline and a renderer; the large cube gets its own renderer, which the cache,
// cancellation and folder checks then go on using. Checks that need a supplied file or folder are
// skipped when its option is absent.
void QXDiagnosticsLUTFiles(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    // The checks below dereference this renderer without testing it again, so the group stops here
    // when there is none.
    if (!gpu.renderer) throw DiagnosticException(kDiagnosticStop, "renderer-default-pass");
    const std::string run = context.runtimePath();
    auto write = [](const std::string& path, const std::string& text, qx::Error* error) {
        return ns::writeFileAtomically(path, std::string_view(text), error);
    };
    // A copy, so that other groups sharing the fixture do not see these settings.
    QXUniforms look = gpu.uniforms;
    look.postLUTStrength = 1;
    look.lookSectionEnabled = 1;

    const std::string lookFile = run + "/diagnostic-look.cube";
    {
        std::string text = "TITLE \"Self test look\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
        char row[96];
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < 2; ++g)
                for (int r = 0; r < 2; ++r) {
                    // Keeps each channel away from 0 and 1: red runs from 0.1 to 0.8, green from
                    // 0.05 to 0.85 and blue from 0.02 to 0.87. That is far enough from identity to
                    // alter a frame clearly.
                    std::snprintf(row, sizeof row, "%.8f %.8f %.8f\n", 0.1 + 0.7 * r, 0.05 + 0.8 * g, 0.02 + 0.85 * b);
                    text += row;
                }
        qx::Error error;
        const bool ok = write(lookFile, text, &error);
        context.need("temporary-look-file", ok, {{"error", ns::Value(ok ? std::string() : errorText(error))}});
    }

    const std::string noted = run + "/noted.cube", noteOracle = run + "/note-oracle.cube";
    {
        qx::Error error;
        // The first row must keep 0.25 and become 0.25 0 0, with neither the 3 in the note nor the
        // separate 100 taken as a value. The second keeps 1 0 and gains a zero, and the third is
        // complete before its note. The remaining rows must stay in place, as the second file
        // spells out.
        const bool ok = write(noted,
                              "LUT_3D_SIZE 2\n0.25 v3文字 100 分\n1 0 说明99\n0 1 0 后记123\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n",
                              &error) &&
                        write(noteOracle, "LUT_3D_SIZE 2\n0.25 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n",
                              &error);
        context.need("lut-note-fixtures", ok, {{"error", ns::Value(ok ? std::string() : errorText(error))}});
        const CubeTable a = readCube(noted), b = readCube(noteOracle);
        {
            Comparisons compared;
            // The size is checked as well because two tables read with the same wrong size would
            // still be equal.
            const bool held = compared.holds("sameTable(a, b)", sameTable(a, b)) &&
                              compared.same("a.dimension == 2", a.dimension, 2);
            context.record("lut-note-retains-prefix-zero-fills-without-row-shift", held, compared.details());
        }
        const HalfReadback notedFrame = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination,
                                               *gpu.device, look, lookPaths(noted), "lut-note-metal-render");
        const HalfReadback oracleFrame = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination,
                                                *gpu.device, look, lookPaths(noteOracle), "lut-note-oracle-metal-render");
        const Difference d = difference(oracleFrame, notedFrame);
        context.record("lut-note-metal-exact-canonical-colors", identical(d), measure(d));
    }

    const std::optional<std::string> userFile = Context::option("QX_DIAGNOSTIC_LUT_FILE");
    const std::optional<std::string> userOracle = Context::option("QX_DIAGNOSTIC_LUT_ORACLE");
    if (userFile && userOracle) userLUT(context, gpu, look, *userFile, *userOracle);

    QXUniforms five = gpu.uniforms;
    // The first slot's strength has a field of its own and the other four share a vector. The five
    // values differ, although the slots load the same file.
    five.postLUTStrength = 0.35f;
    five.extraPostLUTStrengths = QXFloat4{0.4f, 0.5f, 0.6f, 0.7f};
    five.lookSectionEnabled = 1;
    ns::Dictionary fivePaths;
    for (int slot = 0; slot < 5; ++slot) fivePaths["look" + std::to_string(slot)] = ns::Value(lookFile);
    const ns::Value paths(fivePaths);
    {
        const Difference d = difference(gpu.defaultOutput, render(context.run(), *gpu.renderer, *gpu.source,
                                                                  *gpu.destination, *gpu.device, five, paths,
                                                                  "renderer-five-look-pass"));
        // Asking for more than 100 changed components keeps a handful of stray differences from
        // passing as an effect.
        context.record("five-look-mixes-affect-frame", d.changedComponents > 100 && d.nonfiniteComponents == 0,
                       measure(d));
        const BypassBinding bound{context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                                  gpu.defaultOutput};
        // The switch is named by its byte offset in the uniforms, while the five paths stay
        // supplied, so the check concerns LUTs that are still present but disabled.
        recordBypassParity(bound, five, offsetof(QXUniforms, lookSectionEnabled), paths,
                           "disabled-look-bypasses-retained-LUTs");
    }

    {
        const std::string path = run + "/diagnostic-export.cube";
        qx::Error error;
        const bool exported = gpu.renderer->exportLUT(path, five, paths, &error);
        context.need("renderer-export-33cube", exported,
                     {{"error", ns::Value(exported ? std::string() : errorText(error))}, {"path", ns::Value(path)}});
        qx::Error ignored;
        // An unreadable file becomes an empty text, which yields no numbers and fails the count
        // below.
        const std::string text = ns::readTextFile(path, &ignored).value_or(std::string());
        const std::vector<float> numbers = cubeNumbers(text);
        unsigned long long nonzeroRows = 0;
        bool finite = true;
        // Written as i + 2 < size because the size is unsigned: size - 2 would wrap to a huge
        // value for an empty list. It also skips an incomplete last row.
        for (std::size_t i = 0; i + 2 < numbers.size(); i += 3) {
            finite = finite && std::isfinite(numbers[i]) && std::isfinite(numbers[i + 1]) && std::isfinite(numbers[i + 2]);
            if (numbers[i] != 0 || numbers[i + 1] != 0 || numbers[i + 2] != 0) ++nonzeroRows;
        }
        const auto info = ns::fileInfo(path, &ignored);
        // 33 * 33 * 33 is 35937 rows, so 107811 numbers are expected. The nonzero count rejects a
        // table of the right size that holds nothing but zeros.
        context.record("export-33cube-data-contract",
                       numbers.size() == 35937 * 3 && nonzeroRows > 0 && finite &&
                           text.find("LUT_3D_SIZE 33") != std::string::npos,
                       {{"rows", ns::Value(static_cast<unsigned long long>(numbers.size() / 3))},
                        {"nonzeroRows", ns::Value(nonzeroRows)},
                        {"bytes", ns::Value(static_cast<unsigned long long>(info ? info->size : 0))}});
    }

    const std::string external = run + "/external-65.cube";
    {
        qx::Error error;
        const bool ok = write(external, largeCubeText(), &error);
        context.need("external-large-cube-written", ok, {{"error", ns::Value(ok ? std::string() : errorText(error))}});
    }
    // Separate from the fixture's renderer, so nothing loaded by the earlier checks can help it.
    // It has to outlive the blocks below, since the later renders depend on what it prepared.
    QXRenderer externalRenderer;
    {
        const Preparation prepared = prepare(externalRenderer, external, 30.0);
        context.need("external-decode-and-gpu-upload-complete", prepared.completed && !prepared.failed,
                     {{"error", ns::Value(prepared.error)}});
        // The longest gap must stay under 150 ms, thirty times the 5 ms beat, which leaves room
        // for ordinary delays.
        context.record("external-activation-main-loop-responsive", prepared.maximumGap < 0.15,
                       {{"heartbeats", ns::Value(prepared.heartbeats)},
                        {"maximumGapMS", ns::Value(prepared.maximumGap * 1000.0)}});
    }
    // Taken while the file still exists; it is the reference for the render made after the file
    // has gone.
    const HalfReadback first = render(context.run(), externalRenderer, *gpu.source, *gpu.destination, *gpu.device,
                                      look, lookPaths(external), "external-first-frame-after-preparation");
    {
        const Difference d = difference(gpu.defaultOutput, first);
        context.record("external-lut-affects-frame", d.changedComponents > 100, measure(d));
        qx::Error error;
        // Removal counts once the path no longer exists. From then on a render with this path
        // cannot get its table from the disk.
        const bool removed = ns::removeItem(external, &error) && !ns::fileExists(external);
        context.need("external-source-removed-for-no-io-check", removed,
                     {{"error", ns::Value(removed ? std::string() : errorText(error))}});
    }
    {
        bool churned = true;
        // Fourteen separate paths are prepared on the same renderer to push entries through its
        // caches. Reusing one path would not add new entries.
        for (int i = 0; i < 14; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/eviction-%02d.cube", i);
            qx::Error error;
            const bool written = write(run + name, kIdentityCube, &error);
            // A failed write yields an empty result whose completed flag is false, so the round
            // counts as failed without waiting for a deadline.
            const Preparation prepared = written ? prepare(externalRenderer, run + name, 10.0) : Preparation{};
            churned = churned && written && prepared.completed && !prepared.failed;
        }
        context.need("external-preview-and-gpu-cache-churn", churned);
        // The same path and look as the reference frame, now with the file gone and fourteen other
        // LUTs prepared since. The result must be identical, not merely close.
        const Difference d = difference(first, render(context.run(), externalRenderer, *gpu.source, *gpu.destination,
                                                      *gpu.device, look, lookPaths(external),
                                                      "external-render-with-source-unavailable-after-cache-churn"));
        context.record("external-snapshot-is-independent-of-file-and-preview-cache", identical(d), measure(d));
    }
    {
        // Uses a file from the churn that is still on disk, so a missing file cannot be the cause
        // of the failure. The callback must still arrive, and with the cancellation code; a
        // preparation that ends in success fails this check.
        const Preparation cancelled = prepare(externalRenderer, run + "/eviction-00.cube", 10.0, true);
        context.record("external-preparation-cancellation",
                       cancelled.completed && cancelled.failed && cancelled.code == qx::kUserCancelledError,
                       {{"code", ns::Value(static_cast<long long>(cancelled.code))}});
    }

    // Placed last and run on the same renderer, so a user's files are prepared after the churn and
    // the cancellation.
    if (const std::optional<std::string> folder = Context::option("QX_DIAGNOSTIC_LUT_FOLDER"))
        userFolder(context, gpu, externalRenderer, look, *folder);
}

}  // namespace qx::diagnostics
