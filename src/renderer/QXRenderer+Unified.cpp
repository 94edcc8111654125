// SPDX-License-Identifier: Apache-2.0
// The unified render (mode 5): every tool, base tools and layers alike, runs in
// the order the user arranged, with the output transform as one more entry of
// that order. The primary grade and the print run on the current image in its
// current space; every other tool runs in the native tool renderer through a
// bridge (finite values within the half-float range going in, the untouched
// channels coming back bit for bit), in the current space or, for the display
// tools (look, film, skin), in Rec.709 Gamma 2.4; a tool that grades the 0..1 cube
// (HSL) gets the colour held to it and what lies beyond added back to its result.
// Each tool's result is mixed back over its input by its masks in linear AP1, the
// masks' qualifiers measuring the reference image (the frame in the working space
// before any tool) in linear Rec.709.
// The base tool's exposure runs apart, in linear light, and its dehaze apart in
// Gamma 2.4 code values of the Rec.709 light the host will receive (see dehaze).
#include <algorithm>
#include <cmath>

#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryFinishing.h"
#include "renderer/QXRenderer+PrimaryRender.h"
#include "renderer/QXRenderer.h"

namespace {

using TextureRef = QXPrimaryRender::TextureRef;

constexpr std::string_view kBasePrefix = "base:";

bool displayTool(std::string_view type) { return type == "look" || type == "film" || type == "skin"; }

// A tool whose native stage is a lattice lookup over the 0..1 cube: it goes
// through the bounded bridges, which hand it the colour held to the cube and add
// what lies beyond it back to its result, so the working domain's super-white and
// negative values survive it.
bool boundedTool(std::string_view type) { return type == "hsl"; }

// The space a bridged tool runs in: a gamut and a transfer.
struct ToolSpace {
    std::int32_t gamut, transfer;
};

// One entry of the order: the tool's record, masks and type, and for a layer the
// layer itself (nil for a base tool).
struct UnifiedTool {
    QXUniforms uniforms;
    ns::Value masks;
    std::string type;
    ns::Value layer;
};

class UnifiedRender {
public:
    UnifiedRender(QXRenderer& renderer, QXPrimaryRender& render, const ns::Value& paths, const ns::Value& spider,
                  const ns::Value& tools, qx::Error* error)
        : m_renderer(renderer), m_render(render), m_paths(paths), m_spider(spider), m_tools(tools), m_error(error) {}

    void setReference(TextureRef reference) { m_reference = std::move(reference); }
    // The output's display tone mapping into `gamut` follows the tools met from
    // here on, mapping forward only; -1: none does.
    void setToneAhead(std::int32_t gamut) {
        m_tonedGamut = gamut;
        m_toneFollow = gamut < 0 ? QXFilmToneFollow{} : QXFilmToneFollowFor(m_render.workingGamut, gamut);
    }

    bool primary(UnifiedTool& tool) {
        QXUniforms& u = tool.uniforms;
        u.cm.outputEnabled = 0;
        u.inputSectionEnabled = 0;
        u.cm.workingGamut = float(m_render.gamut);
        u.cm.workingTransfer = float(m_render.transfer);
        if (u.primarySectionEnabled < 0.5f || u.cm.mix <= 0.0f || identityCM(u)) return true;
        QXCMRenderBlock block = QXCMRender(u.cm);
        block.input.displayFlags = 0;
        QXCMRenderUseLinearBridge(block);
        block.flags = QXCMRenderBasisEnabled;
        const CSTParams extra{m_render.gamut, m_render.transfer, m_render.gamut, m_render.transfer, 0};
        const TextureRef input = m_render.current();
        m_render.protectedTextures().protect(input);
        const bool done = m_render.grade(block, extra) && m_render.blend(input, tool.masks, u.cm.mix, "primary", &m_reference);
        m_render.protectedTextures().unprotect(input);
        return done;
    }

    bool film(UnifiedTool& tool) {
        if (!m_render.print(tool.uniforms, tool.masks, &m_reference)) return false;
        tool.uniforms.filmPrint.x = 0;
        return general(tool);
    }

    // Any other tool: through the bridges into the native tool renderer.
    bool general(const UnifiedTool& tool) {
        const QXUniforms& u = tool.uniforms;
        const bool base = tool.layer.isNil();
        ns::Value dictionary = QXNewTool(tool.type);
        if (dictionary.isNil()) return true;
        ns::Dictionary values = QXBaseToolValues(u, tool.type, true);
        ns::Dictionary edited = dictionary.mutableDictionary();
        edited["values"] = ns::Value(values);
        edited["paths"] = toolPaths(tool);
        edited["masks"] = ns::Value(ns::Array{});
        if (base && !m_spider.isNil()) edited["spider"] = m_spider;
        else if (tool.layer.contains("spider")) edited["spider"] = tool.layer["spider"];
        edited["filmFrameKey"] = ns::Value(std::int64_t(u.filmFrameKey));
        dictionary = ns::Value(edited);
        if (QXToolIsNeutral(dictionary)) return true;

        const TextureRef input = m_render.current();
        m_render.protectedTextures().protect(input);
        const bool done = [&] {
            bool neutralNow = false;
            // A part the base tool has run apart is then left out of it.
            auto without = [&](const char* key) {
                values[key] = ns::Value(0.0);
                edited["values"] = ns::Value(values);
                dictionary = ns::Value(edited);
                neutralNow = QXToolIsNeutral(dictionary);
            };
            const bool baseOn = tool.type == "base" && u.baseSectionEnabled > 0.5f;
            if (baseOn && u.exposureEnabled > 0.5f && u.exposure != 0.0f) {
                if (!exposure(u.exposure)) return false;
                without("exposure");
            }
            if (baseOn && !neutralNow && u.dehazeEnabled > 0.5f && u.dehaze != 0.0f) {
                if (!dehaze(values["dehaze"])) return false;
                without("dehaze");
            }
            if (!neutralNow) {
                if (tool.type == "lens") {
                    if (!lens(u)) return false;
                } else if (!bridged(tool.type, dictionary, u, spaceOf(tool.type))) {
                    return false;
                }
            }
            return m_render.blend(input, tool.masks, 1.0f, tool.type, &m_reference);
        }();
        m_render.protectedTextures().unprotect(input);
        return done;
    }

private:
    ns::Value toolPaths(const UnifiedTool& tool) const {
        if (!tool.layer.isNil()) return tool.layer["paths"].isDictionary() ? tool.layer["paths"] : ns::Value(ns::Dictionary{});
        // Of the frame's LUT paths a base tool reads only the looks, and only the
        // looks that apply something; any other path would make every base tool
        // count as active.
        if (tool.type != "look") return ns::Value(ns::Dictionary{});
        return QXActiveLookPaths(QXVisibleBaseToolPaths(m_paths, m_tools), tool.uniforms);
    }

    // 2^exposure in linear light of the current gamut.
    bool exposure(float ev) {
        const std::int32_t g = m_render.gamut, t = m_render.transfer;
        const float gain = std::exp2(ev);
        return m_render.cst(CSTParams{g, t, g, QXCMTransferLinear, 0}) &&
               m_render.named("qxUnifiedExposure", &gain, sizeof gain) &&
               m_render.cst(CSTParams{g, QXCMTransferLinear, g, t, 0});
    }

    // Dehaze alone, before the rest of the base tool. Its veil is a share of a
    // code value's dark level, and its dark channel tells how near a colour lies
    // to its gamut's edge: it keeps a flat field within a third of a stop of its
    // light, and a saturated colour as the other paths keep it, only on Gamma 2.4
    // codes of the light the host receives, which is Rec.709 whatever the output
    // gamut (in a wider gamut a saturated colour's smallest channel is higher, and
    // dehaze read it as hazier). So it runs on Gamma 2.4 codes of the Rec.709
    // light the host will receive: before an output transform whose display tone
    // mapping follows, that mapping's result in the output's gamut taken into
    // Rec.709; its reference goes the same way from the working space. A pixel it
    // leaves as it was comes back bit for bit, any other through the exact
    // inverses (the tone scale's among them), so what the host receives of it is
    // what dehaze made.
    bool dehaze(const ns::Value& amount) {
        ns::Dictionary alone = QXNewTool("base").mutableDictionary();
        alone["values"] = ns::Value(ns::Dictionary{{"dehaze", amount}});
        const QXUnifiedHostCodesWay way = QXUnifiedHostCodes(m_render.gamut, m_render.transfer, m_tonedGamut);
        const QXUnifiedCodesBlock referenceIn =
            QXUnifiedHostCodes(m_render.workingGamut, m_render.workingTransfer, m_tonedGamut).in;
        QXProtectedTextures& held = m_render.protectedTextures();
        const TextureRef input = m_render.current();  // held by the caller
        TextureRef codes, referenceCodes;
        const bool ran = [&] {
            if (!m_render.named("qxUnifiedHostCodes", &way.in, sizeof way.in)) return false;
            codes = m_render.current();
            held.protect(codes);
            m_render.setCurrent(m_reference);
            if (!m_render.named("qxUnifiedHostCodes", &referenceIn, sizeof referenceIn)) return false;
            referenceCodes = m_render.current();
            held.protect(referenceCodes);
            m_render.setCurrent(codes);
            const TextureRef out = tool(ns::Value(std::move(alone)), codes, referenceCodes);
            if (!out) return false;
            m_render.setCurrent(out);
            held.unprotect(referenceCodes);
            referenceCodes = nullptr;
            const TextureRef back = m_render.scratch("");
            if (!back || !m_renderer.managedDispatch("qxUnifiedHostCodesBack", {input, codes, out, back}, &way.back,
                                                     sizeof way.back, nullptr, 0, m_render.entry(), m_error))
                return false;
            m_render.setCurrent(back);
            return true;
        }();
        held.unprotect(codes);
        held.unprotect(referenceCodes);
        return ran;
    }

    ToolSpace spaceOf(std::string_view type) const {
        if (displayTool(type)) return ToolSpace{QXCMGamutRec709, QXCMTransferGamma24};
        return ToolSpace{m_render.gamut, m_render.transfer};
    }

    bool lens(const QXUniforms& u) {
        const TextureRef out = m_render.scratch("");
        if (!out) return false;
        const auto from = m_render.tile(m_render.current()), to = m_render.tile(out);
        if (!m_renderer.renderLens(*from, *to, u, ns::Value(ns::Array{}), m_render.entry(), m_error)) return false;
        m_render.setCurrent(out);
        return true;
    }

    // The native tool renderer with `dictionary` on `input`, whose original
    // reference is `reference`, both code values of the tool's space, into a new
    // scratch texture; null when it fails.
    TextureRef tool(const ns::Value& dictionary, const TextureRef& input, const TextureRef& reference) {
        const TextureRef out = m_render.scratch("");
        if (!out) return nullptr;
        QXFinishingScope finishing(m_renderer);
        m_renderer.setToolCodeValues(true);
        m_renderer.setToolToneFollow(m_toneFollow);
        const bool rendered = m_renderer.renderExtraTool(dictionary, *m_render.tile(input), *m_render.tile(reference),
                                                         *m_render.tile(out), m_render.entry(), m_error);
        m_renderer.setToolCodeValues(false);
        m_renderer.setToolToneFollow({});
        return rendered ? out : nullptr;
    }

    bool bridged(const std::string& type, const ns::Value& dictionary, const QXUniforms& u, const ToolSpace& space) {
        const std::int32_t g = m_render.gamut, t = m_render.transfer;
        const std::int32_t tg = space.gamut, tt = space.transfer;
        if (!m_render.cst(CSTParams{g, t, tg, tt, 0})) return false;

        QXProtectedTextures& held = m_render.protectedTextures();
        const TextureRef toolSpace = m_render.current();
        held.protect(toolSpace);
        TextureRef bridgedInput, bridgedReference;
        const bool bounded = boundedTool(type);
        const char* const bridgeIn = bounded ? "qxUnifiedBoundedIn" : "qxUnifiedBridgeIn";
        const char* const bridgeOut = bounded ? "qxUnifiedBoundedOut" : "qxUnifiedBridgeOut";
        const bool ran = [&] {
            if (!m_render.named(bridgeIn)) return false;
            bridgedInput = m_render.current();
            held.protect(bridgedInput);
            if (type == "skin") {
                if (!m_renderer.isExporting() && (u.skinFaceOnly > 0.5f || u.skinVisualize > 0.5f))
                    m_renderer.prepareFaceSupport(*m_render.tile(bridgedInput));
                else
                    m_renderer.setFaceEntries({});
            }
            // The reference in the tool's space, as the tool would have seen the frame.
            m_render.setCurrent(m_reference);
            if (!m_render.cst(CSTParams{m_render.workingGamut, m_render.workingTransfer, tg, tt, 0}) ||
                !m_render.named(bridgeIn))
                return false;
            bridgedReference = m_render.current();
            held.protect(bridgedReference);
            m_render.setCurrent(bridgedInput);

            const TextureRef out = tool(dictionary, bridgedInput, bridgedReference);
            if (!out) return false;
            m_render.setCurrent(out);
            held.unprotect(bridgedInput);
            held.unprotect(bridgedReference);
            bridgedInput = bridgedReference = nullptr;

            const TextureRef back = m_render.scratch("");
            if (!back || !m_renderer.managedDispatch(bridgeOut, {toolSpace, m_render.current(), back}, nullptr,
                                                     0, nullptr, 0, m_render.entry(), m_error))
                return false;
            m_render.setCurrent(back);
            return true;
        }();
        held.unprotect(bridgedInput);
        held.unprotect(bridgedReference);
        held.unprotect(toolSpace);
        if (!ran) return false;
        return m_render.cst(CSTParams{tg, tt, g, t, 0});
    }

    QXRenderer& m_renderer;
    QXPrimaryRender& m_render;
    const ns::Value& m_paths;
    const ns::Value& m_spider;
    const ns::Value& m_tools;
    qx::Error* m_error;
    TextureRef m_reference;
    std::int32_t m_tonedGamut = -1;
    QXFilmToneFollow m_toneFollow{};
};

}  // namespace

bool QXRenderer::renderUnifiedSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                                     const ns::Value& paths, const ns::Value& spider, const ns::Value& toolDocument,
                                     std::int64_t hostPrimaries, qx::Error* error) {
    // 1. Shared masks resolved; device entry, source texture, budget.
    const ns::Value tools =
        toolDocument.contains("sharedMasks") ? QXResolvedToolDocument(toolDocument) : toolDocument;
    std::unique_ptr<QXPrimaryRender> render =
        QXPrimaryRender::begin(*this, source, destination, QXProtectedTextures::Kind::Counted, error);
    if (!render) return false;

    // 2. A removed base primary tool does not reset the colour-management rows.
    const QXCMSettings cm = uniforms.cm;
    const bool inputOn = uniforms.inputSectionEnabled > 0.5f;
    QXApplyRemovedBaseTools(&uniforms, tools);
    uniforms.cm = cm;
    render->workingGamut = render->gamut = QXCMRoundedID(cm.workingGamut);
    render->workingTransfer = render->transfer = QXCMRoundedID(cm.workingTransfer);

    // 3-4. Carrier and input transform; the result is every tool's reference.
    if (!render->carrier()) return false;
    if (inputOn && !render->inputCST(CSTParams{QXCMRoundedID(cm.inputGamut), QXCMRoundedID(cm.inputTransfer),
                                               render->workingGamut, render->workingTransfer, 0}))
        return false;
    const TextureRef reference = render->current();
    render->protectedTextures().protect(reference);
    UnifiedRender unified(*this, *render, paths, spider, tools, error);
    unified.setReference(reference);

    // 5. The order. A tool before the output transform meets its display tone
    // mapping when that maps forward only (a working space of display code values
    // is first mapped back by the same curve, which the forward mapping undoes).
    const ns::Value& baseMasks = tools["baseMasks"];
    const std::vector<std::string> order = QXUnifiedRenderOrder(tools);
    const std::int32_t outputTransfer = QXCMRoundedID(cm.outputTransfer);
    if (cm.outputEnabled > 0.5f && cm.toneMapping > 0.5f && outputTransfer > 1000 && render->transfer <= 1000 &&
        std::find(order.begin(), order.end(), "output") != order.end())
        unified.setToneAhead(QXCMRoundedID(cm.outputGamut));
    for (const std::string& entry : order) {
        if (entry == "output") {
            unified.setToneAhead(-1);
            if (cm.outputEnabled <= 0.5f) continue;
            const std::int32_t og = QXCMRoundedID(cm.outputGamut), ot = QXCMRoundedID(cm.outputTransfer);
            const std::int32_t flags = cm.toneMapping > 0.5f ? (render->transfer > 1000 ? 2 : 0) + (ot > 1000 ? 1 : 0) : 0;
            if (!render->cst(CSTParams{render->gamut, render->transfer, og, ot, flags})) return false;
            render->gamut = og, render->transfer = ot;
            continue;
        }
        UnifiedTool tool;
        if (entry.starts_with(kBasePrefix)) {
            tool.type = entry.substr(kBasePrefix.size());
            if (QXBaseToolRemoved(tools, tool.type)) continue;
            tool.uniforms = uniforms;
            tool.masks = baseMasks[tool.type];
        } else {
            tool.layer = QXToolWithID(tools, entry);
            if (!tool.layer["type"].isString()) continue;
            tool.uniforms = QXToolUniforms(tool.layer);
            tool.masks = tool.layer["masks"];
            tool.type = tool.layer["type"].string();
        }
        const bool ok = tool.type == "primary" ? unified.primary(tool)
                        : tool.type == "film"  ? unified.film(tool)
                                               : unified.general(tool);
        if (!ok) return false;
    }
    render->protectedTextures().unprotect(reference);

    // 7. Code values while exporting, else linear Rec.709 into the destination's space.
    if (isExporting()) return render->named("qxPrimaryCodeOutput") && render->deliver(destination);
    if (!render->cst(CSTParams{render->gamut, render->transfer, QXCMGamutRec709, QXCMTransferLinear, 0})) return false;
    render->preview();
    return render->destinationProfile(destination, hostPrimaries) && render->deliver(destination);
}
