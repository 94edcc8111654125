// SPDX-License-Identifier: Apache-2.0
// qx::QXToolCapture: the tool host's GPU capture of a host source tile as a grey
// frame for tracking, and on request a small colour preview of the same frame.
//
// One capture, in one command buffer on the tile's device:
//   1. qxToolEncodeGamma22: the source's colour, held to 0..1, encoded with a 2.2
//      gamma into `encoded` (RGBA32Float for a 32-bit float source, else
//      RGBA16Float);
//   2. Lanczos scaling (mtl::MPSImageLanczosScale) into `bytes` (RGBA8Unorm) of
//      W x H = floor(s width) x floor(s height), s = min(3840 / width, 2160 /
//      height, 1): frames are never enlarged and at most 3840 x 2160;
//   3. qxToolCapture: one grey byte per pixel into `buffer`, in the grey frames'
//      row order (QXToolCaptureRows.h) whichever way the tile's rows run;
//   4. with a preview asked for: qxToolTrackingPreview into `previewBuffer`, at most
//      640 x 360, in the same row order.
//
// Per-device resources live in a dictionary keyed by the device's registry
// identifier: the device, the three pipelines, a queue, the scaler, and the four
// working objects made on demand (`encoded`, `bytes`, `buffer`, `previewBuffer`),
// which releaseWorkingResources() drops at the end of a tracking pass. One lock
// serialises captures and that release; each capture waits for its command buffer,
// so the working objects are never used by two captures at once.
//
// Refusals (an empty frame, the reason in the error when one is asked for): a tile
// that does not cover its whole image, no device of the tile's registry identifier,
// a missing library or pipeline, no texture on the device or a frame-buffer-only
// one, a source format other than RGBA16Float or RGBA32Float, a scaled size outside
// 16..3840 x 16..2160, and a command buffer that did not complete.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxImageTile.h"
#include "tracking/QXGrayFrame.h"

namespace qx {

// The capture's refusals: domain "com.quilo.color.tracking", this code, and a
// description naming what was refused.
inline constexpr const char* QXTrackingErrorDomain = "com.quilo.color.tracking";
inline constexpr std::int64_t QXToolCaptureErrorCode = 3;

// Largest grey frame and preview.
inline constexpr std::int32_t QXToolCaptureMaxWidth = 3840;
inline constexpr std::int32_t QXToolCaptureMaxHeight = 2160;
inline constexpr std::int32_t QXToolPreviewMaxWidth = 640;
inline constexpr std::int32_t QXToolPreviewMaxHeight = 360;

// The grey frame's size for a source of that size: floor(s w) x floor(s h) with
// s = min(3840 / w, 2160 / h, 1); {0, 0} for a side that is not positive.
struct QXToolCaptureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
QXToolCaptureSize QXToolCaptureScaledSize(std::int64_t width, std::int64_t height);
// The preview's size for a grey frame W x H: k = min(640 / W, 1, 360 / H),
// max(1, trunc(k W)) x max(1, trunc(k H)).
QXToolCaptureSize QXToolPreviewSize(std::int32_t width, std::int32_t height);

class QXToolCapture {
public:
    // `libraryPath` gives the path of the shader library (default.metallib) when a
    // device is first used.
    explicit QXToolCapture(std::function<std::string()> libraryPath);
    ~QXToolCapture();
    QXToolCapture(const QXToolCapture&) = delete;
    QXToolCapture& operator=(const QXToolCapture&) = delete;

    // toolGrayFrame:preview:error: a byte frame, or an empty one. `preview`, when
    // given and the library has the preview kernel, receives {"rgba": data,
    // "width", "height": numbers, "aspect": (W / H) x the tile's pixel aspect (1
    // when that is not a positive finite number)}.
    GrayFrame grayFrame(const fx::ImageTile& tile, ns::Value* preview, qx::Error* error);
    // toolGrayFrame:error: the same capture as a float frame (bytes / 255).
    GrayFrame floatGrayFrame(const fx::ImageTile& tile, qx::Error* error);

    // Drops `encoded`, `bytes`, `buffer` and `previewBuffer` of every device.
    void releaseWorkingResources();
    // The device dictionary as a value: {registry id as text: {key: true, ...}}
    // with the keys each entry holds (for checks of what a capture keeps).
    ns::Value devicesDescription() const;

    struct DeviceEntry;

private:
    DeviceEntry* entryForDevice(std::uint64_t registryID, qx::Error* error);

    std::function<std::string()> m_libraryPath;
    mutable std::mutex m_lock;
    std::map<std::uint64_t, std::unique_ptr<DeviceEntry>> m_devices;
};

}  // namespace qx
