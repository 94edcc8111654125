// SPDX-License-Identifier: Apache-2.0
// The primary colour-space render (mode 4): the host's frame is taken as code
// values of the input space, transformed into the working space, graded there by
// the base primary tool and the primary layers (each confinable by masks), printed,
// and transformed into the output space. The other tools then run through the
// unmanaged render in a display domain (linear Rec.709), which needs a display
// output; with a Log or linear output the code values go to the host as they are.
//
// A frame whose primary tool is off or removed renders exactly as the unmanaged
// render. A frame that grades nothing hands the host's own texture on unchanged.
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryFinishing.h"
#include "renderer/QXRenderer+PrimaryRender.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kCodeOutputFinishing =
    "当前是 Log／线性码值输出。SDR 修饰工具需要显示输出，请选择 Gamma 输出，或关闭这些工具并保存完整预设。";

// Display gammas of the output list.
bool displayTransfer(std::int32_t transfer) { return transfer >= 1001 && transfer <= 1003; }

// The primary grade of one record (the base tool's, or a layer's with `layer`):
// its grade and, for a layer, its own input and output transforms, then the
// transform that brings the layer's result back into the working space.
bool primaryGrade(QXPrimaryRender& render, const QXUniforms& u, const ns::Value& masks, bool layer) {
    if (u.primarySectionEnabled < 0.5f || u.cm.mix <= 0.0f) return true;
    QXUniforms gradeOnly = u;
    gradeOnly.inputSectionEnabled = 0;
    gradeOnly.cm.outputEnabled = 0;
    // A layer that only converts (its own input transform) still changes the image.
    if (layer ? identityCM(u) : identityCM(gradeOnly)) return true;

    QXCMRenderBlock block = QXCMRender(u.cm);
    block.input.displayFlags = 0;
    QXCMRenderUseLinearBridge(block);
    const std::int32_t wg = render.workingGamut, wt = render.workingTransfer;
    CSTParams extra{wg, wt, wg, wt, 0};
    if (!layer) {
        block.flags = QXCMRenderBasisEnabled;
    } else {
        block.flags = (identityCM(gradeOnly) ? 0u : QXCMRenderBasisEnabled) |
                      (u.inputSectionEnabled > 0.5f ? QXCMRenderInputEnabled : 0u) |
                      (u.cm.outputEnabled > 0.5f ? QXCMRenderOutputEnabled : 0u);
        extra = u.cm.outputEnabled > 0.5f
                    ? CSTParams{QXCMRoundedID(u.cm.outputGamut), QXCMRoundedID(u.cm.outputTransfer), wg, wt, 0}
                    : CSTParams{QXCMRoundedID(u.cm.workingGamut), QXCMRoundedID(u.cm.workingTransfer), wg, wt, 0};
    }

    const QXPrimaryRender::TextureRef input = render.current();
    render.protectedTextures().protect(input);
    const bool done = render.grade(block, extra) && render.blend(input, masks, u.cm.mix, "primary", nullptr);
    render.protectedTextures().unprotect(input);
    return done;
}

bool renderPrimary(QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                   QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider, ns::Value tools,
                   std::int64_t hostPrimaries, qx::Error* error) {
    // 1-2. Shared masks resolved; without the primary tool the unmanaged render.
    if (tools.contains("sharedMasks")) tools = QXResolvedToolDocument(tools);
    if (uniforms.primarySectionEnabled < 0.5f || QXBaseToolRemoved(tools, "primary"))
        return renderer.renderSource(source, destination, uniforms, paths, spider, tools, error);

    // 3. Device entry, source texture, budget.
    std::unique_ptr<QXPrimaryRender> render =
        QXPrimaryRender::begin(renderer, source, destination, QXProtectedTextures::Kind::Set, error);
    if (!render) return false;

    // 4-5.
    QXApplyRemovedBaseTools(&uniforms, tools);
    const bool primaryOn = uniforms.primarySectionEnabled > 0.5f;
    const QXCMSettings& cm = uniforms.cm;
    render->workingGamut = render->gamut = QXCMRoundedID(cm.workingGamut);
    render->workingTransfer = render->transfer = QXCMRoundedID(cm.workingTransfer);
    const std::int32_t wg = render->workingGamut, wt = render->workingTransfer;
    bool neutral = identityCM(uniforms) && !QXFilmPrintActive(uniforms);

    // 6-7. The carrier, then the input transform into the working space.
    if (!render->carrier()) return false;
    if (primaryOn && uniforms.inputSectionEnabled > 0.5f &&
        !render->inputCST(CSTParams{QXCMRoundedID(cm.inputGamut), QXCMRoundedID(cm.inputTransfer), wg, wt, 0}))
        return false;

    // 8-10. The base grade, then the primary layers in display order.
    const ns::Value& baseMasks = tools["baseMasks"];
    if (!primaryGrade(*render, uniforms, baseMasks["primary"], false)) return false;
    const std::vector<std::string> order = QXToolDisplayOrder(tools);
    std::vector<std::string> appliedPrimaries;
    for (const std::string& id : order) {
        const ns::Value layer = QXToolWithID(tools, id);
        if (layer["type"] != ns::Value("primary")) continue;
        const QXUniforms own = QXToolUniforms(layer);
        neutral = neutral && identityCM(own);
        if (!primaryGrade(*render, own, layer["masks"], true)) return false;
        appliedPrimaries.push_back(id);
    }

    // 11. The print of the base tool, then of the film layers.
    if (!render->print(uniforms, baseMasks["film"], nullptr)) return false;
    for (const std::string& id : order) {
        const ns::Value layer = QXToolWithID(tools, id);
        if (layer["type"] != ns::Value("film")) continue;
        const QXUniforms own = QXToolUniforms(layer);
        if (!render->print(own, layer["masks"], nullptr)) return false;
        neutral = neutral && !QXFilmPrintActive(own);
    }

    // 12-13. What the finishing render gets; the output transform.
    const ns::Value finishingTools = QXManagedFinishingDocument(tools, appliedPrimaries);
    std::int32_t og = wg, ot = wt;
    bool outputDone = false;
    if (primaryOn && cm.outputEnabled > 0.5f) {
        if (!render->cst(QXCMRender(cm).output)) return false;
        og = QXCMRoundedID(cm.outputGamut), ot = QXCMRoundedID(cm.outputTransfer);
        outputDone = true;
    }

    // 14-16. The finishing tools.
    const QXUniforms finishing = QXManagedFinishingUniforms(uniforms);
    const ns::Value visiblePaths = QXVisibleBaseToolPaths(paths, finishingTools);
    const bool anyFinishing = !QXPrimaryActiveFinishing(finishing, visiblePaths, spider, finishingTools).empty();
    const bool exporting = renderer.isExporting();

    // 17. A display output: the finishing tools in linear Rec.709.
    if (outputDone && displayTransfer(ot)) {
        if (exporting && !anyFinishing) return render->named("qxPrimaryCodeOutput") && render->deliver(destination);
        if (!render->cst(CSTParams{og, ot, QXCMGamutRec709, QXCMTransferLinear, 0})) return false;
        render->preview();
        if (anyFinishing && !render->finish(finishing, visiblePaths, spider, finishingTools)) return false;
        if (exporting) {
            if (!render->cst(CSTParams{QXCMGamutRec709, QXCMTransferLinear, og, ot, 0}) ||
                !render->named("qxPrimaryCodeOutput"))
                return false;
        } else if (!render->destinationProfile(destination, hostPrimaries)) {
            return false;
        }
        return render->deliver(destination);
    }

    // 18. Log or linear code values go to the host as they are.
    if (anyFinishing) return QXRenderFail(error, kCodeOutputFinishing);
    if (neutral) render->setCurrent(render->sourceTexture());
    else if (!render->named("qxPrimaryCodeOutput")) return false;
    render->preview();
    return render->deliver(destination);
}

}  // namespace

bool QXRenderer::renderPrimarySource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                                     const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                                     std::int64_t hostPrimaries, qx::Error* error) {
    return renderPrimary(*this, source, destination, uniforms, paths, spider, tools, hostPrimaries, error);
}
