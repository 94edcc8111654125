// SPDX-License-Identifier: Apache-2.0
// QXRenderer: the renderer of one effect instance. This unit holds the renderer
// object itself: its two locks, the per-device context ("device entry") with the
// shader library, command queue, pipelines and identity LUT, the two LUT caches and
// the background LUT preparation, the 320 x 180 preview other parts read, the
// memory budgets the render paths check, and the helpers that run a managed kernel.
// The render paths live in the QXRenderer+<Topic>.cpp units; the final-output
// scopes (capture, scope queue, output histogram) in QXRenderer+Scopes.cpp.
//
// Locks. The renderer lock (recursive) serialises every render and export and
// guards the device entries and both LUT caches; `device`, `lut`,
// `textureForTable` and `trimPreparedLUTsKeeping` take no lock of their own and
// must be called under it. The preview lock guards the preview, the colour context
// and the scope state; main-thread accessors take it alone, a render takes it
// inside the renderer lock, never the other way round. The scope worker takes only
// the preview lock.
//
// Errors. Every failure of the renderer that does not pass on another component's
// error has the domain "com.quilo.color", code 1, and a message for the user;
// "Metal 调色失败" when the failing step gives none.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXLUTFile.h"
#include "effect/QXUniforms.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxImageTile.h"
#include "renderer/QXDeviceEntry.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderError.h"
#include "renderer/QXRendererViews.h"
#include "renderer/QXToolMask.h"

struct QXUniforms;

namespace mtl {
class Buffer;
class CommandBuffer;
class CommandQueue;
class ComputePipelineState;
class Device;
class Library;
class RenderPipelineState;
class Texture;
}  // namespace mtl

namespace ns {
class Progress;
class SerialQueue;
}  // namespace ns

class QXColorProfile;
class QXColorProfileGPU;
class QXExportTile;
class QXScopeSample;
using QXScopeSampleRef = std::shared_ptr<QXScopeSample>;

namespace ci {
class Context;
}  // namespace ci

namespace cg {
struct Image;
}  // namespace cg

struct QXUniforms;

// The compute kernels every device entry builds eagerly, in this order. Every one
// must exist in the shader library, also those only later paths dispatch.
const std::vector<std::string>& QXRendererKernelNames();

// Preview geometry: 320 x 180 pixels of four 32-bit floats, rows as the capture
// kernel wrote them.
inline constexpr std::size_t QXPreviewWidth = 320;
inline constexpr std::size_t QXPreviewHeight = 180;
inline constexpr std::size_t QXPreviewRowBytes = QXPreviewWidth * 16;
inline constexpr std::size_t QXPreviewBytes = QXPreviewRowBytes * QXPreviewHeight;  // 921,600
// Least time between two captures, in seconds of the system uptime.
inline constexpr double QXPreviewInterval = 0.5;

// Memory budgets, from the device's recommended working-set size w (bytes).
// Colour budget: w / 2 held between 768 MiB and 2 GiB; a frame passes with 1 to
// 67,108,864 pixels and pixels x 128 bytes within the budget.
// Film budget: w / 3 held between 512 MiB and 2 GiB; a frame passes when pixels x
// its bytes per pixel are within it.
inline constexpr std::uint64_t QXColorBudgetMaxPixels = 67108864;
inline constexpr std::uint64_t QXColorBudgetBytesPerPixel = 128;
std::uint64_t QXColorBudget(std::uint64_t workingSet);
std::uint64_t QXFilmBudget(std::uint64_t workingSet);
bool QXColorBudgetAllows(std::uint64_t pixels, std::uint64_t workingSet);
bool QXFilmBudgetAllows(std::uint64_t pixels, std::uint64_t bytesPerPixel, std::uint64_t workingSet);

// The local mosaic's block side in pixels: `size` pixels at a frame height of
// 1080, scaled with `height` and rounded to the nearest integer (halves away from
// zero), never below 2 (NaN gives 2).
std::uint32_t QXMosaicBlockSize(double size, double height);

// The finishing tools that still change the image of a colour-managed render: each
// tool type but "primary" whose base tool is not neutral under the uniforms (the
// pass's bypasses applied, the black-and-white section off at mix 0), then the type
// of every layer of the document that is not neutral. A type may appear more than
// once; callers use the count.
std::vector<std::string> QXManagedActiveFinishing(QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                                                  const ns::Value& tools);

// One vertex of a full-frame quad: position in pixels from the target's centre (y
// up), texture coordinate in the source (0..1, v down the texture's rows).
struct QXQuadVertex {
    float x, y, u, v;
};
using QXQuadVertices = std::array<QXQuadVertex, 4>;

// The enlargement that keeps a frame of aspect A (width / height in square pixels)
// turned by r radians free of corners from outside it: max(|cos r| + |sin r| x
// max(A, 1 / A), 1).
double QXCopyRotationZoom(double aspect, double rotation);
// The quad that copies `source` into the `width` x `height` texture of
// `destination`: the destination's tile bounds relative to the source's, turned by
// `rotation` about the frame's centre and enlarged by QXCopyRotationZoom, with the
// row order of both tiles applied.
QXQuadVertices QXCopyVertices(const fx::ImageTile& source, const fx::ImageTile& destination, std::size_t width,
                              std::size_t height, double rotation);

class QXRenderer : public QXRendererViews {
public:
    QXRenderer();
    ~QXRenderer() override;
    QXRenderer(const QXRenderer&) = delete;
    QXRenderer& operator=(const QXRenderer&) = delete;

    // ---- Device entries (under the renderer lock) ----------------------------------

    // The entry of the device with that registry id (0: the first device). A new
    // entry is stored under the requested id and under the device's own id (the same
    // object); a failure stores nothing, so the next call tries again.
    QXDeviceEntryRef device(std::uint64_t registryID, qx::Error* error);

    // ---- LUT textures (under the renderer lock) ------------------------------------

    // The 3D texture of the LUT at `path`; the identity LUT for an empty path.
    std::shared_ptr<mtl::Texture> lut(const std::string& path, QXDeviceEntry& entry, qx::Error* error);
    // The 3D texture of a prepared table on the entry's device, cached by device and
    // table revision (at most 12: the cache is emptied whole before a 13th).
    std::shared_ptr<mtl::Texture> textureForTable(const QXLUTPreparedTable& table, QXDeviceEntry& entry, qx::Error* error);
    // From 13 prepared tables on, drops those neither in use by the latest pass nor
    // at `path`.
    void trimPreparedLUTsKeeping(const std::string& path);

    // Reads the LUT at `path` off the main thread, uploads it to every device entry
    // and keeps it for later renders. Returns at once a progress of 2 units that the
    // caller may cancel; the completion (may be empty) runs once on the main queue
    // with null on success, the failure, or NSCocoaErrorDomain 3072 when the progress
    // was cancelled. Call on the main thread. Overridable: a stand-in renderer may
    // hold preparations instead.
    std::shared_ptr<ns::Progress> prepareLUTPath(const std::string& path, PrepareCompletion completion) override;

    // ---- Frame render ---------------------------------------------------------------

    // The top render entry: grades `source` into `destination` with the record (a
    // copy of its own), the LUT paths, the spider mesh blob (or empty data), the
    // tool-document render snapshot (or nil), the colour-management state (nil or
    // empty: unmanaged) and the host's colour primaries (-1 when the host gave none).
    // True when the destination holds the frame; false with a renderer error
    // otherwise. Called by the effect for every host frame, by the LUT export and by
    // the self-test; takes the renderer lock for the whole frame. Overridable so that
    // tests can stand a counting renderer in.
    virtual bool renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                              const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error);

    // The dispatcher: records the host colour context, runs the local-mosaic and
    // clone-stamp pre-passes (each followed by a re-entry with the new source) and
    // chooses the unmanaged entry or one of the colour-managed paths. Any exception
    // inside becomes a renderer error. Takes the renderer lock.
    bool renderColorSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                           const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                           const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error);
    // The unmanaged entry: prepares (or clears) face support, then renders the tool
    // layer stack with the caller's uniforms. Takes the renderer lock.
    bool renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& tools, qx::Error* error);

    // ---- Colour-managed paths (their own units) --------------------------------------

    // The version-2 colour-managed render (QXRenderer+Managed.cpp): input conversion
    // into ACEScct, the primary grade and print there (each confinable by masks), the
    // display domain with the finishing tools, the output conversion into the
    // destination's space. Entered from the dispatcher under the lock with the state
    // and the tool document validated. Nothing is written to the destination unless
    // every stage succeeded.
    bool renderManagedSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                             const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                             const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error);
    // The unified render of a version-4 state (QXRenderer+Unified.cpp): every tool in
    // the order the user arranged, the output transform one entry of that order, each
    // tool in the current space (the display tools in Rec.709 Gamma 2.4) through the
    // bridges into the native tool renderer. No OpenColorIO.
    bool renderUnifiedSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                             const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                             std::int64_t hostPrimaries, qx::Error* error);
    // The primary colour-space render of a version-3 state (QXRenderer+Primary.cpp):
    // input transform, primary grades and print in the working space, output
    // transform, then the other tools in linear Rec.709 for a display output, or the
    // code values as they are for a Log or linear one. With the primary tool off or
    // removed, the unmanaged render. No OpenColorIO.
    bool renderPrimarySource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                             const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                             std::int64_t hostPrimaries, qx::Error* error);

    // ---- Pre-passes ---------------------------------------------------------------------

    // Clone stamps (QXRenderer+Stamps.cpp): every enabled stamp among the shared masks
    // with a strength above 0 copied over the whole source frame in one pass. The
    // source itself when nothing is to be done, a new tile, or null with the error.
    std::shared_ptr<fx::ImageTile> sourceByApplyingStamps(const ns::Value& sharedMasks, const fx::ImageTile& source,
                                                          std::uint64_t registryID, qx::Error* error);

    // ---- Tool layer stack (QXRenderer+Tools.cpp) --------------------------------------

    // Grades `source` into `destination` through the base stages cut around the
    // anchored tool layers, the black-and-white two-branch mix, the spider pass, the
    // finishing tools and the tail layers. Takes the renderer lock.
    bool renderToolsSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                           const ns::Value& paths, const ns::Value& spider, const ns::Value& tools, qx::Error* error);
    // One tool layer from `source` into `destination`; `original` is the stack's source.
    bool renderExtraTool(const ns::Value& layer, const fx::ImageTile& source, const fx::ImageTile& original,
                         const fx::ImageTile& destination, QXDeviceEntry& entry, qx::Error* error);

    // ---- LUT export (QXRenderer+Export.cpp) -----------------------------------------

    // Exports the grade as a .cube LUT to the local file `url` names (a path): the
    // colour-management checks, then the tool-document checks, then the lattice
    // render and writer. A grade that depends on image content, position or time is
    // refused with its own message; a refused or failed export writes no file. The
    // managed export (non-empty state) writes 65 points a side and the state's
    // comment lines, the unmanaged one 33. Main thread, under the renderer lock.
    bool exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                   const ns::Value& tools, const ns::Value& colorManagement, qx::Error* error);
    // The tool-document checks, then the lattice render and writer.
    bool exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                   const ns::Value& tools, qx::Error* error);
    // The lattice render and writer, with the document and managed state the checks
    // above left for it; without a spider blob for the self-test.
    bool exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                   qx::Error* error);
    bool exportLUT(const std::string& url, QXUniforms uniforms, const ns::Value& paths, qx::Error* error);

    // ---- Colour-managed render helpers (QXRenderer+Managed.cpp; under the renderer lock)

    // Converts `input` into `output` (RGBA32Float, one size) through the transform of
    // the process-wide map: display != 0 an output transform from `from` to that
    // display output with or without gamut compression, else the conversion from
    // `from` to `to`; `light` > 0 stops the output transform at the display's light
    // of that power (qxcm::Transform::displayLight). Committed and waited for.
    bool managedConvert(std::uint32_t from, std::uint32_t to, std::int64_t display, bool gamut, double light,
                        const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                        QXDeviceEntry& entry, qx::Error* error);
    // Converts through the profile's converter of the entry ("managedProfiles"). A
    // null profile fails without touching the error.
    bool managedProfile(const std::shared_ptr<QXColorProfile>& profile, const std::shared_ptr<mtl::Texture>& input,
                        const std::shared_ptr<mtl::Texture>& output, QXDeviceEntry& entry, qx::Error* error);
    // Captures the preview from the display-domain image when one is due; every
    // failure is silent.
    void managedPreview(const std::shared_ptr<mtl::Texture>& image, fx::ImageOrigin origin, QXDeviceEntry& entry);

    // ---- Base-stage pass (QXRenderer+Base.cpp) --------------------------------------

    // One draw of the base stages stageFirst..stageLast (-1, -1: all of them in one
    // pass) from `source` into `destination`. `paths` holds the LUT paths ("input",
    // "look0".."look4"), `spider` the mesh blob or empty data, `masks` the base-tool
    // masks. `skinReference` and `originalReference` (may be null) feed a segment's
    // skin stage and original; `captureOriginal` (may be null) receives a tile over
    // the prepared input when it is still empty. Takes the renderer lock.
    bool renderLegacy(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& masks, std::int64_t stageFirst,
                      std::int64_t stageLast, const fx::ImageTile* skinReference, const fx::ImageTile* originalReference,
                      std::shared_ptr<fx::ImageTile>* captureOriginal, bool suppressBlackWhite, qx::Error* error);
    // Every stage in one pass.
    bool renderLegacy(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& masks, qx::Error* error);
    // The pass's nine LUT textures: input, look0..look4, HSL, white balance, grading
    // (absent LUTs are the entry's identity LUT). Edits the uniforms: strengths of
    // absent LUTs, look switches, the primaries matrix. Empty with the error on
    // failure. Under the renderer lock.
    std::vector<std::shared_ptr<mtl::Texture>> textures(const ns::Value& paths, QXUniforms* uniforms,
                                                        QXDeviceEntry& entry, qx::Error* error);
    // The LUT paths of the latest base-stage pass.
    const std::set<std::string>& activeLUTPaths() const { return m_activeLUTPaths; }

    // ---- Preview --------------------------------------------------------------------

    // The latest preview (rows in texture order), or null. Any thread.
    QXPreviewData preview() const override;
    // The same preview with rows top first, or null. Any thread.
    QXPreviewData lookLUTPreview() const override;
    // Drops both previews so that the next render captures again at once, and posts
    // QXPreviewDidChange. Takes only the preview lock.
    void invalidatePreview() override;
    // Posts QXPreviewDidChange (object: this renderer) asynchronously on the main queue.
    void notifyPreviewChanged();
    // For the capturing passes: true when a capture is due now (not exporting, and
    // more than 0.5 s of uptime since the last one or none since invalidation).
    bool previewCaptureDue() const;
    // Stores a new capture of QXPreviewBytes bytes taken from a tile of that image
    // origin, with its look-LUT form, at the current uptime; then notifies. Data of
    // another size is refused (false).
    bool storePreview(ns::Bytes data, fx::ImageOrigin origin);

    // ---- Final-output scopes (QXRenderer+Scopes.cpp) --------------------------------

    // After a successful render, on the host's render thread: reduces the destination
    // tile to a 320 x 180 sample (GPU, waited for), keeps it as the latest capture
    // unless a newer capture got there first, and offers it to the scope worker while
    // scopes are enabled. Every failure is silent. Nothing happens while exporting.
    // Overridable so that tests can count the effect's captures.
    virtual void captureScopeTile(const fx::ImageTile* tile, const ns::Time& time);
    // Turns the scopes on or off (only a change counts: it advances the generation
    // and drops the pending sample). Turning on with a numeric time measures the
    // latest capture at once when it was taken at exactly that time; with an invalid
    // time it measures the latest capture whatever its time.
    void setScopeEnabled(bool enabled, const ns::Time& time) override;
    using QXRendererViews::setScopeEnabled;
    bool scopeEnabled() const override;
    // The last published scope metadata (a dictionary), or nil.
    ns::Value scopeMetadata() const override;
    // The converted float RGBA pixels of the last measured sample (data), or nil.
    ns::Value scopePreview() const;
    // The latest capture's canvas histogram, or nil; from now on every newer capture
    // posts QXOutputHistogramDidChange.
    ns::Value outputHistogram() override;
    // The latest capture's canvas histogram when `time` is numeric and equals the
    // capture's time exactly, else nil.
    ns::Value canvasHistogramAtTime(const ns::Time& time) const override;
    // The latest capture, or null (the self-test reads it).
    QXScopeSampleRef scopeLatest() const;
    // The capture waiting for the scope worker, or null (the self-test reads it).
    QXScopeSampleRef scopePending() const;

    // The capture in its three steps, for the renderer's tests and the self-test,
    // which interleave captures: begin numbers the capture and remembers the scope
    // generation (nullopt while exporting); sample runs the GPU reduction (null on
    // any failure); publish keeps and offers the sample. captureScopeTile is the three
    // in a row.
    struct ScopeTicket {
        std::uint64_t generation = 0;
        std::uint64_t serial = 0;
    };
    std::optional<ScopeTicket> beginScopeCapture();
    QXScopeSampleRef sampleScopeTile(const fx::ImageTile& tile, const ns::Time& time, std::uint64_t generation);
    void publishScopeCapture(const QXScopeSampleRef& sample, const ScopeTicket& ticket);
    // Waits until the scope queue has run the work queued so far.
    void waitForScopeQueue();

    // ---- Managed kernels (under the renderer lock) ---------------------------------

    // The named compute kernel of the entry's library, built once and kept.
    std::shared_ptr<mtl::ComputePipelineState> managedKernel(const std::string& name, QXDeviceEntry& entry, qx::Error* error);
    // One pass of a managed kernel: textures at indices 0.., `data` as bytes 0 and
    // `extra` as bytes 1 when given; grid = the first texture's size, 16 x 16 groups;
    // committed and waited for.
    bool managedDispatch(const std::string& name, const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                         const void* data, std::size_t length, const void* extra, std::size_t extraLength,
                         QXDeviceEntry& entry, qx::Error* error);

    // ---- Film and channel-mixer stage (QXRenderer+Film.cpp; under the renderer lock)

    // Renders one film tool ("mixer": the channel mixer; any other type: the film)
    // from `source` into `destination` with the tool's uniform record and masks (an
    // array of mask dictionaries, or an empty value). An inactive tool is a plain
    // tile copy. All GPU work goes into one command buffer, committed once; nothing
    // is written to the destination before the final copy.
    bool renderFilmTool(const std::string& type, const fx::ImageTile& source, const fx::ImageTile& destination,
                        const QXUniforms& uniforms, const ns::Value& masks, QXDeviceEntry& entry, qx::Error* error);


    // ---- Masks, blends, lens repair and tile copy (QXRenderer+Masks.cpp) -----------

    // The mask buffer of `masks` (dictionary: tool type -> array of mask
    // dictionaries) over `tile`: one entry per enabled mask of a known tool type, then
    // the face entries; one zero entry when there is none (the count stays 0). Fills
    // `header` as built: tile mapping, word 6 = 1, words 5, 7 and 8 = 0. Null when
    // the buffer cannot be allocated.
    std::shared_ptr<mtl::Buffer> maskBuffer(const ns::Value& masks, const fx::ImageTile& tile, mtl::Device& device,
                                            QXMaskHeader* header) const;
    // Encodes one qxToolBlend dispatch (grid: the output size) into `commands`; the
    // caller commits. `original`, when given, is what masks qualifying on the
    // original reference read. False when nothing could be encoded.
    bool encodeBlend(const std::shared_ptr<mtl::Texture>& before, const std::shared_ptr<mtl::Texture>& after,
                     const std::shared_ptr<mtl::Texture>& output, const std::shared_ptr<mtl::Buffer>& masks,
                     const QXMaskHeader& header, QXDeviceEntry& entry, mtl::CommandBuffer& commands,
                     const std::shared_ptr<mtl::Texture>& original = nullptr) const;
    // Lens repair of `source` into `destination`; with masks (an array of "lens" mask
    // dictionaries) the repair is blended in by their weight. Waits for the GPU.
    bool renderLens(const fx::ImageTile& source, const fx::ImageTile& destination, const QXUniforms& uniforms,
                    const ns::Value& masks, QXDeviceEntry& entry, qx::Error* error);
    // Copies `source` into `destination` through a render pass, turned by `rotation`
    // radians (0: none). Waits for the GPU.
    bool copyTile(const fx::ImageTile& source, const fx::ImageTile& destination, double rotation, QXDeviceEntry& entry,
                  qx::Error* error);
    bool copyTile(const fx::ImageTile& source, const fx::ImageTile& destination, QXDeviceEntry& entry, qx::Error* error) {
        return copyTile(source, destination, 0.0, entry, error);
    }

    // The face support's entries, appended to every mask buffer (under the lock).
    const std::vector<QXToolMaskEntry>& faceEntries() const { return m_faceEntries; }
    void setFaceEntries(std::vector<QXToolMaskEntry> entries) { m_faceEntries = std::move(entries); }

    // ---- Local mosaic and face support (QXRenderer+Mosaic.cpp, QXRenderer+Faces.cpp)

    // The dispatcher's pre-pass: pixelates the regions of the document's mosaic
    // masks, or the faces found in the frame, of the whole source frame into a new
    // tile of the renderer. Returns `source` itself (a pointer that does not own it:
    // result.get() == &source) when the mosaic is off or has no active mask; null
    // with a renderer error on failure. Takes the renderer lock.
    std::shared_ptr<fx::ImageTile> sourceByApplyingMosaic(const ns::Value& tools, const fx::ImageTile& source,
                                                          std::uint64_t registryID, qx::Error* error);
    // The face ellipse entries of the faces in `tile` (none found: empty), from a
    // cached analysis when the frame's analysis raster has not changed; publishes
    // the boxes with `time` as the face snapshot. Nothing when the device entry
    // (with its error), the tile's texture (no error), the raster or the detection
    // (Vision's error) fails. Takes the renderer lock.
    std::optional<std::vector<QXToolMaskEntry>> mosaicFaces(const fx::ImageTile& tile, const ns::Value& time,
                                                            qx::Error* error);
    // {"boxes": [[x, y, w, h], ...] in normalised image coordinates with y down,
    // "time": the render time or an empty dictionary} of the latest mosaic
    // analysis, or nil before the first. Takes only the preview lock.
    ns::Value mosaicFaceSnapshot() const;
    // Sets the face entries of this render (face box, face contour and feature
    // entries of every face found) from the whole frame `tile`, analysed once per
    // distinct raster; clears them for a partial tile, a tile without a texture on
    // its device or a failed analysis. Takes the renderer lock.
    void prepareFaceSupport(const fx::ImageTile& tile);
    // Set while a colour-managed path hands an image to its finishing render or final
    // copy: the film's point kernel then treats negative components as wide-gamut colour.
    bool managedFinishing() const { return m_managedFinishing; }
    void setManagedFinishing(bool on) { m_managedFinishing = on; }
    // Set while the unified path hands a tool the code values of its tool space:
    // the base pass then grades them as they stand. Every other path hands it the
    // host's linear light, which the pass takes into its stages' code values and
    // back (QXDrawSource::light).
    bool toolCodeValues() const { return m_toolCodeValues; }
    void setToolCodeValues(bool on) { m_toolCodeValues = on; }
    // Set by the unified path while a tool it hands code values runs before an
    // output transform with display tone mapping: the film's glows then add their
    // light so that no channel falls behind that mapping.
    const QXFilmToneFollow& toolToneFollow() const { return m_toolToneFollow; }
    void setToolToneFollow(const QXFilmToneFollow& follow) { m_toolToneFollow = follow; }
    // What a colour-managed path hands the tool stack of its finishing render, so
    // that no full-frame texture of its own lives through the finishing tools: the
    // input tile, whose texture the stack lets go once nothing reads it any more
    // (the caller keeps no other reference to it), and the result, where the stack
    // leaves its last image instead of copying it into the destination (which it
    // then never touches). Only the stack's render of that input tile takes it.
    // `destination`, when given, is a tile that lines up texel for texel with the
    // input and holds half floats, as the stack's work tiles do: when the last
    // step is the mixer or the film with no layer after it, that step writes its
    // image there (the same texels it would leave in a work tile; it writes its
    // destination only once its work has run), `result` stays empty and
    // `delivered` is set, so that the image is not copied once more.
    struct FinishingHandOff {
        std::shared_ptr<QXExportTile> input;
        std::shared_ptr<fx::ImageTile> result;
        const fx::ImageTile* destination = nullptr;
        bool delivered = false;
    };
    void setFinishingHandOff(FinishingHandOff* handOff) { m_finishingHandOff = handOff; }

    // ---- State shared with the render paths ----------------------------------------

    std::recursive_mutex& renderLock() const { return m_lock; }
    std::mutex& previewLock() const { return *m_previewLock; }
    bool isExporting() const { return m_exporting.load(); }
    void setExporting(bool exporting) { m_exporting.store(exporting); }
    // The LUT paths of the latest base-stage pass (replaced by every such pass).
    void setActiveLUTPaths(std::set<std::string> paths) { m_activeLUTPaths = std::move(paths); }
    QXColorTables& tables() { return m_tables; }
    // The host colour context of the latest render (a copy), stored by every dispatch.
    ns::Value colorContext() const override;
    void storeColorContext(ns::Value context);

    // Where the shader library is loaded from: "default.metallib" in the bundle's
    // Resources folder unless set (tests point it elsewhere).
    std::string shaderLibraryPath() const;
    void setShaderLibraryPath(std::string path);

    // Sizes of the two LUT caches (under the renderer lock).
    std::size_t cachedLUTTextureCount() const { return m_luts.size(); }
    std::size_t preparedLUTCount() const { return m_preparedLUTs.size(); }
    bool hasPreparedLUT(const std::string& path) const { return m_preparedLUTs.count(path) != 0; }
    // Prepared tables by path, for the caches' tests and diagnostics.
    const std::map<std::string, QXLUTTableRef>& preparedLUTs() const { return m_preparedLUTs; }

private:
    // Scope state, guarded by the preview lock. Shared with the work the scopes queue
    // on the main queue, which may run after the renderer is gone.
    struct ScopeState {
        bool alive = true;  // cleared when the renderer goes away
        bool enabled = false;
        bool workerRunning = false;
        bool histogramObserved = false;
        bool histogramNotificationPending = false;
        std::uint64_t generation = 0;  // advanced by every change of `enabled`
        QXScopeSampleRef pending;      // waiting for the worker
        QXScopeSampleRef latest;       // newest capture
        std::uint64_t captureSerial = 0;
        std::uint64_t latestSerial = 0;
        ns::Time requestedTime;  // given when scopes were turned on
        ns::Value preview;       // converted pixels of the last measured sample
        ns::Value metadata;      // last published scope metadata
        std::shared_ptr<QXColorProfile> profile;  // conversion of the last measured space
    };

    // The frame as the face analyses read it: the tile's texture upright, scaled
    // down uniformly to at most `limit` pixels on its longer side, as 8-bit sRGB.
    // Null on failure. Makes the face context on first use.
    std::shared_ptr<const cg::Image> faceAnalysisRaster(const fx::ImageTile& tile, const std::shared_ptr<mtl::Texture>& texture,
                                                        QXDeviceEntry& entry, double limit);

    // The scope worker: measures pending samples until none is left.
    void processPendingScopeSamples();
    // Measures one sample into scope metadata and its converted pixels.
    std::pair<ns::Value, ns::Value> measureScopeSample(const QXScopeSample& sample);
    // Posts QXOutputHistogramDidChange 33.3 ms from now on the main queue.
    void queueOutputHistogramNotification();

    // The preparation's work on the LUT queue.
    void prepareOnQueue(const std::string& path, const std::shared_ptr<ns::Progress>& progress,
                        const PrepareCompletion& completion);
    // Builds the entry of `device`; null with the error on failure.
    QXDeviceEntryRef buildEntry(const std::shared_ptr<mtl::Device>& device, qx::Error* error);
    // Uploads `table` to every entry, making the default device's entry first when
    // there is none.
    bool uploadToDevices(const QXLUTPreparedTable& table, const ns::Progress& progress, qx::Error* error);

    // The film stage's two calls into the tile-copy and mask services
    // (QXRenderer+FilmServices.cpp): the copy of one tile into another, and the
    // encoding of the masked blend of `after` over `before` into `output`.
    bool filmCopyTile(const fx::ImageTile& from, const fx::ImageTile& to, QXDeviceEntry& entry, qx::Error* error);
    bool filmEncodeMaskBlend(const std::string& type, const ns::Value& masks, const fx::ImageTile& tile,
                             const std::shared_ptr<mtl::Texture>& before, const std::shared_ptr<mtl::Texture>& after,
                             const std::shared_ptr<mtl::Texture>& output, QXDeviceEntry& entry,
                             const std::shared_ptr<mtl::CommandBuffer>& commands, qx::Error* error);

    mutable std::recursive_mutex m_lock;
    std::map<std::uint64_t, QXDeviceEntryRef> m_devices;
    std::map<std::string, std::shared_ptr<mtl::Texture>> m_luts;
    std::map<std::string, QXLUTTableRef> m_preparedLUTs;
    std::set<std::string> m_activeLUTPaths;
    QXColorTables m_tables;
    std::string m_shaderLibraryPath;
    std::vector<QXToolMaskEntry> m_faceEntries;
    // Face support: the raster of the last successful analysis and its entries.
    std::shared_ptr<const cg::Image> m_faceInput;
    std::vector<QXToolMaskEntry> m_faceCachedEntries;
    // What the raster of m_faceInput was made from: the frame's size, format, row
    // order and a digest of each band of its texel rows. The raster is a pure
    // function of these, so a frame with the same key reuses the cached entries
    // without downscaling it again (empty: no valid analysis).
    struct FaceFrameKey {
        std::size_t width = 0, height = 0;
        unsigned long format = 0;
        int origin = 0;
        std::vector<std::uint64_t> bands;
        bool operator==(const FaceFrameKey&) const = default;
    };
    static FaceFrameKey faceFrameKey(const fx::ImageTile& tile, const mtl::Texture& texture);
    std::optional<FaceFrameKey> m_faceFrameKey;
    // The Core Image context of both face analyses, made once.
    std::shared_ptr<ci::Context> m_faceContext;
    // Local mosaic: the raster of the last successful analysis and its entries.
    std::shared_ptr<const cg::Image> m_mosaicRaster;
    std::vector<QXToolMaskEntry> m_mosaicEntries;
    bool m_managedFinishing = false;
    bool m_toolCodeValues = false;
    QXFilmToneFollow m_toolToneFollow{};
    FinishingHandOff* m_finishingHandOff = nullptr;

    // Shared so that main-queue work of the scopes can still take it safely.
    std::shared_ptr<std::mutex> m_previewLock = std::make_shared<std::mutex>();
    QXPreviewData m_preview;
    QXPreviewData m_lookLUTPreview;
    double m_lastPreview = 0.0;
    ns::Value m_colorContext;
    ns::Value m_mosaicFaceSnapshot;  // the latest mosaic analysis (preview lock)
    std::shared_ptr<ScopeState> m_scope = std::make_shared<ScopeState>();

    std::atomic<bool> m_exporting{false};
    // Set by the export's checks for its lattice render only (under the renderer lock).
    ns::Value m_toolDocument;
    ns::Value m_exportManagedState;

    // Last, so that it is destroyed first: work still queued runs (and ends) while
    // every other member is alive.
    std::unique_ptr<ns::SerialQueue> m_lutPreparationQueue;
    std::unique_ptr<ns::SerialQueue> m_scopeQueue;
};
