// SPDX-License-Identifier: Apache-2.0
// The effect object: construction and teardown, properties, parameters, custom
// parameter classes and views, reactions to parameter changes, tile rectangles and
// the requests other parts of the program post (automatic grade, white balance,
// viewer white-balance pick). The frame road is in QXPlugIn+Render.cpp, the tool
// host in QXPlugIn+ToolHost.cpp.
#include "plugin/QXPlugIn.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "tracking/QXToolCapture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <utility>

#include "appkit/NSView.h"
#include "effect/QXAutoGrade.h"
#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "renderer/QXRenderer.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

constexpr const char* kNoPreview = "尚未拿到当前片段画面，请移动播放头后重试。";
constexpr const char* kTooDark = "所选颜色过暗，请选择白色或中性灰区域。";
constexpr const char* kNoBaseTool = "请先添加基础调整模块，再吸取白点。";

// Parameters whose change invalidates the renderer's preview: the camera-input
// profile and legacy input strength, the asset state, the tool document, and every
// slot from the colour-management rows on.
bool changesPreview(fx::ParameterID p) {
    return p == 2013 || p == 2014 || p == QXAssetsParameterID || p == QXToolsParameterID || (p >= 2236 && p <= 2399);
}

}  // namespace

// ---- Telemetry and colours -----------------------------------------------------------

std::uint64_t QXPlugInTelemetry::spanBegin(const std::string& stage, const ns::Value& fields) {
    // The number returned here is what spanEnd takes to close the same span; the constructor pairs
    // the two through a SpanScope.
    return QXBetaSpanBegin(stage, fields);
}
void QXPlugInTelemetry::spanEnd(std::uint64_t span, const ns::Value& fields) { QXBetaSpanEnd(span, fields); }
void QXPlugInTelemetry::event(const std::string& name, const ns::Value& fields) { QXBetaEvent(name, fields); }

// Packs a colour for a notification's userInfo; QXColorFromValue reads the same four keys back on
// the receiving side.
ns::Value QXColorValue(const QXSampledColor& color) {
    return ns::Value(ns::Dictionary{{"red", ns::Value(color.red)},
                                    {"green", ns::Value(color.green)},
                                    {"blue", ns::Value(color.blue)},
                                    {"alpha", ns::Value(color.alpha)}});
}

// Red, green and blue must each be a finite number. One missing, non-numeric, NaN or infinite
// component rejects the whole colour instead of yielding a partly filled one.
std::optional<QXSampledColor> QXColorFromValue(const ns::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    QXSampledColor color;
    double* slots[] = {&color.red, &color.green, &color.blue};
    const char* keys[] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) {
        const ns::Value& component = value[keys[i]];
        if (!component.isNumber() || !std::isfinite(component.doubleValue())) return std::nullopt;
        *slots[i] = component.doubleValue();
    }
    const ns::Value& alpha = value["alpha"];
    // Alpha is optional: when it is absent or not finite, the colour keeps the default alpha of
    // QXSampledColor.
    if (alpha.isNumber() && std::isfinite(alpha.doubleValue())) color.alpha = alpha.doubleValue();
    return color;
}

std::optional<std::string> QXLocalPathOfFileURL(const ns::Value& url) {
    static constexpr std::string_view kScheme = "file://";
    if (!url.isString()) return std::nullopt;
    const std::string& text = url.string();
    // The length test must come first: std::equal reads as many characters from text as the scheme
    // has. Only the text's side is lowered, since the scheme constant is already lower case.
    if (text.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), text.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, slash));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty host and "localhost" both mean this machine; a path on another host could not be
    // opened as a local one.
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The rest starts with '/', so at least one character is always copied and path.back() below
    // is valid.
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '?' || rest[i] == '#') break;
        // Only a '%' followed by two hex digits is an escape; otherwise it is kept literally, so
        // "50%.cube" stays as it is. Testing i + 2 first keeps both digit reads inside the text.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            // Each escape yields one byte, for example "%E4" gives 14 * 16 + 4 = 228, so a
            // multi-byte UTF-8 character is rebuilt byte by byte.
            path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // An escaped NUL would cut the path short at the file calls.
    if (path.find('\0') != std::string::npos || path.back() == '/') return std::nullopt;
    return path;
}

// ---- Lifecycle ---------------------------------------------------------------------

namespace {

// Created on first use and never deleted, so the reference stays valid even while other static
// objects are being destroyed at exit.
QXPlugInServices& defaultServices() {
    static QXPlugInServices* services = new QXPlugInServices();
    return *services;
}

}  // namespace

// Affects only effects constructed afterwards: the constructor copies what it needs into
// m_services, and existing effects keep their copies.
void QXSetDefaultPlugInServices(QXPlugInServices services) { defaultServices() = std::move(services); }

const QXPlugInServices& QXDefaultPlugInServices() { return defaultServices(); }

// Settles the services first, then the liveness token, renderer and tool host, and registers the
// observers last, so that a notification handler finds everything it uses already in place.
QXPlugIn::QXPlugIn(fx::APIManager* apiManager, QXPlugInServices services)
    : m_apiManager(apiManager), m_services(std::move(services)) {
    const QXPlugInServices& defaults = defaultServices();
    // A service passed in by the caller wins; the process-wide default only fills an empty slot.
    if (!m_services.makeRenderer) m_services.makeRenderer = defaults.makeRenderer;
    if (!m_services.alerts) m_services.alerts = defaults.alerts;
    if (!m_services.sampler) m_services.sampler = defaults.sampler;
    if (!m_services.telemetry) m_services.telemetry = defaults.telemetry;
    if (!m_services.inspectorView) m_services.inspectorView = defaults.inspectorView;
    // Telemetry is dereferenced without a check just below, so it must exist even when neither the
    // caller nor the defaults supply it. The other services may stay empty and are tested where
    // they are used.
    if (!m_services.telemetry) m_services.telemetry = std::make_shared<QXPlugInTelemetry>();
    const std::shared_ptr<QXPlugInTelemetry> telemetry = m_services.telemetry;
    qx::plugin::SpanScope span(*telemetry, telemetry->spanBegin("plugin_init", ns::Value()));
    // Callbacks that can outlive the effect hold this weakly and lock it before touching the
    // object; the destructor resets it, after which locking fails.
    m_alive = std::make_shared<QXPlugIn*>(this);
    // Held by shared pointer because the block queued in postModelChanged also owns it and may run
    // after the effect is gone.
    m_modelRefreshPending = std::make_shared<std::atomic<bool>>(false);
    // A missing factory and one that returns null both end in a plain QXRenderer, so later code
    // uses m_renderer without a null check.
    m_renderer = m_services.makeRenderer ? m_services.makeRenderer() : nullptr;
    if (!m_renderer) m_renderer = std::make_unique<QXRenderer>();
    initializeToolHost();
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Registers each handler under the API manager, the same sender that postModelChanged and the
    // sampler callback post with. The block captures a raw `this`, so the registrations must be
    // removed before the object dies; the destructor does that, using the owner passed as the last
    // argument.
    auto observe = [&](const char* name, void (QXPlugIn::*handler)(const ns::Notification&)) {
        m_observers.emplace_back(
            center, center.addObserver(name, m_apiManager, [this, handler](const ns::Notification& note) {
                (this->*handler)(note);
            }, this));
    };
    observe(QXExportLUT, &QXPlugIn::exportRequested);
    // Both automatic requests share one handler, which tells them apart by the notification's
    // name.
    observe(QXAutoGradeRequested, &QXPlugIn::autoRequested);
    observe(QXAutoWhiteBalanceRequested, &QXPlugIn::autoRequested);
    observe(QXWhiteBalanceColor, &QXPlugIn::whiteBalanceRequested);
    observe(QXViewerWhiteBalanceRequested, &QXPlugIn::canvasWhiteBalanceRequested);
    observe(QXToolTrack, &QXPlugIn::toolTrackRequested);
    observe(QXToolCanvasSelection, &QXPlugIn::toolCanvasSelection);
    observe(QXToolCanvasCommand, &QXPlugIn::toolCanvasCommand);
}

QXPlugIn::~QXPlugIn() {
    // The tool host comes down first, while the renderer still exists. The observers go next, then
    // the token, so that late callbacks find the effect expired, and the renderer goes last.
    tearDownToolHost();
    m_observers.clear();
    ns::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    m_alive.reset();
    m_renderer.reset();
}

// ---- Host-facing calls -------------------------------------------------------------

bool QXPlugIn::properties(ns::Value* properties, qx::Error* /*error*/) const {
    // Built once and shared by all instances, since nothing in it depends on the effect.
    // NeedsFullBuffer agrees with sourceTileRect, which asks for the whole source whatever tile is
    // being rendered.
    static const ns::Value constant(ns::Dictionary{
        {"DesiredProcessingColorInfo", ns::Value(0u)},
        {"MayRemapTime", ns::Value(false)},
        {"NeedsFullBuffer", ns::Value(true)},
        {"PixelTransformSupport", ns::Value(3u)},
        {"VariesWhenParamsAreStatic", ns::Value(true)},
    });
    if (properties) *properties = constant;
    return true;
}

bool QXPlugIn::addParameters(qx::Error* error) {
    try {
        // An exception must not escape into the host, so it is turned into a parameter-creation
        // error and a false result.
        return QXCreateParameters(m_apiManager, error);
    } catch (...) {
        qx::fail(error, fx::kFxPlugErrorDomain, fx::kFxErrorParameterCreationFailed, "无法创建Quilo调色参数");
        return false;
    }
}

std::vector<std::string> QXPlugIn::classesForCustomParameterID(fx::ParameterID parameterID) const {
    // The lists name the classes that may occur inside each custom parameter's stored value. A new
    // value type in the asset state or tool document has to be added here too; any other ID gets
    // the inspector token's list.
    if (parameterID == QXAssetsParameterID) return {"QXAssetState", "NSDictionary", "NSString", "NSData"};
    if (parameterID == QXToolsParameterID) {
        return {"QXToolDocument", "NSDictionary", "NSArray", "NSString", "NSNumber", "NSData"};
    }
    return {"QXInspectorToken", "NSDictionary", "NSString", "NSNumber"};
}

// Returns a view in every case: an ID other than the inspector's, a missing factory, a factory
// returning null and one that throws all end in an empty view. Canvas registration is scheduled on
// each call, whichever ID was asked for.
std::shared_ptr<ns::View> QXPlugIn::createViewForParameterID(fx::ParameterID parameterID) {
    scheduleToolCanvasRegistration();
    if (parameterID == QXInspectorParameterID && m_services.inspectorView) {
        try {
            if (auto view = m_services.inspectorView(m_apiManager, m_renderer.get())) return view;
        } catch (...) {
        }
    }
    return std::make_shared<ns::View>(ns::Rect{});
}

// A changed tool document is adopted before the preview is invalidated. If either step throws, the
// model-changed notice still goes out and the host still gets true.
bool QXPlugIn::parameterChanged(fx::ParameterID parameterID, const ns::Time& time, qx::Error* /*error*/) {
    try {
        if (parameterID == QXToolsParameterID) {
            adoptToolCanvasDocument(QXReadTools(m_apiManager, time).document());
        }
        if (changesPreview(parameterID)) m_renderer->invalidatePreview();
    } catch (...) {
        // Refreshing is best effort; the change itself is the host's.
    }
    postModelChanged();
    return true;
}

void QXPlugIn::postModelChanged() {
    // Merges bursts: exchange returns true when a notice is already queued, so three changes
    // before the main queue runs produce one post.
    if (m_modelRefreshPending->exchange(true)) return;
    // The block takes the flag and the sender pointer but not `this`, so it can run after the
    // effect has been destroyed.
    std::shared_ptr<std::atomic<bool>> pending = m_modelRefreshPending;
    const void* sender = m_apiManager;
    ns::mainQueue().async([pending, sender]() {
        // Cleared before posting, so a change made by an observer during the post queues a fresh
        // notice. Clearing it afterwards would lose that change.
        pending->store(false, std::memory_order_release);
        ns::NotificationCenter::defaultCenter().post(QXModelChanged, sender);
    });
}

bool QXPlugIn::destinationImageRect(fx::Rect* rect, const std::vector<const fx::ImageTile*>& sources,
                                    const fx::ImageTile* /*destination*/, const ns::Value& /*pluginState*/,
                                    const ns::Time& /*time*/, qx::Error* /*error*/) const {
    // The output has the bounds of the first source; without one there is no size to report and
    // the call fails.
    if (sources.empty() || !sources.front()) return false;
    if (rect) *rect = sources.front()->imagePixelBounds();
    return true;
}

bool QXPlugIn::sourceTileRect(fx::Rect* rect, std::size_t sourceImageIndex,
                              const std::vector<const fx::ImageTile*>& sources, const fx::Rect& /*destinationTileRect*/,
                              const fx::ImageTile* /*destination*/, const ns::Value& /*pluginState*/,
                              const ns::Time& /*time*/, qx::Error* /*error*/) const {
    // An index past the end or a null tile fails the call and leaves the rectangle untouched.
    if (sourceImageIndex >= sources.size() || !sources[sourceImageIndex]) return false;
    // Always the whole source: the grade reads neighbourhoods (blurs, lens, stamps).
    if (rect) *rect = sources[sourceImageIndex]->imagePixelBounds();
    return true;
}

// ---- Requests ----------------------------------------------------------------------

void QXPlugIn::alert(const std::optional<std::string>& message) {
    // A missing message and an empty one both fall back to the default text.
    const std::string text = message && !message->empty() ? *message : std::string(QXAlertDefaultMessage);
    // The block owns its copies of the presenter and the text, so it does not depend on the effect
    // still existing, and the caller does not wait for the modal alert to be dismissed.
    std::shared_ptr<QXAlertPresenter> alerts = m_services.alerts;
    ns::mainQueue().async([alerts, text]() {
        if (alerts) alerts->runModalAlert(QXAlertTitle, text, QXAlertButton);
    });
}

void QXPlugIn::applyValues(const ns::Value& values) {
    // autoRequested relies on this branch: it passes an empty value when there is no preview
    // frame, and the user is told here.
    if (!values.isDictionary()) {
        alert(std::string(kNoPreview));
        return;
    }
    try {
        // A write that throws leaves the edit failing: its action ends, nothing is posted.
        qx::QXParameterEdit edit(m_apiManager, this);
        for (const QXDescriptor& descriptor : QXDescriptors()) {
            // Walks the descriptor table rather than the dictionary, so keys without a descriptor
            // are ignored and parameters absent from the dictionary keep their values.
            if (values.contains(descriptor.key)) edit.write(descriptor.key, values[descriptor.key].doubleValue());
        }
        edit.noticeChange();
    } catch (...) {
    }
}

void QXPlugIn::exportRequested(const ns::Notification& note) {
    const std::optional<std::string> path = QXLocalPathOfFileURL(note.userInfo["url"]);
    if (!path) return;
    // Declared outside the try block so that they outlive the action scope: the host is read
    // inside the action, and the LUT is written after it has ended.
    QXUniforms record;
    ns::Value paths, colorManagement, spider, tools;
    try {
        auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
        qx::plugin::ActionScope scope(action, this);
        // Without the action API there is no current time to ask for, so parameters are read at
        // time zero.
        const ns::Time time = action ? action->currentTime() : ns::Time::zero();
        QXReadUniforms(m_apiManager, time, &record);
        const QXAssetState assets = QXReadAssets(m_apiManager, time);
        paths = assets.paths();
        colorManagement = assets.colorManagement();
        spider = assets.spiderMesh();
        tools = QXReadTools(m_apiManager, time).document();
    } catch (...) {
        // A read the host refused: nothing was exported, say so.
        alert(std::nullopt);
        return;
    }
    qx::Error error;
    // Export problems are reported with the renderer's own description; alert substitutes the
    // default text if that is empty.
    if (!m_renderer->exportLUT(*path, record, paths, spider, tools, colorManagement, &error))
        alert(error.localizedDescription);
}

void QXPlugIn::autoRequested(const ns::Notification& note) {
    const QXPreviewData preview = m_renderer->preview();
    ns::Value values;
    // Without a preview, values stays empty and applyValues shows the no-preview message.
    if (preview) values = note.name == QXAutoGradeRequested ? QXAutoGrade(*preview) : QXAutoWhiteBalance(*preview);
    applyValues(values);
}

// Turns a sampled colour into the temperature and tint that neutralise it. A request carrying
// "time" comes from a viewer pick and is bound to that frame; one without it is written as an
// ordinary parameter edit.
void QXPlugIn::whiteBalanceRequested(const ns::Notification& note) {
    const std::optional<QXSampledColor> color = QXColorFromValue(note.userInfo["color"]);
    if (!color) return;
    float temperature = 0;
    float tint = 0;
    const QXColorTableColor rgb = {static_cast<float>(color->red), static_cast<float>(color->green),
                                   static_cast<float>(color->blue)};
    if (!QXColorTables::neutralizeColor(rgb, &temperature, &tint)) {
        alert(std::string(kTooDark));
        return;
    }
    const ns::Value values(ns::Dictionary{{"temperature", ns::Value(temperature)}, {"tint", ns::Value(tint)}});
    if (note.userInfo.contains("time")) {
        // An unreadable time becomes an invalid one instead of falling back to applyValues, which
        // would write without checking the frame.
        applyCanvasWhiteBalance(values, ns::Time::fromDictionary(note.userInfo["time"]).value_or(ns::Time::invalid()));
    } else {
        applyValues(values);
    }
}

// Opens the sampler for one pick at a time. The colour is not applied here but posted as
// QXWhiteBalanceColor with the requested time, which brings it back through whiteBalanceRequested
// to applyCanvasWhiteBalance.
void QXPlugIn::canvasWhiteBalanceRequested(const ns::Notification& note) {
    if (m_samplerOpen) return;
    const std::optional<ns::Time> time = ns::Time::fromDictionary(note.userInfo["time"]);
    // Checked before m_samplerOpen is set, so a refused request cannot block later ones.
    if (!time || !time->isNumeric() || !m_services.sampler) return;
    // Set before the sampler is shown: if the callback ran immediately, setting it afterwards
    // would leave the flag stuck on true.
    m_samplerOpen = true;
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    const void* sender = m_apiManager;
    const ns::Time picked = *time;
    m_services.sampler->showSampler([alive, sender, picked](std::optional<QXSampledColor> color) {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        (*effect)->m_samplerOpen = false;
        // No colour means nothing was picked; the flag is already cleared, so the next request can
        // open the sampler again.
        if (!color) return;
        ns::NotificationCenter::defaultCenter().post(
            QXWhiteBalanceColor, sender,
            ns::Value(ns::Dictionary{{"color", QXColorValue(*color)}, {"time", picked.dictionary()}}));
    });
}

// Writes a picked balance to one base tool as a single bridge gesture. Inside a host action it
// checks the frame, chooses the tool and gathers its present values; the gesture itself starts
// only after that action has ended.
void QXPlugIn::applyCanvasWhiteBalance(const ns::Value& values, const ns::Time& time) {
    auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action || !values.isDictionary()) return;
    std::vector<const QXDescriptor*> targets;
    for (const QXDescriptor& descriptor : QXDescriptors()) {
        if (values.contains(descriptor.key)) targets.push_back(&descriptor);
    }
    ns::Dictionary previous;
    std::string node;
    try {
        qx::plugin::ActionScope scope(action, this);
        // The user has moved on from the picked frame: nothing to write, no message.
        if (!(QXHostDisplayedFrameTime(m_apiManager, action->currentTime()) == time)) return;
        const ns::Value document = QXReadTools(m_apiManager, time).document();
        const ns::Value snapshot = m_bridge ? m_bridge->snapshotAtTime(time) : ns::Value();
        const ns::Value& selected = snapshot["selectedNode"];
        const ns::Value selectedTool = selected.isString() ? QXToolWithID(document, selected.string()) : ns::Value();
        // The target is chosen in order: the selected tool if it is a base tool, then the built-in
        // "base:base" unless it was removed, then the first base tool in display order. With none
        // of these, node stays empty and the user is asked to add one.
        if (selectedTool["type"].isString() && selectedTool["type"].string() == "base") {
            if (selectedTool["id"].isString()) node = selectedTool["id"].string();
        } else if (!QXBaseToolRemoved(document, "base")) {
            node = "base:base";
        } else {
            for (const std::string& candidate : QXToolDisplayOrder(document)) {
                const ns::Value tool = QXToolWithID(document, candidate);
                if (tool["type"].isString() && tool["type"].string() == "base") {
                    node = candidate;
                    break;
                }
            }
        }
        // The built-in base tool keeps its values in host parameters, while other base tools keep
        // them in their own record in the document, so the previous values come from different
        // places.
        if (node == "base:base") {
            auto* reader = m_apiManager->api<fx::ParameterRetrievalAPI_v6>();
            for (const QXDescriptor* descriptor : targets) {
                double value = 0;
                // The gesture needs a previous value for every target, so one failed read abandons
                // the whole pick rather than starting with an incomplete set.
                if (!reader || !reader->getFloatValue(&value, descriptor->pid, time)) return;
                previous[descriptor->key] = ns::Value(value);
            }
        } else if (!node.empty()) {
            const QXUniforms record = QXToolUniforms(QXToolWithID(document, node));
            for (const QXDescriptor* descriptor : targets) {
                // Without a slot the descriptor has no offset to read from the tool's record.
                if (!descriptor->hasSlot()) return;
                previous[descriptor->key] = ns::Value(double(QXUniformFloat(record, descriptor->offset)));
            }
        }
    } catch (...) {
        return;
    }
    if (node.empty()) {
        alert(std::string(kNoBaseTool));
        return;
    }
    if (!m_bridge || targets.empty()) return;
    // Zero means the gesture did not start, so there is nothing to change or end.
    if (m_bridge->beginParameters(targets, node, ns::Value(std::move(previous)), time) == 0) return;
    m_bridge->changeValues(values);
    m_bridge->endGesture();
}
