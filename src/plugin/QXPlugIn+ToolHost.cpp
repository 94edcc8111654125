// SPDX-License-Identifier: Apache-2.0
// The effect's tool host as far as the frame road needs it: the viewer parameter
// bridge, the canvas document and its mask selection, the capture fields the frame
// render writes, and the canvas session registration (string parameter 9003 and the
// process-wide session map). Drawing, tracking and the on-screen controls build on
// these.
#include <map>
#include <mutex>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSUUID.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "plugin/QXPlugIn.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "viewer/QXViewerParameterBridge.h"

namespace {

struct SessionMap {
    std::mutex lock;
    std::map<std::string, QXPlugIn*> effects;
};

SessionMap& sessions() {
    static SessionMap* map = new SessionMap();
    return *map;
}

// True when `masks` (an array of mask dictionaries) holds one with that id.
bool holdsMask(const ns::Value& masks, const std::string& maskID) {
    if (!masks.isArray()) return false;
    for (const ns::Value& mask : masks.array()) {
        if (mask["id"].isString() && mask["id"].string() == maskID) return true;
    }
    return false;
}

// The id of the first enabled mask of the list, or empty.
std::string firstEnabledMask(const ns::Value& masks) {
    if (!masks.isArray()) return {};
    for (const ns::Value& mask : masks.array()) {
        if (mask["id"].isString() && mask["enabled"].boolValue()) return mask["id"].string();
    }
    return {};
}

}  // namespace

void QXPlugIn::initializeToolHost() {
    m_bridge = std::make_unique<QXViewerParameterBridge>(m_apiManager);
    m_bridge->setRenderer(m_renderer.get());
    initializeTracking();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_canvasDocument = QXMutablePlist(QXInitialToolDocument());
    m_toolSourceTime = ns::Time::invalid();
    m_canvasEditTime = ns::Time::invalid();
}

void QXPlugIn::tearDownToolHost() {
    tearDownTracking();
    if (m_bridge) m_bridge->invalidate();
    m_bridge.reset();
    std::string session;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        session = m_canvasSessionID;
        m_toolSourceFrame = qx::GrayFrame();
        m_canvasDocument = ns::Value();
    }
    SessionMap& map = sessions();
    std::lock_guard<std::mutex> hold(map.lock);
    for (auto it = map.effects.begin(); it != map.effects.end();) {
        it = it->second == this ? map.effects.erase(it) : std::next(it);
    }
}

void QXPlugIn::adoptToolCanvasDocument(const ns::Value& document) {
    if (!document.isDictionary()) return;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_canvasDocument = document;
    if (!m_canvasMask.empty() && holdsMask(QXMasksForTool(document, m_canvasNode), m_canvasMask)) return;
    // The selected mask is gone: the first enabled mask of the base tools (in tool
    // type order), then of the layers; else no selection.
    for (std::string_view type : QXToolTypes()) {
        const std::string node = "base:" + std::string(type);
        const std::string mask = firstEnabledMask(QXMasksForTool(document, node));
        if (!mask.empty()) {
            m_canvasNode = node;
            m_canvasMask = mask;
            return;
        }
    }
    const ns::Value& layers = document["layers"];
    if (layers.isArray()) {
        for (const ns::Value& layer : layers.array()) {
            if (!layer["id"].isString()) continue;
            const std::string mask = firstEnabledMask(QXMasksForTool(document, layer["id"].string()));
            if (!mask.empty()) {
                m_canvasNode = layer["id"].string();
                m_canvasMask = mask;
                return;
            }
        }
    }
    m_canvasNode.clear();
    m_canvasMask.clear();
}

void QXPlugIn::scheduleToolCanvasRegistration() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_toolCaptureEnabled = true;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive]() {
        if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) (*effect)->registerCanvasSession();
    });
}

void QXPlugIn::registerCanvasSession() {
    std::string session;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_canvasSessionID.empty()) m_canvasSessionID = ns::UUID::random().uuidString();
        session = m_canvasSessionID;
    }
    {
        SessionMap& map = sessions();
        std::lock_guard<std::mutex> hold(map.lock);
        map.effects[session] = this;
    }
    auto* setter = m_apiManager ? m_apiManager->api<fx::ParameterSettingAPI_v6>() : nullptr;
    if (!setter) return;
    try {
        qx::plugin::ActionScope scope(m_apiManager->api<fx::CustomParameterActionAPI_v4>(), this);
        setter->setStringParameterValue(session, QXCanvasSessionParameterID);
    } catch (...) {
    }
}

ns::Value QXPlugIn::toolCanvasDocument() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_canvasDocument;
}

std::pair<std::string, std::string> QXPlugIn::toolCanvasSelection() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return {m_canvasNode, m_canvasMask};
}

void QXPlugIn::setToolCanvasSelection(std::string node, std::string mask) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Selecting another mask while one is tracked abandons that pass at its next frame.
    if (trackingActive() && mask != tracking().maskID) {
        tracking().discard = true;
        tracking().cancelled.store(true, std::memory_order_release);
    }
    m_canvasNode = std::move(node);
    m_canvasMask = std::move(mask);
}

float QXPlugIn::toolSourceAspect() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolSourceAspect;
}

ns::Time QXPlugIn::toolSourceTime() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolSourceTime;
}

bool QXPlugIn::toolCaptureEnabled() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolCaptureEnabled;
}

std::string QXPlugIn::canvasSessionID() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_canvasSessionID;
}

QXPlugIn* QXPlugIn::effectForCanvasSession(const std::string& sessionID) {
    SessionMap& map = sessions();
    std::lock_guard<std::mutex> hold(map.lock);
    const auto it = map.effects.find(sessionID);
    return it == map.effects.end() ? nullptr : it->second;
}
