// SPDX-License-Identifier: Apache-2.0
// LUT export: a .cube file can hold only a per-pixel colour mapping, so the export
// first refuses every grade that depends on image content, position or time, each
// with its own message; then it renders a lattice of input colours through the top
// render entry and writes the results as text, atomically.
//
// The three steps are a chain of overloads: the colour-management checks, the
// tool-document checks, the lattice render and writer. Each takes the renderer
// lock; the render inside takes it again.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXManagedColorState.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXLUTExport.h"
#include "renderer/QXRenderer.h"

namespace {

// Each message goes to QXRenderFail at one or more of the checks below. Those about lost content
// point the user to saving the full preset, which can hold what a table cannot.
constexpr const char* kBadState = "色彩管理状态无效。";
constexpr const char* kHDROutput = "PQ/HLG 交付需要明确的亮度与范围，请保存完整预设；当前静态 Cube 输出为 sRGB。";
constexpr const char* kContentTools = "纹理、清晰度或去朦胧依赖画面内容，不能完整保存到 Cube；请保存完整预设。";
constexpr const char* kMosaic = "局部马赛克属于空间处理，请保存完整预设。";
constexpr const char* kBadDocument = "工具或蒙版数据损坏，未更改原工程";
constexpr const char* kLevel = "水平校正属于空间处理，请保存完整预设。";
constexpr const char* kStamp = "仿制图章属于空间处理，请保存完整预设。";
constexpr const char* kBaseLens = "镜头修复与肤色区域显示无法保存到 Cube，请保存完整预设。";
constexpr const char* kLensLayer = "镜头畸变属于空间处理，请保存完整预设。";
constexpr const char* kFaceSkin =
    "人脸限定肤色保护属于空间选区，Cube 无法保存。请保存完整预设，或关闭人脸限定后导出。";
constexpr const char* kSkinLayer = "新增肤色层含人脸空间选区，请保存完整预设。";
constexpr const char* kBaseFilm =
    "当前胶片含晕光、辉光、颗粒或暗角，无法完整保存到静态 Cube。请保存完整预设，或关闭这些处理后再导出。";
constexpr const char* kFilmLayer = "新增胶片层含空间或时间处理，无法完整保存到静态 Cube。请保存完整预设。";
constexpr const char* kBaseMasks =
    "当前调色含空间蒙版或跟踪，Cube 无法保存这些信息。请先保存完整预设，或移除蒙版后导出。";
constexpr const char* kLayerMasks = "新增工具含蒙版，无法完整导出为 Cube。请保存完整预设。";
constexpr const char* kFilmSpatial = "胶片空间和颗粒处理不能保存到静态 Cube，请保存完整预设。";
constexpr const char* kNoLattice = "无法分配 LUT 色格";
constexpr const char* kBadOutput = "LUT 输出含无效值";

// The type is tested first, so a flag that is missing or not a number counts as off.
bool isTrue(const ns::Value& v) { return v.isNumber() && v.boolValue(); }

// An empty string counts as no path, the same as a missing key.
bool hasPath(const ns::Value& paths, const char* key) {
    const ns::Value& v = paths[key];
    return v.isString() && !v.string().empty();
}

const ns::Array& layersOf(const ns::Value& tools) { return tools["layers"].array(); }

bool layerIs(const ns::Value& layer, const char* type) {
    return layer["type"].isString() && layer["type"].string() == type;
}

// Only the x lane, the switch, is read here. The amount in y is tested apart: the base
// visualisation is refused even at an amount of zero, a skin layer's only above it.
bool skinSectionOn(const QXUniforms& u) { return u.skinProtection.x > 0.5f; }

// Texture, clarity and dehaze read the picture around a pixel: on in the base section.
bool contentToolsOn(const QXUniforms& u) {
    // Written as a negated comparison, so a NaN switch also counts as off.
    if (!(u.baseSectionEnabled > 0.5f)) return false;
    // A tool counts only when it is switched on and its amount is not zero: clarity enabled at 0
    // does not block an export.
    return (u.textureEnabled > 0.5f && u.texture != 0.0f) || (u.clarityEnabled > 0.5f && u.clarity != 0.0f) ||
           (u.dehazeEnabled > 0.5f && u.dehaze != 0.0f);
}

// The amounts stay as they are; with the switches at zero, contentToolsOn is false whatever they
// hold.
void switchOffContentTools(QXUniforms* u) {
    u->textureEnabled = 0.0f;
    u->clarityEnabled = 0.0f;
    u->dehazeEnabled = 0.0f;
}

// The document with texture, clarity and dehaze switched off in every layer's own
// values, as the export switches them off in the base uniforms: a layer would
// otherwise render them into the lattice, where they mean nothing.
ns::Value withoutLayerContentTools(const ns::Value& tools) {
    // A nil document takes this way out too, as when the last overload is called without the tool
    // checks and m_toolDocument was never set.
    if (!tools.isDictionary() || !tools["layers"].isArray()) return tools;
    ns::Array layers = tools["layers"].mutableArray();
    for (ns::Value& layer : layers) {
        if (!layer.isDictionary()) continue;
        ns::Dictionary entry = layer.mutableDictionary();
        ns::Dictionary values = layer["values"].mutableDictionary();
        // The zeros are written even where the layer has no such keys.
        for (const char* key : {"textureEnabled", "clarityEnabled", "dehazeEnabled"}) values[key] = ns::Value(0.0);
        // `values` and `entry` are local copies, so each must be stored back into its parent or
        // the change is lost.
        entry["values"] = ns::Value(std::move(values));
        layer = ns::Value(std::move(entry));
    }
    ns::Dictionary copy = tools.mutableDictionary();
    copy["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(copy));
}

// Clears a renderer field on every way out of the step that set it.
struct ClearOnExit {
    // Held by reference, so the field must outlive the guard. Callers declare the guard after the
    // lock, and destruction runs in reverse, so the field is cleared while the lock is still held.
    ns::Value& field;
    ~ClearOnExit() { field = ns::Value(); }
};

// Leaving sets the flag to false rather than to its earlier value, so these scopes must not be
// nested.
struct ExportingScope {
    QXRenderer& renderer;
    explicit ExportingScope(QXRenderer& r) : renderer(r) { renderer.setExporting(true); }
    ~ExportingScope() { renderer.setExporting(false); }
};

// A float lane written as an integer: truncated, 0 when not finite, held to the
// range of int so that an out-of-range value cannot overflow the conversion.
long truncated(float v) {
    // NaN has to go before the clamp, which cannot order it, and before the integer conversion,
    // which is undefined for it.
    if (!std::isfinite(v)) return 0;
    // Done in double because a float cannot hold the largest int exactly. 2.9 gives 2, -2.9 gives
    // -2, and 3e9 is held to 2147483647.
    const double t = std::trunc(double(v));
    return long(std::clamp(t, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// std::to_chars ignores the locale, so the decimal sign is a point everywhere. The longest text a
// float sample can lead to is about -4.4e39: a sign, 40 digits, the point and 8 decimals, 50
// characters in a buffer of 64.
void appendFixed8(std::string& text, double v) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 8);
    text.append(buffer, r.ptr);
}

}  // namespace

// ---- Text and lattice ---------------------------------------------------------------

float QXExportSRGBToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

double QXExportLinearToSRGB(double v) {
    // Negative values take the straight segment, so pow never gets a negative base. NaN fails the
    // comparison and comes out of pow as NaN, which QXExportCubeText then catches. Values above 1
    // are not clamped.
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.41666666) - 0.055;
}

// `n` must be at least 2, because the level step divides by n - 1.
std::vector<float> QXExportLattice(int n) {
    const std::size_t side = std::size_t(n);
    std::vector<float> rgba(side * side * side * 4);
    std::vector<float> level(side);
    // Levels are evenly spaced in sRGB code values and then made linear, the form the render
    // takes. With n = 33, level 16 is 0.5 encoded and about 0.214 linear.
    for (std::size_t i = 0; i < side; ++i) level[i] = QXExportSRGBToLinear(float(i) / float(n - 1));
    float* p = rgba.data();
    // Red runs fastest, then green, then blue, the order a .cube file lists its points in. Seen as
    // a texture n*n wide and n high, a point lies at x = g*n + r, y = b: for n = 33, r = 2, g = 1,
    // b = 3 that is x = 35, y = 3, point 3302.
    for (std::size_t b = 0; b < side; ++b)
        for (std::size_t g = 0; g < side; ++g)
            for (std::size_t r = 0; r < side; ++r, p += 4) {
                p[0] = level[r];
                p[1] = level[g];
                p[2] = level[b];
                p[3] = 1.0f;
            }
    return rgba;
}

// `rgba` must hold n*n*n points of four floats in the lattice's order; alpha is not written.
std::optional<std::string> QXExportCubeText(const float* rgba, int n) {
    const std::size_t points = std::size_t(n) * std::size_t(n) * std::size_t(n);
    std::string text;
    // A line of three values such as 0.12345678 takes 3 * 10 digits and points, two spaces and a
    // newline, 33 bytes; 256 more cover the header. Longer values only make the string grow.
    text.reserve(points * 33 + 256);
    text += "TITLE \"Quilo调色\"\n";
    text += "# 包含 CST 与逐像素颜色；不包含纹理、清晰度和逐画面分析。\n";
    text += "LUT_3D_SIZE " + std::to_string(n) + "\n";
    // The domain describes the input code values, which the lattice covers from 0 to 1. Output
    // values may lie outside it.
    text += "DOMAIN_MIN 0 0 0\n";
    text += "DOMAIN_MAX 1 1 1\n";
    for (std::size_t i = 0; i < points; ++i) {
        const float* p = rgba + i * 4;
        for (int c = 0; c < 3; ++c) {
            // Reverses the lattice's conversion to linear, so a render that changes nothing writes
            // back the grid's own code values, up to rounding.
            const double encoded = QXExportLinearToSRGB(double(p[c]));
            // One bad channel gives up the whole text, as a table with a gap would shift every
            // later point.
            if (!std::isfinite(encoded)) return std::nullopt;
            if (c) text += ' ';
            appendFixed8(text, encoded);
        }
        text += '\n';
    }
    return text;
}

std::optional<std::string> QXExportStateJSON(const ns::Value& state) {
    ns::JSONWriteOptions options;
    // Sorted keys make the text independent of the order in which the state was built.
    options.sortedKeys = true;
    return ns::valueToJSON(state, options, nullptr);
}

std::string QXExportManagedLines(const ns::Value& state, const QXUniforms& u) {
    std::string text;
    if (QXPrimaryColorState(state)) {
        const QXCMSettings& cm = u.cm;
        // With its stage off, the input or output field reports the working pair instead: a
        // working pair of 3/1 with the output stage off is written as output=3/1.
        const bool input = u.inputSectionEnabled > 0.5f;
        const bool output = cm.outputEnabled > 0.5f;
        auto pair = [](float transfer, float gamut) {
            return std::to_string(truncated(transfer)) + "/" + std::to_string(truncated(gamut));
        };
        text += "# V3 input/output: code values defined by enabled primary CST stages; a disabled primary passes "
                "unmanaged host code values.\n";
        text += "# PRIMARY_CST enabled=" + std::string(u.primarySectionEnabled > 0.5f ? "1" : "0") +
                " input=" + (input ? pair(cm.inputTransfer, cm.inputGamut) : pair(cm.workingTransfer, cm.workingGamut)) +
                " working=" + pair(cm.workingTransfer, cm.workingGamut) +
                " output=" + (output ? pair(cm.outputTransfer, cm.outputGamut) : pair(cm.workingTransfer, cm.workingGamut)) +
                " mapping=" + std::to_string(truncated(cm.toneMapping)) + "\n";
    } else {
        text += "# V2 input: declared camera/LUT code values, or sRGB in host mode. Output: sRGB / Rec.709.\n";
    }
    // A state that cannot be written as JSON just leaves this line out; the export goes on. The
    // text has to stay on one line, since a # covers only its own line.
    if (const std::optional<std::string> json = QXExportStateJSON(state)) text += "# QUILO_CMS_STATE " + *json + "\n";
    return text;
}

// ---- The chain ----------------------------------------------------------------------

bool QXRenderer::exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths,
                           const ns::Value& spider, const ns::Value& tools, const ns::Value& colorManagement,
                           qx::Error* error) {
    // Held until return, because the state is handed to the last overload through a member that
    // another export would overwrite.
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    if (error) *error = qx::Error();
    if (!colorManagement.isNil() && !colorManagement.isDictionary()) return QXRenderFail(error, kBadState);
    // An empty dictionary counts as unmanaged.
    const bool managed = colorManagement.count() != 0;
    if (managed) {
        if (!QXManagedColorValid(colorManagement, error)) return false;
        const ns::Value& output = colorManagement["output"];
        const bool hdrOutput = output.isNumber() && (output.doubleValue() == 6.0 || output.doubleValue() == 7.0);
        const ns::Value& mode = colorManagement["mode"];
        // A mode that is missing or not a number is treated like any mode other than 1, so HDR
        // output is refused there too.
        if (!(mode.isNumber() && mode.doubleValue() == 1.0) && hdrOutput) return QXRenderFail(error, kHDROutput);
        // Only a managed export refuses these tools. An unmanaged one passes and has them switched
        // off just before the render, which the header line of the cube text states.
        bool content = contentToolsOn(uniforms);
        for (const ns::Value& layer : layersOf(tools)) content = content || contentToolsOn(QXToolUniforms(layer));
        if (content) return QXRenderFail(error, kContentTools);
    }
    // The overloads below have no parameter for the state. The last one reads this member, and nil
    // there selects the unmanaged lattice.
    m_exportManagedState = managed ? colorManagement : ns::Value();
    ClearOnExit clear{m_exportManagedState};
    return exportLUT(url, uniforms, paths, spider, tools, error);
}

bool QXRenderer::exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths,
                           const ns::Value& spider, const ns::Value& tools, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    if (error) *error = qx::Error();
    // 1-2. Mosaic, then the document itself.
    if (isTrue(tools["mosaic"]["enabled"])) return QXRenderFail(error, kMosaic);
    // A nil document is allowed and means no tools; anything else must validate before the later
    // steps read it.
    if (!tools.isNil() && !QXValidToolDocument(tools)) return QXRenderFail(error, kBadDocument);
    // 3. Removed base tools.
    QXApplyRemovedBaseTools(&uniforms, tools);
    // From here on the filtered paths and spider data replace the arguments; passing the originals
    // on would bring removed base tools back into the lattice.
    const ns::Value visiblePaths = QXVisibleBaseToolPaths(paths, tools);
    const ns::Value spiderBlob = QXBaseToolRemoved(tools, "spider") ? ns::Value::data(ns::Bytes()) : spider;
    // 4-5. Level rotation and clone stamps.
    const ns::Value& rotation = tools["levelRotation"];
    // A rotation kept for measuring only does not move the picture, so it does not block the
    // export.
    if (!isTrue(tools["levelMeasureOnly"]) && rotation.isNumber() && rotation.doubleValue() != 0.0)
        return QXRenderFail(error, kLevel);
    // A stamp that is present but not enabled passes.
    for (const ns::Value& mask : tools["sharedMasks"].array())
        if (mask.contains("stampSource") && isTrue(mask["enabled"])) return QXRenderFail(error, kStamp);
    // 6-7. Lens repair and the skin visualisation.
    const bool baseLens = uniforms.lensSectionEnabled > 0.5f && (uniforms.lensStrength != 0.0f || uniforms.lensScale != 1.0f);
    // Lens repair is neutral at strength 0 with scale 1; a change in either refuses the export,
    // but only while its section is on.
    if (baseLens || (skinSectionOn(uniforms) && uniforms.skinVisualize > 0.5f)) return QXRenderFail(error, kBaseLens);
    for (const ns::Value& layer : layersOf(tools))
        if (layerIs(layer, "lens") && !QXToolIsNeutral(layer)) return QXRenderFail(error, kLensLayer);
    // 8. Face-limited skin protection, judged as the base pass would run it.
    QXUniforms pass = uniforms;
    // A strength with no file behind it must not count as grading in the skin check below. The
    // input strength is kept when inputProfile is set, as it then needs no path.
    if (!hasPath(visiblePaths, "input") && pass.inputProfile == 0.0f) pass.preLUTStrength = 0.0f;
    if (!hasPath(visiblePaths, "look0")) pass.postLUTStrength = 0.0f;
    // The pointers lead into `pass`, so look1 to look4 clear lanes x to w of the copy; look0 is
    // postLUTStrength above.
    float* extra[4] = {&pass.extraPostLUTStrengths.x, &pass.extraPostLUTStrengths.y, &pass.extraPostLUTStrengths.z,
                       &pass.extraPostLUTStrengths.w};
    for (int i = 1; i <= 4; ++i)
        if (!hasPath(visiblePaths, ("look" + std::to_string(i)).c_str())) *extra[i - 1] = 0.0f;
    // Has to follow the zeroing above, so that sections left without a file can be seen as
    // neutral.
    QXBypassNeutralSections(&pass);
    // As in the pass: black and white without a mix is off. Left on, it would count
    // as grading and wake the (face-limited by default) skin protection of every
    // grade, refusing exports the render itself treats as plain colour.
    if (!(pass.cm.blackWhiteMix > 0.0f)) pass.blackWhiteSectionEnabled = 0.0f;
    // Comes last, once the other sections are settled, since any still on would keep the skin
    // protection awake.
    QXBypassIdleSkin(&pass);
    if (pass.skinFaceOnly > 0.5f && skinSectionOn(pass) && pass.skinProtection.y > 0.0f) return QXRenderFail(error, kFaceSkin);
    // 9. Skin layers with a face selection or the visualisation.
    for (const ns::Value& layer : layersOf(tools)) {
        if (!layerIs(layer, "skin")) continue;
        const QXUniforms u = QXToolUniforms(layer);
        if (skinSectionOn(u) && u.skinProtection.y > 0.0f && (u.skinFaceOnly > 0.5f || u.skinVisualize > 0.5f))
            return QXRenderFail(error, kSkinLayer);
    }
    // 10-11. Films with spatial or temporal parts.
    if (QXFilmActive(uniforms) && QXFilmSpatialActive(uniforms.film)) return QXRenderFail(error, kBaseFilm);
    for (const ns::Value& layer : layersOf(tools)) {
        if (!layerIs(layer, "film")) continue;
        const QXUniforms u = QXToolUniforms(layer);
        if (QXFilmActive(u) && QXFilmSpatialActive(u.film)) return QXRenderFail(error, kFilmLayer);
    }
    // 12-13. Masks.
    for (const auto& [type, masks] : tools["baseMasks"].dictionary())
        if (masks.isArray() && masks.count() != 0) return QXRenderFail(error, kBaseMasks);
    // As with the base masks, a list that is not empty is enough to refuse: no enabled flag is
    // read, unlike for clone stamps.
    for (const ns::Value& layer : layersOf(tools))
        if (layer["masks"].isArray() && layer["masks"].count() != 0) return QXRenderFail(error, kLayerMasks);
    // 14. The lattice, with the uniforms of step 3 (not the copy of step 8).
    m_toolDocument = tools;
    ClearOnExit clear{m_toolDocument};
    return exportLUT(url, uniforms, visiblePaths, spiderBlob, error);
}

bool QXRenderer::exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths, qx::Error* error) {
    // Callers without spider data pass an empty blob, the same value a removed spider tool gets.
    return exportLUT(url, uniforms, paths, ns::Value::data(ns::Bytes()), error);
}

bool QXRenderer::exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths,
                           const ns::Value& spider, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    if (error) *error = qx::Error();
    // Repeated here because this overload can be called directly, without the film checks of the
    // tool step.
    if (QXFilmActive(uniforms) && QXFilmSpatialActive(uniforms.film)) return QXRenderFail(error, kFilmSpatial);

    QXDeviceEntryRef entry = device(0, error);
    if (!entry) return false;
    const bool managed = !m_exportManagedState.isNil();
    // Managed exports use their own lattice size and full floats; the others go through half
    // floats both ways.
    const int n = managed ? QXExportManagedLatticeSize : QXExportLatticeSize;
    // Each row holds one blue level as n blocks of n reds, which matches the lattice's memory
    // order, so it uploads without rearranging.
    const std::size_t width = std::size_t(n) * std::size_t(n), height = std::size_t(n);
    const mtl::PixelFormat format = managed ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float;
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
    // Shared storage lets the CPU fill the input and read the output directly, with no blit
    // between.
    d.storageMode = mtl::StorageMode::Shared;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    const std::shared_ptr<mtl::Texture> input = entry->device->newTexture(d);
    const std::shared_ptr<mtl::Texture> output = input ? entry->device->newTexture(d) : nullptr;
    if (!input || !output) return QXRenderFail(error, kNoLattice);

    std::vector<float> lattice = QXExportLattice(n);
    const mtl::Region region = mtl::Region::make2D(0, 0, width, height);
    if (managed) {
        // The row stride is width times the texel size: four channels of 4 bytes make 16 here,
        // four halves make 8 below.
        input->replaceRegion(region, 0, lattice.data(), width * 16);
    } else {
        std::vector<std::uint16_t> halves(lattice.size());
        mtl::convertFloatToHalf(lattice.data(), halves.data(), lattice.size());
        input->replaceRegion(region, 0, halves.data(), width * 8);
    }
    const std::uint64_t registry = entry->device->registryID();
    QXExportTile source(input, registry);
    QXExportTile destination(output, registry);

    // The lattice holds no picture: what reads neighbourhoods has nothing to read.
    switchOffContentTools(&uniforms);
    const ns::Value tools = withoutLayerContentTools(m_toolDocument);
    bool rendered = false;
    {
        // The inner block ends the exporting flag as soon as the render returns, on failure as
        // well.
        ExportingScope exporting(*this);
        rendered = renderSource(source, destination, uniforms, paths, spider, tools, m_exportManagedState, 0, error);
    }
    if (!rendered) return false;

    if (managed) {
        // The lattice buffer is reused for the result, as the input colours are no longer needed
        // and the size is the same. Reading at once relies on renderSource having finished its
        // work on the output.
        output->getBytes(lattice.data(), width * 16, region, 0);
    } else {
        std::vector<std::uint16_t> halves(lattice.size());
        output->getBytes(halves.data(), width * 8, region, 0);
        mtl::convertHalfToFloat(halves.data(), lattice.data(), lattice.size());
    }
    std::optional<std::string> text = QXExportCubeText(lattice.data(), n);
    if (!text) return QXRenderFail(error, kBadOutput);
    // Put in front of the title, as comment lines. The state member is still set here, because its
    // guard in the first overload runs only after this call returns.
    if (managed) text->insert(0, QXExportManagedLines(m_exportManagedState, uniforms));
    // The only write to `url`, so a failure in any earlier step leaves a file already there
    // untouched.
    return ns::writeFileAtomically(url, std::string_view(*text), error);
}
