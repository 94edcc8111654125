// SPDX-License-Identifier: Apache-2.0
// The frame road: the plug-in state the host asks for at a frame's time (everything
// a render needs, read from the host once and packed as a binary property list) and
// the render of a destination tile with that state.
//
// The state comes back from the host as outside data: the host may cache it, hand
// back another instance's or a damaged copy. Every key is checked before the
// renderer is called; a refused state returns false without an error of its own
// (only a decode error passes through).
#include <cmath>
#include <cstring>
#include <exception>

#include "effect/QXFrameIndex.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "effect/QXAutoGrade.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "plugin/QXPlugIn.h"
#include "renderer/QXRenderer.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

constexpr std::int64_t kStateSchema = 2;

// A schema the render accepts: the number 1 or 2 (an integer, or a real such as
// 2.0 as other writers store it); booleans are not schemas.
bool acceptedSchema(const ns::Value& schema) {
    if (!schema.isInteger() && !schema.isReal()) return false;
    const double value = schema.doubleValue();
    return value == 1.0 || value == 2.0;
}

// The render snapshot with the film grain key of frame `index` in every film layer.
ns::Value snapshotWithFilmKeys(const ns::Value& snapshot, std::int64_t index) {
    if (!snapshot.isDictionary()) return ns::Value(ns::Dictionary{});
    const ns::Value& layers = snapshot["layers"];
    if (!layers.isArray()) return snapshot;
    ns::Array keyed = layers.mutableArray();
    bool changed = false;
    for (ns::Value& layer : keyed) {
        if (!layer.isDictionary() || !layer["type"].isString() || layer["type"].string() != "film") continue;
        const QXUniforms record = QXToolUniforms(layer);
        ns::Dictionary entry = layer.mutableDictionary();
        entry["filmFrameKey"] = ns::Value(QXFilmGrainKey(index, record.film.grainHold, record.film.grainSeed));
        layer = ns::Value(std::move(entry));
        changed = true;
    }
    if (!changed) return snapshot;
    ns::Dictionary copy = snapshot.mutableDictionary();
    copy["layers"] = ns::Value(std::move(keyed));
    return ns::Value(std::move(copy));
}

}  // namespace

bool QXPlugIn::pluginState(ns::Bytes* state, const ns::Time& time, std::uint64_t /*quality*/, qx::Error* error) {
    QXPlugInTelemetry& telemetry = *m_services.telemetry;
    qx::plugin::SpanScope span(telemetry, telemetry.spanBegin("plugin_state", ns::Value()));
    try {
        QXUniforms record;
        QXReadUniforms(m_apiManager, time, &record);

        ns::Time frameDuration = ns::Time::invalid();
        ns::Time start = ns::Time::zero();
        if (auto* timing = m_apiManager ? m_apiManager->api<fx::TimingAPI_v4>() : nullptr) {
            if (const std::optional<ns::Time> d = timing->frameDuration()) frameDuration = *d;
            if (const std::optional<ns::Time> s = timing->startTimeForEffect()) start = *s;
        }
        const std::int64_t index = QXFrameIndex(time, start, frameDuration);
        record.filmFrameKey = QXFilmGrainKey(index, record.film.grainHold, record.film.grainSeed);

        const QXAssetState assets = QXReadAssets(m_apiManager, time);
        const ns::Value document = QXReadTools(m_apiManager, time).document();
        adoptToolCanvasDocument(document);
        if (m_bridge) {
            m_bridge->publishUniforms(&record, document, time);
            m_bridge->publishAssets(assets, time);
        }

        double copyAutoGrade = 0;
        auto* reader = m_apiManager ? m_apiManager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
        if (!reader || !reader->getFloatValue(&copyAutoGrade, QXCopyAutoGradeParameterID, time)) copyAutoGrade = 0;

        const ns::Value tools = snapshotWithFilmKeys(QXToolRenderSnapshot(document, time), index);

        std::int64_t primaries = -1;
        if (auto* gamut = m_apiManager ? m_apiManager->api<fx::ColorGamutAPI_v2>() : nullptr) {
            primaries = gamut->colorPrimaries().value_or(-1);
        }

        const ns::Value& colorManagement = assets.colorManagement();
        const ns::Value dictionary(ns::Dictionary{
            {"uniforms", ns::Value::data(&record, sizeof record)},
            {"schema", ns::Value(static_cast<long long>(kStateSchema))},
            {"paths", assets.paths().isDictionary() ? assets.paths() : ns::Value(ns::Dictionary{})},
            {"spider", assets.spiderMesh().isData() ? assets.spiderMesh() : ns::Value::data(ns::Bytes())},
            {"colorManagement", colorManagement.isNil() ? ns::Value(ns::Dictionary{}) : colorManagement},
            {"tools", tools},
            {"copyAuto", ns::Value(copyAutoGrade > 0.5)},
            {"hostPrimaries", ns::Value(static_cast<long long>(primaries))},
        });
        std::optional<ns::Bytes> data = ns::writePropertyList(dictionary, ns::PropertyListFormat::Binary, error);
        if (!data) return false;
        if (state) *state = std::move(*data);
        return true;
    } catch (const std::exception& exception) {
        qx::fail(error, fx::kFxPlugErrorDomain, 1, exception.what());
        return false;
    } catch (...) {
        qx::fail(error, fx::kFxPlugErrorDomain, 1, std::string());
        return false;
    }
}

bool QXPlugIn::renderDestinationImage(const fx::ImageTile* destination,
                                      const std::vector<const fx::ImageTile*>& sources, const ns::Bytes& pluginState,
                                      const ns::Time& time, qx::Error* error) {
    // Checks, in order; a refused state is not an error of the effect's own.
    if (sources.empty() || !sources.front() || !destination) return false;
    const fx::ImageTile& source = *sources.front();
    const fx::SurfaceRef surface = source.ioSurface();
    if (!surface || !destination->ioSurface() || pluginState.empty()) return false;
    const std::optional<ns::Value> decoded = ns::readPropertyList(pluginState, error);
    if (!decoded || !decoded->isDictionary()) return false;
    const ns::Value& state = *decoded;
    const ns::Value& packed = state["uniforms"];
    if (!acceptedSchema(state["schema"]) || !packed.isData() || packed.bytes().size() != sizeof(QXUniforms)) {
        return false;
    }
    if (!state["paths"].isDictionary()) return false;

    // Only the length was checked: the lanes are outside data too, and a stage may
    // index a table or divide by what it reads, so they are admitted before any
    // stage sees them.
    QXUniforms record;
    std::memcpy(&record, packed.bytes().data(), sizeof record);
    QXAdmitUniforms(&record);
    const ns::Value& tools = state["tools"];
    const ns::Value& layers = tools["layers"];
    const ns::Value& primaries = state["hostPrimaries"];
    const std::int64_t hostPrimaries =
        primaries.isInteger() || primaries.isReal() ? primaries.integerValue() : std::int64_t{-1};

    QXPlugInTelemetry& telemetry = *m_services.telemetry;
    bool rendered = false;
    qx::Error failure;
    const std::uint64_t renderSpan = telemetry.spanBegin(
        "render", ns::Value(ns::Dictionary{
                      {"width", ns::Value(static_cast<unsigned long long>(surface->width()))},
                      {"height", ns::Value(static_cast<unsigned long long>(surface->height()))},
                      {"layer_count", ns::Value(static_cast<unsigned long long>(layers.isArray() ? layers.count() : 0))},
                  }));
    const bool first = !m_betaFirstRenderStarted.exchange(true);
    const std::uint64_t firstSpan = first ? telemetry.spanBegin("first_render", ns::Value()) : 0;
    try {
        // The renderer serialises itself; the effect's lock is not held here.
        rendered = m_renderer->renderSource(source, *destination, record, state["paths"], state["spider"], tools,
                                            state["colorManagement"], hostPrimaries, &failure);
    } catch (const std::exception& exception) {
        // An exception that escapes the renderer still never reaches the host.
        qx::fail(&failure, QXRendererErrorDomain, 1, exception.what());
        rendered = false;
    } catch (...) {
        qx::fail(&failure, QXRendererErrorDomain, 1, QXRendererDefaultFailure);
        rendered = false;
    }
    const ns::Value status(ns::Dictionary{{"status", ns::Value(rendered ? "passed" : "failed")}});
    telemetry.spanEnd(renderSpan, status);
    if (first) telemetry.spanEnd(firstSpan, status);
    const bool failed = !rendered;
    if (failed) {
        const bool described = !failure.domain.empty();
        try {
            telemetry.event("render_error", ns::Value(QXBetaErrorFields(described ? &failure : nullptr, "render_source")));
        } catch (...) {
        }
        if (error && described) *error = failure;
        return false;
    }

    try {
        m_renderer->captureScopeTile(destination, time);
    } catch (...) {
    }

    const fx::Rect bounds = source.imagePixelBounds();
    const double pixelAspect = source.pixelAspect();
    bool copyAuto = state["copyAuto"].isBoolean() || state["copyAuto"].isNumber() ? state["copyAuto"].boolValue()
                                                                                    : false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        const double width = static_cast<double>(bounds.width());
        const double height = static_cast<double>(bounds.height());
        m_toolSourceAspect = width < 1 || height < 1 || !(pixelAspect > 0) || !std::isfinite(pixelAspect)
                                 ? 0.0f
                                 : static_cast<float>(pixelAspect * width / height);
        if (m_toolCaptureEnabled && !m_trackingActive.load(std::memory_order_acquire)) {
            m_toolSourceFrame = qx::GrayFrame();
            m_toolSourceTime = time;
        }
    }
    bool analyse = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (!copyAuto) {
            m_copyAnalyzed = false;
        } else if (!m_copyAnalyzed) {
            m_copyAnalyzed = true;
            analyse = true;
        }
    }
    if (analyse) {
        const QXPreviewData preview = m_renderer->preview();
        const ns::Value values = preview ? QXAutoGrade(*preview) : ns::Value();
        if (values.isDictionary()) {
            std::weak_ptr<QXPlugIn*> alive = m_alive;
            ns::mainQueue().async([alive, values]() {
                if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) (*effect)->applyValues(values);
            });
        }
    }
    return true;
}
