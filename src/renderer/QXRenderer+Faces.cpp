// SPDX-License-Identifier: Apache-2.0
// Faces in the frame: the two analyses that find them (the local mosaic's face
// boxes and the face support of skin tools and face-limited grades) and the mask
// entries made from what they find.
//
// Both analyses read the frame as a small upright 8-bit sRGB raster (at most 640
// pixels on the longer side for the mosaic, 960 for the face support) and keep the
// raster of their last successful analysis: a frame whose raster has the same size
// and bytes is not analysed again. A failed analysis is never remembered, so the
// next render of that frame tries again instead of reusing "no faces".
//
// The raster is a box-filter downscale in linear light: every texel of the frame
// is read once, where a Lanczos pass reads six rows and columns around each
// raster pixel, and the detector, whose smallest face is 5 % of the raster's
// longer side, needs no sharper raster. Making it still reads the whole frame,
// which would cost more than the rest of a still frame's face support. The raster
// is a pure function of the frame's texels, size, format and row order, so the face
// support also keys its analysis on those (a 64-bit digest per band of rows, read
// at memory speed): a frame whose key is unchanged takes the cached entries at
// once, and only a changed key builds and compares the raster.
//
// Face entries (QXToolMaskEntry) carry negative type codes instead of a tool
// type. Coordinates are normalised to the image with y down; `imageAspect` is 1,
// so widths are in image widths and heights in image heights.
//   -102 face box: a rectangle (kind 1, no feather) over the face, the detected
//        box enlarged 1.2 times in width and 1.25 times in height;
//   -100 face contour: a pen region (kind 2, feather 0.1) over the detected box,
//        its path the jaw line closed by an arc over the forehead;
//   -101 facial feature: an ellipse (kind 0, feather 0.35) over an eye, the lips
//        or an eyebrow.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "colorsync/CGImage.h"
#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXRenderer.h"
#include "vision/VNRequest.h"

namespace {

constexpr double kMosaicRasterLimit = 640;
constexpr double kFaceSupportRasterLimit = 960;
constexpr float kMinimumConfidence = 0.5f;
constexpr double kMinimumFaceSide = 0.015;  // of the image's width or height
constexpr std::size_t kMosaicFaceLimit = 64;
constexpr std::size_t kFaceSupportEntryLimit = 64;
// The face box around a detection: its width 1.2 times, its height 1.25 times.
constexpr double kFaceBoxWidthScale = 1.2;
constexpr double kFaceBoxHeightScale = 1.25;

// A face box: [x, y, w, h], the centre and size in normalised image coordinates
// with y down. The enlargement is applied here, once.
struct FaceBox {
    double x, y, w, h;
};

FaceBox faceBox(const vn::Rect& detection) {
    return FaceBox{detection.midX(), 1.0 - detection.midY(), kFaceBoxWidthScale * detection.width,
                   kFaceBoxHeightScale * detection.height};
}

// An entry with the fields every face entry shares: version 1, no selection, full
// strength, neutral levels, and the hue and chroma defaults of a new qualifier.
QXToolMaskEntry faceEntry(std::int32_t type, std::uint32_t kind, double x, double y, double w, double h, double feather) {
    QXToolMaskEntry entry{};
    QXMaskParameters& p = entry.parameters;
    p.version = 1;
    p.kind = kind;
    p.centerX = float(x);
    p.centerY = float(y);
    p.width = float(w);
    p.height = float(h);
    p.feather = float(feather);
    p.strength = 1.0f;
    p.gradientWidth = 0.3f;
    p.imageAspect = 1.0f;
    p.hueCoreHalfWidth = float(1.0 / 12.0);
    p.hueSoftWidth = float(1.0 / 24.0);
    p.neutralChromaLow = 0.002f;
    p.neutralChromaHigh = 0.02f;
    p.saturationRange = QXMaskRange{0.0f, 1.0f, 0.0f, 0.0f};
    p.lightnessRange = QXMaskRange{0.0f, 1.0f, 0.0f, 0.0f};
    p.inputWhite = 1.0f;
    p.inputGamma = 1.0f;
    p.outputWhite = 1.0f;
    entry.type = type;
    return entry;
}

QXToolMaskEntry faceBoxEntry(const FaceBox& box) {
    return faceEntry(QXFaceEllipseType, QXMaskKindRectangle, box.x, box.y, box.w, box.h, 0.0);
}

// The contour region over the detected box: the jaw's points from the box centre
// (x right, y down, in box sides), then 13 points of an arc over the forehead
// that runs back from the jaw's last end to its first. A jaw too long for the path
// keeps its first 243 points.
QXToolMaskEntry faceContourEntry(const vn::Rect& detection, const vn::FaceLandmarkRegion2D& contour) {
    QXToolMaskEntry entry = faceEntry(QXFaceContourType, QXMaskKindPen, detection.midX(), 1.0 - detection.midY(),
                                      detection.width, detection.height, 0.1);
    constexpr int kArcPoints = 13;
    const std::size_t jaw = std::min(contour.pointCount(), entry.path.x.size() - kArcPoints);
    QXMaskPath& path = entry.path;
    for (std::size_t i = 0; i < jaw; ++i) {
        path.x[std::size_t(path.count)] = float(contour.normalizedPoints[i].x - 0.5);
        path.y[std::size_t(path.count)] = float(0.5 - contour.normalizedPoints[i].y);
        ++path.count;
    }
    const bool rightward = contour.normalizedPoints.back().x > contour.normalizedPoints.front().x;
    for (int k = 0; k < kArcPoints; ++k) {
        const double t = double(k) / double(kArcPoints - 1);
        path.x[std::size_t(path.count)] = float(rightward ? (1.0 - t) - 0.5 : t - 0.5);
        path.y[std::size_t(path.count)] = float(-0.28 * (1.0 + std::sin(t * std::numbers::pi)));
        ++path.count;
    }
    return entry;
}

// A feature ellipse over the bounding box of a region's points (relative to the
// detected box, y up): 1.2 times as wide, 1.6 times as high, never lower than
// 0.035 of the face.
QXToolMaskEntry featureEntry(const vn::Rect& detection, const vn::FaceLandmarkRegion2D& region) {
    double minX = region.normalizedPoints[0].x, maxX = minX;
    double minY = region.normalizedPoints[0].y, maxY = minY;
    for (const vn::Point& p : region.normalizedPoints) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double x = detection.x + (minX + maxX) / 2.0 * detection.width;
    const double y = 1.0 - (detection.y + (minY + maxY) / 2.0 * detection.height);
    const double w = (maxX - minX) * detection.width * 1.2;
    const double h = std::max(maxY - minY, 0.035) * detection.height * 1.6;
    return faceEntry(QXFaceFeatureType, QXMaskKindEllipse, x, y, w, h, 0.35);
}

bool largeEnough(const vn::Rect& detection) {
    return detection.width >= kMinimumFaceSide && detection.height >= kMinimumFaceSide;
}

ns::Value boxValue(const FaceBox& box) { return ns::Value(ns::Array{box.x, box.y, box.w, box.h}); }

// Rows per digest band of the frame key.
constexpr std::size_t kKeyBandRows = 32;

// A 64-bit digest of a run of bytes. Thirty-two 32-bit accumulators, eight to a
// vector, take the 4-byte words of 128-byte stripes, each the word at its place
// in every stripe, through xxHash32's multiply-rotate round (its published
// primes); shorter runs go to the first eight, a row's tail zero-padded to 32
// bytes (the length, mixed in at the end, keeps padded and real zeros apart).
// A round is a bijection of its accumulator for a given word and of the word for
// a given accumulator, and the finish folds the accumulators in one after another
// through bijections as well: a change of any one word always changes the
// digest, and any other change does but for a chance of about 2^-64. Eight
// 32-bit rounds cost what one 64-bit round does, and the digest is read from
// every pixel of every new frame.
constexpr std::uint32_t kPrime32x1 = 0x9E3779B1u, kPrime32x2 = 0x85EBCA77u;
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull, kPrime2 = 0xC2B2AE3D27D4EB4Full,
                        kPrime3 = 0x165667B19E3779F9ull;

constexpr std::size_t kDigestAhead = 4096;

typedef std::uint32_t DigestLanes __attribute__((vector_size(32)));

inline void digestRound(DigestLanes& acc, const unsigned char* p) {
    DigestLanes word;
    std::memcpy(&word, p, sizeof word);
    const DigestLanes x = acc + word * kPrime32x2;
    acc = ((x << 13) | (x >> 19)) * kPrime32x1;
}

struct BandDigest {
    DigestLanes acc[4] = {DigestLanes{} + 1u, DigestLanes{} + 2u, DigestLanes{} + 3u, DigestLanes{} + 4u};
    std::uint64_t length = 0;

    void addRun(const unsigned char* p, std::size_t n) {
        length += n;
        std::size_t i = 0;
        for (; i + 128 <= n; i += 128) {
            // The lines 4 KB ahead are asked for now: the processor's own stream
            // prefetch left the digest waiting on memory (7.3 -> 3.8 ms for a 4K
            // half-float frame on one thread). A hint, never a fault, past the end.
            __builtin_prefetch(p + i + kDigestAhead);
            __builtin_prefetch(p + i + kDigestAhead + 64);
            for (int k = 0; k < 4; ++k) digestRound(acc[k], p + i + 32 * std::size_t(k));
        }
        for (; i + 32 <= n; i += 32) digestRound(acc[0], p + i);
        if (i < n) {
            unsigned char tail[32] = {};
            std::memcpy(tail, p + i, n - i);
            digestRound(acc[0], tail);
        }
    }
    void add(const unsigned char* p, std::size_t n);
    std::uint64_t finish() const {
        std::uint64_t h = length;
        for (const DigestLanes& lanes : acc)
            for (int k = 0; k < 8; ++k) h = h * kPrime1 + lanes[k];
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        h ^= h >> 32;
        return h;
    }
};

// The rounds as eight-lane instructions where the processor has them.
[[gnu::target("avx2"), MTL_FLATTEN]] void addRunAVX2(BandDigest& digest, const unsigned char* p, std::size_t n) {
    digest.addRun(p, n);
}
void addRunPortable(BandDigest& digest, const unsigned char* p, std::size_t n) { digest.addRun(p, n); }

void BandDigest::add(const unsigned char* p, std::size_t n) {
    static const auto run = mtl::cpu::has(mtl::cpu::AVX2) ? &addRunAVX2 : &addRunPortable;
    run(*this, p, n);
}

}  // namespace

std::shared_ptr<const cg::Image> QXRenderer::faceAnalysisRaster(const fx::ImageTile& tile,
                                                                const std::shared_ptr<mtl::Texture>& texture,
                                                                QXDeviceEntry& entry, double limit) {
    if (!m_faceContext) {
        ci::ContextOptions options;
        options.workingColorSpaceNone = false;
        options.outputColorSpaceNone = false;
        options.cacheIntermediates = false;
        m_faceContext = ci::Context::contextWithMTLDevice(entry.device, options);
        if (!m_faceContext) return nullptr;
    }
    // The texture holds linear light; rows top first are turned over so that the
    // raster, whose rows run from the largest y down, comes out upright.
    ci::Image image = ci::Image::imageWithMTLTexture(texture);
    if (!image) return nullptr;
    if (tile.imageOrigin() == fx::kImageOriginTopLeft) image = image.imageByFlippingVertically();
    const ci::Rect extent = image.extent();
    const double longer = double(std::max(extent.width, extent.height));
    if (longer > limit) image = ci::areaScale(image, limit / longer);
    if (!image) return nullptr;
    return m_faceContext->createCGImage(image, image.extent(), nullptr);
}

std::optional<std::vector<QXToolMaskEntry>> QXRenderer::mosaicFaces(const fx::ImageTile& tile, const ns::Value& time,
                                                                    qx::Error* error) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QXDeviceEntryRef entry = device(tile.deviceRegistryID(), error);
    if (!entry) return std::nullopt;
    auto texture = tile.metalTextureForDevice(*entry->device);
    if (!texture) return std::nullopt;
    auto raster = faceAnalysisRaster(tile, texture, *entry, kMosaicRasterLimit);
    if (!raster) return std::nullopt;

    ns::Value boxes;
    if (m_mosaicRaster && *m_mosaicRaster == *raster) {
        std::lock_guard<std::mutex> preview(*m_previewLock);
        boxes = m_mosaicFaceSnapshot["boxes"];
    } else {
        vn::DetectFaceRectanglesRequest request;
        request.revision = vn::VNDetectFaceRequestRevision3;
        if (!vn::ImageRequestHandler(raster, vn::ImageOrientation::Up).performRequests(request, error))
            return std::nullopt;
        std::vector<FaceBox> found;
        for (const vn::FaceObservation& face : request.results()) {
            if (found.size() >= kMosaicFaceLimit) break;
            if (face.confidence >= kMinimumConfidence && largeEnough(face.boundingBox))
                found.push_back(faceBox(face.boundingBox));
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const FaceBox& a, const FaceBox& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        ns::Array list;
        std::vector<QXToolMaskEntry> entries;
        for (const FaceBox& box : found) {
            list.push_back(boxValue(box));
            entries.push_back(faceBoxEntry(box));
        }
        boxes = ns::Value(std::move(list));
        m_mosaicEntries = std::move(entries);
        m_mosaicRaster = raster;
    }
    {
        std::lock_guard<std::mutex> preview(*m_previewLock);
        m_mosaicFaceSnapshot = ns::Value(ns::Dictionary{
            {"boxes", boxes.isArray() ? boxes : ns::Value(ns::Array{})},
            {"time", time.isNil() ? ns::Value(ns::Dictionary{}) : time},
        });
    }
    return m_mosaicEntries;
}

ns::Value QXRenderer::mosaicFaceSnapshot() const {
    std::lock_guard<std::mutex> preview(*m_previewLock);
    return m_mosaicFaceSnapshot;
}

QXRenderer::FaceFrameKey QXRenderer::faceFrameKey(const fx::ImageTile& tile, const mtl::Texture& texture) {
    const mtl::TextureView view = texture.view();
    FaceFrameKey key;
    key.width = view.width;
    key.height = view.height;
    key.format = static_cast<unsigned long>(view.format);
    key.origin = int(tile.imageOrigin());
    const std::size_t rowLength = std::size_t(view.width) * mtl::bytesPerPixel(view.format);
    key.bands.assign((std::size_t(view.height) + kKeyBandRows - 1) / kKeyBandRows, 0);
    if (!view.data || rowLength == 0) return key;
    // Each band is digested by one thread into its own slot, so the key does not
    // depend on how many threads run.
    mtl::ThreadPool::shared().parallelFor(key.bands.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t band = begin; band < end; ++band) {
            BandDigest digest;
            const std::size_t last = std::min(std::size_t(view.height), (band + 1) * kKeyBandRows);
            for (std::size_t y = band * kKeyBandRows; y < last; ++y) digest.add(view.data + y * view.rowBytes, rowLength);
            key.bands[band] = digest.finish();
        }
    });
    return key;
}

void QXRenderer::prepareFaceSupport(const fx::ImageTile& tile) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_faceEntries.clear();
    if (tile.tilePixelBounds() != tile.imagePixelBounds()) return;
    QXDeviceEntryRef entry = device(tile.deviceRegistryID(), nullptr);
    if (!entry) return;
    auto texture = tile.metalTextureForDevice(*entry->device);
    if (!texture) return;
    FaceFrameKey key = faceFrameKey(tile, *texture);
    if (m_faceFrameKey && *m_faceFrameKey == key) {
        m_faceEntries = m_faceCachedEntries;
        return;
    }
    auto raster = faceAnalysisRaster(tile, texture, *entry, kFaceSupportRasterLimit);
    if (!raster) return;
    if (m_faceInput && *m_faceInput == *raster) {
        m_faceEntries = m_faceCachedEntries;
        m_faceFrameKey = std::move(key);
        return;
    }
    m_faceFrameKey.reset();

    vn::DetectFaceLandmarksRequest request;
    request.revision = vn::VNDetectFaceRequestRevision3;
    request.constellation = vn::LandmarksConstellation::Points76;
    // A failed request leaves no entries for this render and is not remembered:
    // the next render of the frame analyses it again.
    if (!vn::ImageRequestHandler(raster, vn::ImageOrientation::Up).performRequests(request, nullptr)) return;

    std::vector<QXToolMaskEntry> entries;
    for (const vn::FaceObservation& face : request.results()) {
        // New faces are taken while at most 64 entries exist: the face that starts
        // at 64 still brings its contour and features, so the list can reach 71.
        if (entries.size() > kFaceSupportEntryLimit) break;
        if (face.confidence < kMinimumConfidence || !largeEnough(face.boundingBox) || !face.landmarks) continue;
        const vn::FaceLandmarks2D& marks = *face.landmarks;
        if (!marks.faceContour || marks.faceContour->pointCount() == 0) continue;
        entries.push_back(faceBoxEntry(faceBox(face.boundingBox)));
        entries.push_back(faceContourEntry(face.boundingBox, *marks.faceContour));
        for (const auto* region : {&marks.leftEye, &marks.rightEye, &marks.outerLips, &marks.leftEyebrow, &marks.rightEyebrow})
            if (*region && (*region)->pointCount() > 0) entries.push_back(featureEntry(face.boundingBox, **region));
    }
    m_faceInput = raster;
    m_faceFrameKey = std::move(key);
    m_faceCachedEntries = entries;
    m_faceEntries = std::move(entries);
}
