// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the version-2 colour-managed render on the suite's 64 x 48
// tiles, in two runs over one fixture (one renderer, the default tool document, the
// default state edited key by key, the run's uniform block):
//
// - the state and the neutral renders: the validator and the asset state's archive,
//   an absent state rendering exactly as the renderer without colour management, the
//   host-profile state passing grey, negative, super-white and low-alpha values
//   through, neutral primary layers and a zero-strength mask changing nothing, a
//   change of host profile following the physical conversion, one stop of working
//   exposure, and an opposite destination origin mirroring the frame;
// - the outputs, inputs, LUTs and print: every output transform and every input space
//   against the CPU chain of the colour-management core, the camera-LUT input mode
//   against its identity LUT, print before the output transform with a linear-light
//   mix (against a CPU model of the print look), the HDR refusal of finishing tools,
//   the exported 65-point cube against the render between its lattice points, one
//   stop measured photometrically, and the preview still there.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "colormanagement/QXCMReference.h"
#include "colormanagement/QXColorProfile.h"
#include "colorsync/CGColorSpace.h"
#include "effect/QXCustomValues.h"
#include "effect/QXLUTFile.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSValuePath.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

namespace {

constexpr std::size_t kColorManagedWidth = QXDiagnosticGPU::kWidth;
constexpr std::size_t kColorManagedHeight = QXDiagnosticGPU::kHeight;
constexpr std::size_t kPixels = kColorManagedWidth * kColorManagedHeight;
// The profile conversions of the references may hold this many bytes.
constexpr std::uint64_t kProfileBudget = 67108864;
// Input space 109 (S-Log3 / S-Gamut3.Cine) and the outputs the checks name.
constexpr std::int64_t kCameraSpace = 109;
constexpr std::int64_t kOutputRec709 = 1;
constexpr std::int64_t kOutputP3 = 3;
constexpr std::int64_t kOutputPQ = 6;

// ---- Pixels ------------------------------------------------------------------------

HalfReadback halves(std::span<const float> values) {
    HalfReadback h(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) h[i] = mtl::halfFromFloat(values[i]);
    return h;
}

double value(const HalfReadback& frame, std::size_t index) { return mtl::floatFromHalf(frame[index]); }

std::vector<QXCompositeRGBA> asPixels(const HalfReadback& frame) {
    std::vector<QXCompositeRGBA> pixels(frame.size() / 4);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = {float(value(frame, 4 * i)), float(value(frame, 4 * i + 1)), float(value(frame, 4 * i + 2)),
                     float(value(frame, 4 * i + 3))};
    return pixels;
}

HalfReadback asHalves(const std::vector<QXCompositeRGBA>& pixels) {
    std::vector<float> values;
    values.reserve(pixels.size() * 4);
    for (const QXCompositeRGBA& p : pixels) values.insert(values.end(), {p.r, p.g, p.b, p.a});
    return halves(values);
}

// P1: six kinds of pixel in turn: mid grey, super-white, a negative component, low
// alpha (premultiplied), transparent, a saturated colour.
HalfReadback neutralPattern() {
    static constexpr float kEntries[6][4] = {{0.18f, 0.18f, 0.18f, 1.0f},  {2.0f, 1.2f, 0.3f, 1.0f},
                                             {-0.03f, 0.10f, 0.20f, 1.0f}, {0.03f, 0.01f, 0.005f, 0.1f},
                                             {0.0f, 0.0f, 0.0f, 0.0f},     {0.7f, 0.2f, 0.05f, 1.0f}};
    std::vector<float> values(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i)
        for (std::size_t c = 0; c < 4; ++c) values[4 * i + c] = kEntries[i % 6][c];
    return halves(values);
}

// The sRGB decoding curve without its linear toe.
double decodePower(double x) { return std::pow((x + 0.055) / 1.055, 2.4); }

// P2: grey pixels at alpha 0.5 with every seventh pixel a colour at alpha 1; each value
// rounded to half, then the colour multiplied by alpha in half precision.
HalfReadback managedPattern() {
    HalfReadback frame(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
        const bool colour = i % 7 == 0;
        const float alpha = colour ? 1.0f : 0.5f;
        for (std::size_t c = 0; c < 3; ++c) {
            const double code = colour ? 0.05 + 0.7 * double((3 * i + c * (4 * i + 7)) % 31) / 30.0
                                       : 0.04 + 0.8 * double(i % 31) / 30.0;
            const float straight = mtl::floatFromHalf(mtl::halfFromFloat(float(decodePower(code))));
            frame[4 * i + c] = mtl::halfFromFloat(straight * alpha);
        }
        frame[4 * i + 3] = mtl::halfFromFloat(alpha);
    }
    return frame;
}

void writeTile(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& frame) {
    tile.texture->replaceRegion(mtl::Region::make2D(0, 0, kColorManagedWidth, kColorManagedHeight), 0, frame.data(), kColorManagedWidth * 8);
}

// sRGB encoding with its linear toe.
double srgbEncode(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; }

// ACEScct to linear and back.
double acescctDecode(double v) {
    return v <= 0.155251145 ? (v - 0.072905533) / 10.540237 : std::exp2(17.52 * v - 9.72);
}
double acescctEncode(double h) {
    return h <= std::exp2(-7.0) ? h * 10.540237 + 0.072905533 : (std::log2(h) + 9.72) / 17.52;
}

// A LUT table of N³ RGBA entries, red fastest.
struct Table {
    std::vector<float> values;
    std::uint32_t size = 0;

    std::array<double, 3> at(std::size_t r, std::size_t g, std::size_t b) const {
        const std::size_t i = 4 * (r + size * (g + size * b));
        return {values[i], values[i + 1], values[i + 2]};
    }
    // The lattice cell of a code and the fraction inside it.
    void cell(double code, std::size_t& index, double& fraction) const {
        const double x = std::clamp(code, 0.0, 1.0) * double(size - 1);
        index = std::min(std::size_t(std::floor(x)), std::size_t(size - 2));
        fraction = x - double(index);
    }

    std::array<double, 3> tetrahedral(const std::array<double, 3>& code) const {
        std::array<std::size_t, 3> base{};
        std::array<double, 3> f{};
        for (int a = 0; a < 3; ++a) cell(code[a], base[a], f[a]);
        // Axes by descending fraction; weights 1 - f0, f0 - f1, f1 - f2, f2 on the
        // corners reached by stepping those axes in turn.
        std::array<int, 3> axes{0, 1, 2};
        std::stable_sort(axes.begin(), axes.end(), [&](int x, int y) { return f[x] > f[y]; });
        const double weights[4] = {1.0 - f[axes[0]], f[axes[0]] - f[axes[1]], f[axes[1]] - f[axes[2]], f[axes[2]]};
        std::array<std::size_t, 3> corner = base;
        std::array<double, 3> out{};
        for (int step = 0; step < 4; ++step) {
            if (step > 0) ++corner[axes[step - 1]];
            const auto v = at(corner[0], corner[1], corner[2]);
            for (int c = 0; c < 3; ++c) out[c] += weights[step] * v[c];
        }
        return out;
    }

    std::array<double, 3> trilinear(const std::array<double, 3>& code) const {
        std::array<std::size_t, 3> base{};
        std::array<double, 3> f{};
        for (int a = 0; a < 3; ++a) cell(code[a], base[a], f[a]);
        std::array<double, 3> out{};
        for (int corner = 0; corner < 8; ++corner) {
            double weight = 1.0;
            std::array<std::size_t, 3> at3 = base;
            for (int a = 0; a < 3; ++a) {
                const bool up = (corner >> a) & 1;
                weight *= up ? f[a] : 1.0 - f[a];
                at3[a] += up ? 1 : 0;
            }
            const auto v = at(at3[0], at3[1], at3[2]);
            for (int c = 0; c < 3; ++c) out[c] += weight * v[c];
        }
        return out;
    }
};

std::optional<Table> readTable(const std::string& path) {
    Table table;
    qx::Error error;
    if (path.empty() || !QXLUTReadCube(path, table.values, table.size, &error) || table.size < 2) return std::nullopt;
    return table;
}

// ---- The family's fixture ------------------------------------------------------------

ns::Value withKey(const ns::Value& dictionary, const std::string& key, const ns::Value& v) {
    return ns::replacingValue(dictionary, {key}, v);
}

struct Attempt {
    bool ok = false;
    qx::Error error;
    HalfReadback frame;
};

class ManagedFamily {
    Context& m_context;
    QXDiagnosticGPU& m_gpu;

public:
    explicit ManagedFamily(Context& context)
        : m_context(context), m_gpu(context.fixture<QXDiagnosticGPU>()), document(emptyToolDocument()),
          state(QXMutablePlist(QXManagedColorDefaults())) {
        QXDefaultUniforms(&uniforms);
        // The run's tiles render the camera input of the run's source with face-only
        // skin and tone mapping off; skin protection is off for this family.
        uniforms.cm.inputTransfer = 1002;
        uniforms.cm.inputGamut = 22;
        uniforms.cm.toneMapping = 0;
        uniforms.skinFaceOnly = 0;
        uniforms.skinProtection.x = 0;
    }

    fx::testing::QXDiagnosticTile& source() { return *m_gpu.source; }
    fx::testing::QXDiagnosticTile& destination() { return *m_gpu.destination; }
    const mtl::Device& device() const { return *m_gpu.device; }
    Context& context() { return m_context; }

    void setState(const std::string& key, const ns::Value& v) { state = withKey(state, key, v); }

    // One managed render: the uniforms, the document, the state (nil: none), paths,
    // no spider mesh, host primaries 0; the destination read back.
    Attempt attempt(const QXUniforms& u, const ns::Value& tools, const ns::Value& cms,
                    const ns::Value& paths = ns::Value(ns::Dictionary{})) {
        Attempt a;
        a.ok = renderer.renderSource(source(), destination(), u, paths, ns::Value::data(ns::Bytes()), tools, cms, 0,
                                     &a.error);
        a.frame = read(destination(), device());
        return a;
    }
    // The same under a required check whose detail is the error's text.
    HalfReadback need(const std::string& name, const QXUniforms& u, const ns::Value& tools, const ns::Value& cms,
                      const ns::Value& paths = ns::Value(ns::Dictionary{})) {
        Attempt a = attempt(u, tools, cms, paths);
        m_context.need(name, a.ok, {{"error", ns::Value(errorText(a.error))}});
        return std::move(a.frame);
    }

    QXRenderer renderer;  // R
    ns::Value document;   // D
    ns::Value state;      // S
    QXUniforms uniforms;  // U
    HalfReadback oneStop;  // X: one stop of working exposure over P1
};

bool refusedByRenderer(const Attempt& a) {
    return !a.ok && a.error.domain == QXRendererErrorDomain && !a.error.localizedDescription.empty();
}

// ---- State and neutral renders ---------------------------------------------------------

void stateAndNeutralRenders(ManagedFamily& family) {
    Context& context = family.context();
    const ns::Value& S = family.state;
    const ns::Value& D = family.document;
    const QXUniforms& U = family.uniforms;

    {
        Comparisons compared;
        const bool held = compared.holds("QXManagedColorValid(S, nullptr)", QXManagedColorValid(S, nullptr)) &&
                          compared.holds("!QXManagedColorValid(ns::Value('bad'), nullptr)",
                                         !QXManagedColorValid(ns::Value("bad"), nullptr));
        context.need("cms-versioned-state-valid", held, compared.details());
    }
    {
        QXAssetState asset;
        asset.setColorManagement(S);
        std::optional<QXAssetState> decoded;
        if (const auto bytes = ns::writePropertyList(asset.archive(), ns::PropertyListFormat::Binary, nullptr))
            if (const auto read = ns::readPropertyList(*bytes, nullptr)) decoded = QXAssetState::unarchive(*read);
        {
            Comparisons compared;
            const bool held = compared.holds("decoded", decoded) &&
                              compared.same("*decoded == asset", *decoded, asset) &&
                              compared.same("decoded->colorManagement() == S", decoded->colorManagement(), S) &&
                              compared.holds("QXAssetState().colorManagement().isNil()",
                                             QXAssetState().colorManagement().isNil());
            context.record("cms-secure-archive-independent-opt-in", held, compared.details());
        }
    }
    context.record("cms-rejects-unknown-output", !QXManagedColorValid(withKey(S, "output", ns::Value(999)), nullptr));

    const HalfReadback P1 = neutralPattern();
    writeTile(family.source(), P1);
    const HalfReadback V = render(context.run(), family.renderer, family.source(), family.destination(),
                                  family.device(), U, ns::Value(ns::Dictionary{}), "cms-v1-reference");

    {
        const HalfReadback absent = family.need("cms-v1-absent-state", U, D, ns::Value());
        const Difference d = difference(V, absent);
        context.record("cms-v1-absent-state-bit-exact", identical(d),
                       measure(d));
    }

    const HalfReadback N = family.need("cms-host-profile-neutral-render", U, D, S);
    {
        const Difference d = difference(P1, N);
        context.record("cms-host-mode-preserves-grey-negative-superwhite-alpha",
                       d.maxAbsoluteError < 0.004 && d.nonfiniteComponents == 0, measure(d));
    }
    {
        ns::Value DP = QXMutablePlist(D);
        for (int i = 0; i < 4; ++i) QXInsertTool(DP, "primary", "base:primary");
        const Difference d = difference(N, family.need("cms-four-neutral-primary-layers", U, DP, S));
        context.record("cms-neutral-primary-layers-do-not-remap",
                       DP["layers"].count() == 4 && identical(d),
                       measure(d));
    }
    {
        const cg::ColorSpaceRef from = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
        const cg::ColorSpaceRef to = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearITUR_2020);
        family.source().setDiagnosticColorSpace(from);
        family.destination().setDiagnosticColorSpace(to);
        const HalfReadback Q = family.need("cms-709-source-2020-destination", U, D, S);
        qx::Error error;
        std::optional<std::vector<QXCompositeRGBA>> converted;
        if (const auto profile = QXColorProfile::initWithSource(from, to, &error))
            converted = profile->convertPixels(asPixels(P1), 1, kProfileBudget, nullptr, &error);
        const Difference d = difference(converted ? asHalves(*converted) : HalfReadback(), Q);
        const ns::Value colorContext = family.renderer.colorContext();
        context.record("cms-physical-profile-matrix-and-context-key",
                       converted && d.maxAbsoluteError < 0.004 && d.nonfiniteComponents == 0 &&
                           colorContext["sourceKey"] != colorContext["destinationKey"],
                       measure(d));
        family.source().setDiagnosticColorSpace(nullptr);
        family.destination().setDiagnosticColorSpace(nullptr);
    }

    QXUniforms stop = U;
    stop.cm.exposure = 1.0f;
    family.oneStop = family.need("cms-working-exposure", stop, D, S);
    {
        const HalfReadback& X = family.oneStop;
        const Difference d = difference(N, X);
        const bool finite = std::all_of(X.begin(), X.end(), [](std::uint16_t h) { return (h & 0x7C00) != 0x7C00; });
        context.record("cms-one-stop-working-grade-changes-pixels-preserves-alpha",
                       d.changedComponents >= 21 && finite && X.size() == N.size() && X[3] == N[3], measure(d));
    }
    {
        ns::Value mask = QXMutablePlist(QXNewMask(QXMaskKindRectangle));
        mask = withMaskParameters(mask, maskParametersAtZero(mask, [](QXMaskParameters& p) { p.strength = 0.0f; }));
        const ns::Value DM = ns::replacingValue(D, {"baseMasks", "primary"}, ns::Value(ns::Array{mask}));
        const Difference d = difference(N, family.need("cms-zero-mask", stop, DM, S));
        context.record("cms-zero-primary-mask-preserves-input", identical(d),
                       measure(d));
    }
    {
        family.destination().setDiagnosticImageOrigin(fx::kImageOriginBottomLeft);
        const HalfReadback flipped = family.need("cms-opposite-origin", U, D, S);
        family.destination().setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
        bool mirrored = flipped.size() == N.size();
        double worst = 0.0;
        const std::size_t row = kColorManagedWidth * 4;
        for (std::size_t r = 0; mirrored && r < kColorManagedHeight; ++r)
            for (std::size_t k = 0; k < row; ++k) {
                const double delta =
                    std::fabs(value(flipped, r * row + k) - value(N, (kColorManagedHeight - 1 - r) * row + k));
                if (!(delta < 0.004)) mirrored = false;
                if (std::isfinite(delta)) worst = std::max(worst, delta);
            }
        context.record("cms-source-destination-origin-contract", mirrored,
                       {{"maxAbsoluteError", ns::Value(worst)}});
    }
}

// ---- Outputs, inputs, LUTs and print --------------------------------------------------

// The CPU chain of the colour-managed path without a grade: P2's code values read in
// the state's input space into ACEScct, then `output`'s display transform and its
// display space into extended linear sRGB.
HalfReadback referenceChain(const HalfReadback& pattern, const ns::Value& state, std::int64_t output) {
    std::optional<qx::Error> failed;
    return qxcm::reference::convertWorkingToOutput(qxcm::reference::convertSourceToWorking(pattern, state),
                                                   std::int32_t(output), pattern.size(), failed);
}

// The print look in ACEScct: each pixel's straight colour looked up tetrahedrally and
// mixed with it in linear light, `strength` of the print.
std::vector<QXCompositeRGBA> printReference(std::vector<QXCompositeRGBA> pixels, const Table& look, double strength) {
    for (QXCompositeRGBA& p : pixels) {
        if (!(p.a > 0.0f)) continue;
        const std::array<double, 3> x{p.r / double(p.a), p.g / double(p.a), p.b / double(p.a)};
        const std::array<double, 3> y = look.tetrahedral(x);
        float* channels[3] = {&p.r, &p.g, &p.b};
        for (int c = 0; c < 3; ++c) {
            const double h = (1.0 - strength) * acescctDecode(x[c]) + strength * acescctDecode(y[c]);
            *channels[c] = float(acescctEncode(h) * p.a);
        }
    }
    return pixels;
}

std::string identityCube(const std::string& folder) {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%d %d %d\n", i & 1, (i >> 1) & 1, (i >> 2) & 1);
        text += line;
    }
    const std::string path = ns::appendPathComponent(folder, "cms-identity-input.cube");
    return ns::writeFileAtomically(path, std::string_view(text), nullptr) ? path : std::string();
}

void outputsInputsAndPrint(ManagedFamily& family) {
    Context& context = family.context();
    const ns::Value& D = family.document;
    const QXUniforms& U = family.uniforms;
    const HalfReadback P2 = managedPattern();
    writeTile(family.source(), P2);

    family.setState("mode", ns::Value(2));
    for (std::int64_t o = 1; o <= 10; ++o) {
        family.setState("output", ns::Value(o));
        const std::string number = std::to_string(o);
        const HalfReadback frame = family.need("cms-output-" + number + "-render", U, D, family.state);
        const Difference d = difference(referenceChain(P2, family.state, o), frame);
        context.record("cms-output-" + number + "-single-ODT-cpu-parity",
                       d.maxAbsoluteError < 0.02 && d.nonfiniteComponents == 0, measure(d));
    }

    family.setState("output", ns::Value(kOutputRec709));
    for (const ns::Value& space : QXManagedInputSpaces().array()) {
        family.setState("input", space["id"]);
        const std::string id = std::to_string(space["id"].integerValue());
        const HalfReadback frame = family.need("cms-input-" + id + "-render", U, D, family.state);
        const Difference d = difference(frame, referenceChain(P2, family.state, kOutputRec709));
        context.record("cms-input-" + id + "-cpu-parity", d.maxAbsoluteError < 0.01 && d.nonfiniteComponents == 0,
                       measure(d));
    }

    family.setState("input", ns::Value(kCameraSpace));
    const std::string cube = identityCube(context.runtimePath());
    const HalfReadback I = family.need("cms-camera-identity-LUT-reference", U, D, family.state);
    family.setState("mode", ns::Value(3));
    {
        const Attempt withLUT =
            family.attempt(U, D, family.state, ns::Value(ns::Dictionary{{"input", ns::Value(cube)}}));
        const Difference d = difference(I, withLUT.frame);
        context.record("cms-input-LUT-same-single-input-and-ODT-chain",
                       withLUT.ok && !cube.empty() && d.maxAbsoluteError < 0.001 && d.nonfiniteComponents == 0,
                       measure(d));
        context.record("cms-input-LUT-missing-resource-fails-explicitly",
                       refusedByRenderer(family.attempt(U, D, family.state)));
    }

    family.setState("mode", ns::Value(2));
    family.setState("output", ns::Value(kOutputP3));
    const HalfReadback PB = family.need("cms-print-baseline-p3", U, D, family.state);
    QXUniforms printed = U;
    printed.filmPrint.x = 1.0f;
    printed.filmPrint.y = 0.6f;
    printed.film.mix = 0.8f;
    const HalfReadback K = family.need("cms-print-before-p3-output", printed, D, family.state);
    {
        ns::Value DF = QXMutablePlist(D);
        const ns::Value layer = QXInsertTool(DF, "film", "base:film");
        const std::string id = layer["id"].isString() ? layer["id"].string() : std::string();
        DF = withLayerValue(DF, id, "filmPrintLook", ns::Value(1));
        DF = withLayerValue(DF, id, "filmPrintStrength", ns::Value(0.6));
        DF = withLayerValue(DF, id, "filmMix", ns::Value(0.8));
        const HalfReadback L = family.need("cms-independent-print-before-output", U, DF, family.state);
        const Difference same = difference(K, L);
        const Difference changed = difference(K, PB);
        context.record("cms-root-and-extra-print-same-pre-output-result",
                       identical(same) &&
                           changed.changedComponents > 20,
                       measure(same));
    }
    {
        const std::optional<Table> look = readTable(QXFilmPrintLookPath(1));
        HalfReadback expected;
        if (look) {
            const auto working = qxcm::reference::convertSourceToWorking(P2, family.state);
            std::optional<qx::Error> failed;
            expected = qxcm::reference::convertWorkingToOutput(printReference(working, *look, 0.6 * 0.8),
                                                               std::int32_t(kOutputP3), P2.size(), failed);
        }
        const Difference d = difference(K, expected);
        context.record("cms-print-cpu-reference-before-ODT-linear-mix",
                       look && d.maxAbsoluteError < 0.01 && d.nonfiniteComponents == 0, measure(d));
    }

    // The run's block leaves every finishing tool neutral here (the output loop
    // renders output 6 with it), so one display-referred tool is switched on: a
    // channel mixer that moves colour, which the PQ output must refuse.
    family.setState("output", ns::Value(kOutputPQ));
    {
        QXUniforms finishing = U;
        finishing.mixerSectionEnabled = 1.0f;
        finishing.mixerMix = 1.0f;
        finishing.mixerRed = {0.9f, 0.1f, 0.0f, 0.0f};
        context.record("cms-hdr-refuses-unvalidated-bounded-finishing",
                       refusedByRenderer(family.attempt(finishing, D, family.state)));
    }

    family.setState("output", ns::Value(kOutputRec709));
    std::optional<Table> exported;
    {
        const std::string path = ns::appendPathComponent(context.runtimePath(), "cms-v2.cube");
        qx::Error error;
        const bool written =
            family.renderer.exportLUT(path, U, ns::Value(ns::Dictionary{}), ns::Value(), D, family.state, &error);
        if (written) exported = readTable(path);
        context.record("cms-v2-cube-65-declared-output-contract", written && exported && exported->size == 65,
                       {{"error", ns::Value(errorText(error))},
                        {"size", ns::Value(std::int64_t(exported ? exported->size : 0))}});
    }
    {
        const HalfReadback O = family.need("cms-cube-off-grid-direct-reference", U, D, family.state);
        double worst = 0.0;
        bool finite = true;
        for (std::size_t i = 0; exported && i < kPixels; ++i) {
            const double a = value(P2, 4 * i + 3);
            const std::array<double, 3> code{srgbEncode(value(P2, 4 * i) / a), srgbEncode(value(P2, 4 * i + 1) / a),
                                             srgbEncode(value(P2, 4 * i + 2) / a)};
            const std::array<double, 3> looked = exported->trilinear(code);
            for (int c = 0; c < 3; ++c) {
                const double delta = std::fabs(looked[c] - srgbEncode(value(O, 4 * i + c) / a));
                finite = finite && std::isfinite(delta);
                if (std::isfinite(delta)) worst = std::max(worst, delta);
            }
        }
        context.record("cms-cube-off-grid-production-error", exported && finite && worst < 0.015,
                       {{"maxCodeValueError", ns::Value(worst)}});
    }

    {
        const double grey = family.oneStop.empty() ? 0.0 : value(family.oneStop, 0);
        context.record("cms-one-stop-grey-photometric-check", std::fabs(grey - 0.36) < 0.005,
                       {{"linearGrey", ns::Value(grey)}});
    }
    {
        const QXPreviewData preview = family.renderer.preview();
        {
            Comparisons compared;
            const bool held = compared.holds("preview", preview) &&
                              compared.same("preview->size() == QXPreviewBytes", preview->size(), QXPreviewBytes);
            context.record("cms-preview-still-available", held, compared.details());
        }
    }
}

}  // namespace

void QXDiagnosticsColorManaged(Context& context) {
    ManagedFamily family(context);
    // Whatever the source tile held before, it holds again afterwards, and both tiles
    // end with image origin 2.
    const HalfReadback standard = read(family.source(), family.device());
    struct Restore {
        ManagedFamily& family;
        const HalfReadback& standard;
        ~Restore() {
            if (standard.size() == kPixels * 4) writeTile(family.source(), standard);
            family.source().setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
            family.destination().setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
            family.source().setDiagnosticColorSpace(nullptr);
            family.destination().setDiagnosticColorSpace(nullptr);
        }
    } restore{family, standard};
    stateAndNeutralRenders(family);
    outputsInputsAndPrint(family);
}

}  // namespace qx::diagnostics
