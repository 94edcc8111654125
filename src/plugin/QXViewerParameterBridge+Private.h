// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge's shared state, for its translation units only: the
// snapshot and gesture counters under the bridge's lock, and the writer and mosaic
// menu work that runs on the main queue.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "fxplug/FxHostServices.h"
#include "effect/QXHostAction.h"
#include "effect/QXParameterEdit.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXViewerParameterBridge.h"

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
    std::uint64_t completed = 0;
    bool validationScheduled = false;
    QXRenderer* renderer = nullptr;

    // Writer state: main queue only.
    struct Writer {
        fx::APIManager* host = nullptr;
        // The layer's parameter host; null for a base tool, whose target is the host.
        std::unique_ptr<QXToolManager> layer;
        std::vector<const QXDescriptor*> descriptors;
        ns::Dictionary lastValues;
        // pid -> value of the colour-management companions read after a write.
        std::map<std::uint32_t, double> companions;
        std::string node;
        std::string type;
        ns::Time time = ns::Time::invalid();
        std::uint64_t gesture = 0;
        // The gesture's undo group, opened by its first write.
        qx::QXUndoGesture undo;
        bool spider = false;
        ns::Value lastMesh;

        fx::APIManager* target() const { return layer ? static_cast<fx::APIManager*>(layer.get()) : host; }
    } writer;

    bool isInvalidated() const {
        std::lock_guard<std::mutex> hold(lock);
        return invalidated;
    }

    // Ends the open undo group inside one host action and forgets the writer. After
    // `invalidate` the host may be gone: the writer is then dropped without a call,
    // unless the caller knows the host is alive (`invalidate` on the main thread).
    void closeWriter(bool hostAlive = false);
    // Main queue: opens the writer when the host still shows the gesture's frame, the
    // node exists and holds every target, and the host's values are the begin values.
    void openWriter(std::uint64_t gesture, std::vector<const QXDescriptor*> descriptors, std::string node,
                    ns::Dictionary values, ns::Time time);
    // Main queue: writes one batch inside the gesture's undo group, or puts back what
    // it wrote when the host refuses a write.
    void writeValues(std::uint64_t gesture, const ns::Dictionary& values);
    // One batch: the sanitised values in the writer's order and what they move.
    struct Batch {
        std::vector<double> next;
        std::vector<bool> moved;
        bool anyChange = false;
        bool colorChange = false;
        bool monoChange = false;
        std::vector<std::string> workingChanges;
    };
    // What a roll-back writes again: the values before the batch (the companions it
    // may move included) and the stored inspector token.
    struct Rollback {
        std::vector<std::pair<std::uint32_t, double>> values;
        std::optional<QXInspectorToken> token;
        ns::Value storedToken;
        // Whether the batch leaves the transform's marker to its companions, and the
        // marker's value before it (none when the host did not give it).
        bool configuresMarker = false;
        std::optional<double> configured;
    };
    // The batch of `values`; none when one is missing or cannot be written.
    std::optional<Batch> planBatch(const ns::Dictionary& values) const;
    // Inside the target's action: the host's values the batch may move.
    Rollback rememberBatch(const Batch& batch, fx::ParameterRetrievalAPI_v6* retrieval);
    // The batch's values, then its companions and the token's upgrade; false at the
    // first write the host refuses.
    bool writeBatch(const Batch& batch, const Rollback& old, qx::QXParameterEdit& edit);
    void rollBack(const Rollback& old, qx::QXParameterEdit& edit);
    bool openWriterUndo();
    void recordWrittenValues(fx::ParameterRetrievalAPI_v6* retrieval, const std::vector<double>& next,
                             bool colorChange, bool monoChange);
    // Main queue: the spider gesture's mesh.
    void startSpider(std::uint64_t gesture, const ns::Value& mesh);
    void writeSpider(std::uint64_t gesture, const ns::Value& mesh);
    // Main queue: the end of a gesture (a curve end refreshes the snapshot first).
    void finishGesture(std::uint64_t gesture, bool refreshingCurve);
    // The writer is open, the host shows its frame and holds the values last written.
    bool writerStillValid();
    // Inside an action of the target: the node exists and every value and companion
    // (and the mesh of a spider gesture) reads as last written.
    bool writerValueMatches();
    bool writerNodeExists();
    void refreshSavedCurve();
    // Render thread: after a publication, checks the open writer on the main queue.
    void scheduleValidation();
    // Posts on the main queue while the bridge is live.
    void postRequest(const char* name, ns::Value userInfo);

    // The manager while the bridge is live; null once invalidated.
    fx::APIManager* liveManager() const;
    QXRenderer* currentRenderer() const;

    // Local mosaic menu (main queue).
    std::shared_ptr<ns::Menu> mosaicMenu();
    void popUpMosaicMenu(const std::weak_ptr<ns::View>& anchor, bool anchored);
    void applyMosaicMenu(const ns::Value& payload);
    void requestWorkspacePage(const std::string& page);
};

