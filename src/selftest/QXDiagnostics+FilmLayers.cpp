// SPDX-License-Identifier: Apache-2.0
// Self-test checks of film and channel-mixer tool layers, film masks of zero
// strength, the static `.cube` export's rule (colour-only film work exports, grain
// does not), the eight print looks among the bundle's resources, and print layers.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXLUTFile.h"
#include "effect/QXToolState.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// Renders film, mixer and print settings with the film fixture's renderer and compares the frames
// with the fixture's neutral one, and exports some of the settings as a static cube, expecting
// either success or a reported refusal. The lambdas full, cube, refused and supported carry this
// traffic. printDocument grows from block to block, first by one print layer and then by a second,
// so those blocks depend on their order. The lattice check replaces the shared source picture, and
// the last statement restores it.
const char* const kPrintLooks[8] = {"kodak_2383", "kodak_2393", "kodak_2302_bw", "fuji_3510",
                                    "fuji_3513",  "fuji_3519",  "fuji_3521",     "agfa_cp30"};

// The format must hold one %lu for the look number. The result is limited to 95 characters;
// snprintf cuts off the rest.
std::string named(const char* format, unsigned long look) {
    char text[96];
    std::snprintf(text, sizeof text, format, look);
    return text;
}

// Serves both to bring a lattice colour into linear light for the upload and to decode cube
// entries before they are compared; 0.5 becomes about 0.214.
double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Each withLayerValue result feeds the next, and the argument itself is a copy, so callers have to
// take the returned document.
ns::Value layerValues(ns::Value document, const std::string& layerID, const ns::Dictionary& values) {
    for (const auto& [key, value] : values) document = withLayerValue(document, layerID, key, value);
    return document;
}

}  // namespace

void QXDiagnosticsFilmLayers(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    FilmFixture& film = context.fixture<FilmFixture>();
    QXRenderer& renderer = *film.renderer;
    // mixer and neutral are references into the fixture, so variants below are built on copies.
    // The neutral frame is a valid reference only while gpu.source holds the picture it was
    // rendered from.
    const QXUniforms& mixer = film.mixer;
    const HalfReadback& neutral = film.neutral;
    const ns::Value base = emptyToolDocument();
    const std::string& folder = context.runtimePath();
    auto full = [&](const QXUniforms& uniforms, const ns::Value& tools, const std::string& name) {
        return fullRender(context.run(), renderer, *gpu.source, *gpu.destination, *gpu.device, uniforms, tools, name);
    };
    // Every export goes to the same film-mixer.cube, so a cube has to be read back before the next
    // export.
    auto cube = [&](const QXUniforms& uniforms, const ns::Value& tools, qx::Error* error) {
        return exportCube(renderer, folder, "film-mixer.cube", uniforms, tools, error);
    };
    auto refused = [&](const QXUniforms& uniforms) {
        qx::Error error;
        const bool exported = cube(uniforms, base, &error);
        // A refusal counts only when it also names an error domain; a bare false return does not
        // pass.
        const bool held = !exported && !error.domain.empty();
        noteComparison("cubeExportRefused", held,
                       {{"exported", ns::Value(exported)}, {"error", ns::Value(errorText(error))}});
        return held;
    };
    auto supported = [&](const std::string& name, const QXUniforms& uniforms) {
        qx::Error error;
        const bool exported = cube(uniforms, base, &error);
        context.record(name, exported, {{"error", ns::Value(errorText(error))}});
    };
    QXUniforms filmOn = mixer;
    filmOn.film.enabled = 1.0f;

    // R0: a rectangle of zero strength; BM carries it as the film tool's base mask.
    const ns::Value zeroMask = [] {
        const ns::Value mask = QXNewMask(QXMaskKindRectangle);
        return withMaskParameters(mask, maskParametersAtZero(mask, [](QXMaskParameters& p) { p.strength = 0; }));
    }();
    const ns::Value maskedBase =
        ns::replacingValue(base, {"baseMasks"}, ns::Value(ns::Dictionary{{"film", ns::Value(ns::Array{zeroMask})}}));

    // Film and mixer layers next to each other, right after the mixer stage.
    {
        ns::Value adjacent = base;
        // x follows the mixer stage and y follows x, so inserting y needs the id returned for x.
        const std::string x = QXInsertTool(adjacent, "mixer", "base:mixer")["id"].string();
        adjacent = withLayerValue(adjacent, x, "mixer01", ns::Value(0.3));
        const std::string y = QXInsertTool(adjacent, "film", x)["id"].string();
        adjacent = layerValues(adjacent, y, {{"filmSubtractive", ns::Value(1)}, {"filmGammaCyan", ns::Value(1.5)}});
        const std::vector<std::string> order = QXToolDisplayOrder(adjacent);
        {
            Comparisons compared;
            // Evaluation stops at the first failed comparison, so order[13] and order[14] are not
            // read when the list is too short.
            const bool held = compared.holds("QXValidToolDocument(adjacent)", QXValidToolDocument(adjacent)) &&
                              compared.ordered("order.size() > 14", order.size(), ">", 14) &&
                              compared.same("order[13] == x", order[13], x) &&
                              compared.same("order[14] == y", order[14], y);
            context.record("film-mixer-adjacent-schema-two-valid", held, compared.details());
        }
        const Difference d = difference(neutral, full(mixer, adjacent, "film-mixer-adjacent-render"));
        context.record("film-mixer-adjacent-layers-affect-frame", d.changedComponents >= 51, measure(d));

        // The layers get different masks, one of zero strength on x and a new one of kind 0 on y,
        // so a swap or loss in the archive breaks the equality test.
        ns::Value masked = adjacent;
        const bool maskedX = QXSetToolMasks(masked, x, ns::Value(ns::Array{zeroMask}));
        const bool maskedY = QXSetToolMasks(masked, y, ns::Value(ns::Array{QXMutablePlist(QXNewMask(0))}));
        QXToolDocument object;
        const bool stored = object.setDocument(masked);
        const std::optional<QXToolDocument> restored = archivedAndRestored(object);
        {
            Comparisons compared;
            const bool held = compared.holds("maskedX", maskedX) &&
                              compared.holds("maskedY", maskedY) &&
                              compared.holds("stored", stored) &&
                              compared.holds("restored", restored) &&
                              compared.same("*restored == object", *restored, object);
            context.record("film-mixer-mask-archive-exact-roundtrip", held, compared.details());
        }
    }

    // A zero-strength film mask cancels grain; grain refuses a static cube.
    QXUniforms grained = filmOn;
    setUniform(grained, "filmGrain", 1);
    setUniform(grained, "filmGrainAmount", 0.5f);
    {
        // Zero strength must give back the neutral frame exactly, even though grain is switched on
        // in the uniforms.
        const Difference d = difference(neutral, full(grained, maskedBase, "film-zero-mask-render"));
        context.record("film-zero-mask-exact-source", identical(d), measure(d));
    }
    // A cube maps one colour to another and knows neither pixel position nor frame, so grain
    // cannot be expressed in it.
    context.record("grain-rejected-by-static-cube", refused(grained));
    {
        QXUniforms subtractive = filmOn;
        setUniform(subtractive, "filmSubtractive", 1);
        setUniform(subtractive, "filmGammaAll", 1.1f);
        // The amount stays at 0.5 while the switch is 0, so the export rule is tested on the
        // switch and not on a leftover amount.
        setUniform(subtractive, "filmGrain", 0);
        setUniform(subtractive, "filmGrainAmount", 0.5f);
        supported("pure-subtractive-cube-supported", subtractive);
    }
    {
        QXUniforms channels = mixer;
        channels.mixerRed = {0.8f, 0.25f, -0.05f, channels.mixerRed.w};
        channels.mixerGreen = {0.0f, 1.0f, 0.0f, channels.mixerGreen.w};
        channels.mixerBlue = {0.1f, 0.0f, 0.9f, channels.mixerBlue.w};
        channels.mixerMix = 1.0f;
        supported("channel-mixer-cube-supported", channels);
    }

    // The eight print looks.
    auto print = [&](unsigned long look, float strength) {
        // Look numbers run from 1 to 8 in the x lane and strength sits in y. The film section is
        // on and its mix is 1, so the switch checks below can turn off one factor at a time.
        QXUniforms block = filmOn;
        block.film.mix = 1.0f;
        block.filmPrint.x = float(look);
        block.filmPrint.y = strength;
        return block;
    };
    std::vector<HalfReadback> looks;
    for (unsigned long n = 1; n <= 8; ++n) {
        // Look numbers start at 1 and the name table at 0, so look 1 reads entry 0 and look 8
        // entry 7.
        const std::string path =
            QXColorTables::bundleDirectory() + "/Resources/PrintLooks/" + kPrintLooks[n - 1] + ".qxlut";
        std::vector<float> values;
        std::uint32_t side = 0;
        qx::Error error;
        const bool readable = QXLUTReadCube(path, values, side, &error);
        // A 65 cube has 65 * 65 * 65 = 274625 points; at four floats of four bytes each that is
        // 4394000 bytes.
        context.record(named("print-%lu-shipped-65cube", n),
                       readable && side == 65 && values.size() * sizeof(float) == 4394000,
                       {{"error", ns::Value(errorText(error))}, {"side", ns::Value(static_cast<long long>(side))}});
        looks.push_back(full(print(n, 1), base, named("print-%lu-production-render", n)));
        const Difference d = difference(neutral, looks.back());
        context.record(named("print-%lu-active-finite-preserves-alpha", n),
                       d.changedComponents > 20 && d.nonfiniteComponents == 0 && sameAlpha(neutral, looks.back()),
                       measure(d));
    }
    {
        // Starting n at m + 1 compares each unordered pair once, 28 in total for eight frames.
        // After one failure the && skips the remaining differences.
        bool distinct = true;
        for (std::size_t m = 0; m < looks.size(); ++m)
            for (std::size_t n = m + 1; n < looks.size(); ++n)
                distinct = distinct && difference(looks[m], looks[n]).changedComponents > 20;
        context.record("all-eight-print-looks-have-distinct-production-output", distinct);
    }

    // Print switches: strength 0, film mix 0 and the film section off leave M0.
    {
        const Difference d = difference(neutral, full(print(8, 0), base, "print-zero-strength-render"));
        context.record("print-zero-strength-exact-old-frame", identical(d), measure(d));
    }
    {
        QXUniforms block = print(8, 1);
        block.film.mix = 0.0f;
        const Difference d = difference(neutral, full(block, base, "print-zero-film-mix-render"));
        context.record("print-zero-film-mix-exact-old-frame", identical(d), measure(d));
    }
    {
        // Look, strength and mix all stay set, leaving the section switch as the one thing that
        // can hold the print back.
        QXUniforms block = print(8, 1);
        block.film.enabled = 0.0f;
        const Difference d = difference(neutral, full(block, base, "print-eye-off-render"));
        context.record("print-eye-off-exact-old-frame", identical(d), measure(d));
    }

    // Print layers.
    {
        const ns::Value fresh = QXNewTool("film");
        const QXUniforms block = QXToolUniforms(fresh);
        {
            // Strength is already 1 on a new layer, yet look 0 keeps it neutral. That default is
            // why the layer below becomes active by setting a look alone.
            Comparisons compared;
            const bool held = compared.same("block.filmPrint.x == 0.0f", block.filmPrint.x, 0.0f) &&
                              compared.same("block.filmPrint.y == 1.0f", block.filmPrint.y, 1.0f) &&
                              compared.holds("QXToolIsNeutral(fresh)", QXToolIsNeutral(fresh));
            context.record("new-film-layer-print-default-is-none", held, compared.details());
        }
    }
    ns::Value printDocument = base;
    const std::string l1 = QXInsertTool(printDocument, "film", "base:film")["id"].string();
    printDocument = withLayerValue(printDocument, l1, "filmPrintLook", ns::Value(2));
    {
        const ns::Value layer = QXToolWithID(printDocument, l1);
        const QXUniforms block = QXToolUniforms(layer);
        {
            Comparisons compared;
            const bool held = compared.holds("QXValidToolDocument(printDocument)",
                                             QXValidToolDocument(printDocument)) &&
                              compared.holds("!QXToolIsNeutral(layer)", !QXToolIsNeutral(layer)) &&
                              compared.ordered("block.film.enabled > 0.5f", block.film.enabled, ">", 0.5f) &&
                              compared.ordered("block.film.mix > 0.0f", block.film.mix, ">", 0.0f) &&
                              compared.ordered("block.filmPrint.x >= 1.0f", block.filmPrint.x, ">=", 1.0f) &&
                              compared.ordered("block.filmPrint.x <= 8.0f", block.filmPrint.x, "<=", 8.0f) &&
                              compared.ordered("block.filmPrint.y > 0.0f", block.filmPrint.y, ">", 0.0f);
            context.record("print-only-independent-layer-is-active", held, compared.details());
        }
    }
    // Kept as the reference for the two-layer render; comparing that one with neutral would not
    // tell the second layer's part from the first's.
    const HalfReadback single = full(mixer, printDocument, "print-only-independent-layer-render");
    {
        Comparisons compared;
        const bool held = compared.ordered("difference(neutral, single).changedComponents > 20",
                                           difference(neutral, single).changedComponents, ">", 20);
        context.record("print-only-independent-layer-affects-frame", held, compared.details());
    }
    {
        const std::string l2 = QXInsertTool(printDocument, "film", l1)["id"].string();
        // Look and strength both differ from the first layer's 2 and 1, so values mixed up between
        // the layers show after the restore.
        printDocument = layerValues(printDocument, l2, {{"filmPrintLook", ns::Value(8)}, {"filmPrintStrength", ns::Value(0.4)}});
        QXToolDocument object;
        qx::Error error;
        const bool stored = object.setDocument(printDocument);
        const std::optional<QXToolDocument> restored = archivedAndRestored(object);
        bool choices = false;
        if (restored) {
            const QXUniforms first = QXToolUniforms(QXToolWithID(restored->document(), l1));
            const QXUniforms second = QXToolUniforms(QXToolWithID(restored->document(), l2));
            // The strength of l1 was not written here, so its 1 is the default surviving the
            // archive. The 0.4 of l2 is compared without tolerance.
            choices = first.filmPrint.x == 2.0f && first.filmPrint.y == 1.0f && second.filmPrint.x == 8.0f &&
                      second.filmPrint.y == 0.4f;
        } else {
            error.localizedDescription = "工具文档无法归档或读回";
        }
        context.record("two-print-layers-archive-independent-choices-and-strength",
                       stored && restored && *restored == object && choices, {{"error", ns::Value(errorText(error))}});
        // Falls back to the document as edited when the restore failed, so the rendering check
        // still runs.
        const HalfReadback both = full(mixer, restored ? restored->document() : printDocument,
                                       "two-print-layers-production-render");
        {
            Comparisons compared;
            const bool held = compared.ordered("difference(single, both).changedComponents > 20",
                                               difference(single, both).changedComponents, ">", 20);
            context.record("second-print-layer-is-rendered-independently", held, compared.details());
        }
    }

    // Print masks and the static cube of a print look.
    {
        const Difference d = difference(neutral, full(print(8, 1), maskedBase, "print-zero-mask-render"));
        context.record("print-zero-mask-exact-source", identical(d), measure(d));
    }
    // Declared outside the next block for the lattice check. If the export fails they stay empty
    // with side 0, and that check then fails on its size test.
    std::vector<float> values;
    std::uint32_t side = 0;
    qx::Error readError;
    {
        qx::Error error;
        const bool exported = cube(print(1, 1), base, &error);
        context.record("print-only-static-cube-supported", exported, {{"error", ns::Value(errorText(error))}});
        if (exported) QXLUTReadCube(folder + "/film-mixer.cube", values, side, &readError);
    }
    {
        // On a 33-point axis the step is 1/32, so 0.5, 0.25 and 0.75 fall exactly on points 16, 8
        // and 24 and no interpolation is needed. With red varying fastest the entry is 16 + 8 * 33
        // + 24 * 33 * 33 = 26416, used below with four floats per entry.
        const double lattice[3] = {0.5, 0.25, 0.75};
        const float colour[4] = {float(srgbDecode(lattice[0])), float(srgbDecode(lattice[1])),
                                 float(srgbDecode(lattice[2])), 1.0f};
        upload(*gpu.source, uniformFrame(QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight, colour));
        const HalfReadback point = full(print(1, 1), base, "print-cube-production-lattice-point");
        // 33 * 33 * 33 = 35937 entries of 16 bytes make 574992. The size test guards the indexing:
        // when it fails, the loop never reads values.
        bool matches = side == 33 && values.size() * sizeof(float) == 574992;
        for (std::size_t c = 0; matches && c < 3; ++c)
            matches = std::fabs(srgbDecode(values[26416 * 4 + c]) - component(point, QXDiagnosticGPU::kWidth, 0, 0, c)) <
                      0.0005;
        context.record("print-static-cube-matches-production-lattice-point", matches,
                       {{"side", ns::Value(static_cast<long long>(side))}, {"error", ns::Value(errorText(readError))}});
    }
    {
        QXUniforms block = print(1, 1);
        setUniform(block, "filmGrain", 1);
        setUniform(block, "filmGrainAmount", 0.5f);
        context.record("print-with-grain-still-rejected-by-static-cube", refused(block));
    }
    // The source belongs to the shared GPU fixture and still holds the flat lattice colour, which
    // later users of the fixture would otherwise render.
    upload(*gpu.source, diagnosticBasePattern());
}

}  // namespace qx::diagnostics
