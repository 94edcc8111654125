// SPDX-License-Identifier: Apache-2.0
// QXRendererViews: what the views (inspector, viewer, workspace) ask of an effect's
// renderer, and nothing more: the latest preview, the colour context of the latest
// render, the output and canvas histograms, the final-output scopes and the
// background preparation of a look LUT. QXRenderer implements it; a view includes
// this header instead of the renderer's, so the render paths can change without
// rebuilding the views, and a view cannot reach into them.
//
// The views are handed the effect's `QXRenderer*` (the host-facing factories keep
// that type) and keep the door to it from QXRendererViewsOf.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace ns {
class Progress;
}  // namespace ns
class QXRenderer;

// Posted on the main queue, object = the renderer, after the preview changed.
inline constexpr const char* QXPreviewDidChange = "QXPreviewDidChange";
// Posted on the main queue, object = the renderer: new scope metadata was published.
inline constexpr const char* QXScopeDidChange = "QXScopeDidChange";
// Posted on the main queue, object = the renderer: a newer capture arrived while the
// output histogram is observed (at most one pending, 33.3 ms after its capture).
inline constexpr const char* QXOutputHistogramDidChange = "QXOutputHistogramDidChange";

// Preview data: shared, immutable once stored.
using QXPreviewData = std::shared_ptr<const ns::Bytes>;

class QXRendererViews {
public:
    virtual ~QXRendererViews() = default;

    // The latest preview (rows in texture order), or null. Any thread.
    virtual QXPreviewData preview() const = 0;
    // The same preview with rows top first, or null. Any thread.
    virtual QXPreviewData lookLUTPreview() const = 0;
    // Drops both previews so that the next render captures again at once.
    virtual void invalidatePreview() = 0;
    // The host colour context of the latest render (a copy).
    virtual ns::Value colorContext() const = 0;

    // The latest capture's canvas histogram, or nil; from then on newer captures are
    // announced.
    virtual ns::Value outputHistogram() = 0;
    // The latest capture's canvas histogram when `time` is numeric and equals the
    // capture's time exactly, else nil.
    virtual ns::Value canvasHistogramAtTime(const ns::Time& time) const = 0;

    // Turns the final-output scopes on or off; on with a numeric time measures the
    // latest capture at once when it was taken at exactly that time, with an invalid
    // time whatever its time.
    virtual void setScopeEnabled(bool enabled, const ns::Time& time) = 0;
    void setScopeEnabled(bool enabled) { setScopeEnabled(enabled, ns::Time::invalid()); }
    virtual bool scopeEnabled() const = 0;
    // The last published scope metadata (a dictionary), or nil.
    virtual ns::Value scopeMetadata() const = 0;

    // Reads and uploads the LUT at `path` off the main thread. Returns at once a
    // progress the caller may cancel; the completion runs once on the main queue with
    // null on success, else the failure. Call on the main thread.
    using PrepareCompletion = std::function<void(const qx::Error* error)>;
    virtual std::shared_ptr<ns::Progress> prepareLUTPath(const std::string& path, PrepareCompletion completion) = 0;
};

// The door of the renderer a view was handed; null for null. Defined with the
// renderer, which alone knows it is one.
QXRendererViews* QXRendererViewsOf(QXRenderer* renderer);
