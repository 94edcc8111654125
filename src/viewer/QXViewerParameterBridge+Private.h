// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge's shared state, for its translation units only: the
// snapshot and gesture counters under the bridge's lock, and the writer and mosaic
// menu work that runs on the main queue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "fxplug/FxHostServices.h"
#include "effect/QXHostAction.h"
#include "fxplug/FxParameterAPI.h"
#include "viewer/QXViewerParameterBridge.h"

namespace qx::viewer {

using ActionScope = qx::QXHostActionScope;

// The anchor view handed beside the QXMosaicMenuRequested post being delivered on
// this thread (expired outside such a delivery, or for a post without anchor).
std::weak_ptr<ns::View> postedMosaicAnchor();

}  // namespace qx::viewer

struct QXViewerParameterBridge::State : std::enable_shared_from_this<State> {
    fx::APIManager* manager = nullptr;
    mutable std::mutex lock;
    bool invalidated = false;
    ns::Value snapshot;
    ns::Time snapshotTime = ns::Time::invalid();
    ns::Value lastDocument;
    std::string selectedNode;
    std::uint64_t sequence = 0;
    std::uint64_t requested = 0;
    QXRenderer* renderer = nullptr;

    // Writer state: main queue only.
    struct Writer {
        std::uint64_t gesture = 0;
        std::vector<const QXDescriptor*> descriptors;
        std::string node;
        ns::Time time = ns::Time::invalid();
        ns::Dictionary lastValues;
        bool undoOpen = false;
    } writer;

    bool isInvalidated() const {
        std::lock_guard<std::mutex> hold(lock);
        return invalidated;
    }

    // The parameter host of the writer's node: the host itself for a base tool, a
    // layer manager for a tool layer; null when the node no longer exists.
    std::unique_ptr<QXToolManager> layerManager(const ns::Value& document) const {
        if (writer.node.rfind("base:", 0) == 0) return nullptr;
        const ns::Value layer = QXToolWithID(document, writer.node);
        if (!layer.isDictionary()) return nullptr;
        return std::make_unique<QXToolManager>(manager, layer);
    }

    bool nodeExists(const ns::Value& document, const std::string& node) const {
        if (node.rfind("base:", 0) == 0) {
            const std::string type = node.substr(5);
            return QXIsToolType(type) && !QXBaseToolRemoved(document, type);
        }
        return QXToolWithID(document, node).isDictionary();
    }

    // After `invalidate` the host may be gone: the writer is dropped without a call.
    void closeWriter();
    // Main queue: open the writer when the host still shows the gesture's frame and
    // the node exists.
    void openWriter(std::uint64_t gesture, std::vector<const QXDescriptor*> descriptors, std::string node,
                    ns::Dictionary values, ns::Time time);
    // Main queue: writes one batch inside the gesture's undo group.
    void writeValues(std::uint64_t gesture, const ns::Dictionary& values);

    // The manager while the bridge is live; null once invalidated.
    fx::APIManager* liveManager() const;
    QXRenderer* currentRenderer() const;

    // Local mosaic menu (main queue).
    std::shared_ptr<ns::Menu> mosaicMenu();
    void popUpMosaicMenu(const std::weak_ptr<ns::View>& anchor, bool anchored);
    void applyMosaicMenu(const ns::Value& payload);
    void requestWorkspacePage(const std::string& page);
};

