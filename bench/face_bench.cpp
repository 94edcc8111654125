// SPDX-License-Identifier: Apache-2.0
// What faces cost a still 3840 x 2160 RGBA16Float frame (QX_FRAME_WIDTH and
// QX_FRAME_HEIGHT name another size) once its analysis is
// cached (the scripted detector stands in, so no detection runs after the first
// frame): the face support (a digest of the frame's texels; the 960-pixel raster is
// made only when they change) and the local
// mosaic over three face boxes of blocks of 40 pixels (the 640-pixel raster, the
// mask buffer and qxLocalMosaic). Each case also as a multiple of a plain copy of
// the frame ("x_copy"). FaceSupportRasterAgain alternates the frame with a copy
// one half-float step apart in one texel: each render then makes and compares the
// 960-pixel raster (what every render of a still frame cost before the texel
// digest) but runs no detection. FaceSupportNewFrame is video: the OpenCV
// detector runs on every render, the frame holding the portrait fixture twice at
// the frame's height (two faces, so the eye and mouth cascades run too) and
// panning by 3 pixels and back ("detections_per_render" 1); FaceSupportStill
// renders that frame again and again; FaceSupportNewFrameNoFaces pans the graded
// frame's picture (QXGradedFrame.h, no face in it) as frame_bench's WholeFrame does. Beside the wall time, "cpu_ms" is the
// processor time summed over all threads (the renderer's and OpenCV's), and
// "cpu_ms_renderer_threads" and "cpu_ms_other_threads" split it as frame_bench does.
// Threads: QX_METAL_THREADS, else 8; iterations: QX_BENCH_ITERATIONS when set
// (callgrind_per_pixel.py).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "QXBenchSupport.h"
#include "QXGradedFrame.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "vision/VNOpenCVFaceDetector.h"
#include "vision/testing/VNFakeFaceDetector.h"

namespace {

const std::size_t kWidth = qxbench::frameDimension("QX_FRAME_WIDTH", qxbench::kFrameWidth);
const std::size_t kHeight = qxbench::frameDimension("QX_FRAME_HEIGHT", qxbench::kFrameHeight);

std::shared_ptr<mtl::Texture> newFaceFrame(mtl::Device& device) {
    return qxbench::newFrameTexture(device, mtl::PixelFormat::RGBA16Float, kWidth, kHeight);
}

struct Frame {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<mtl::Texture> source, copy;
    std::shared_ptr<mtl::Texture> nudged;
    std::shared_ptr<QXExportTile> tile, copyTile, nudgedTile;
    std::shared_ptr<vn::testing::FakeFaceDetector> detector = std::make_shared<vn::testing::FakeFaceDetector>();
    Frame() {
        qxbench::useEightThreads();
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        entry = renderer.device(0, nullptr);
        source = newFaceFrame(*entry->device);
        copy = newFaceFrame(*entry->device);
        qxbench::fillFrame(*source, qxbench::rampPixel);
        tile = qxbench::frameTile(source, *entry->device);
        nudged = newFaceFrame(*entry->device);
        qxbench::fillFrame(*nudged, qxbench::rampPixel);
        std::uint16_t texel[4];
        nudged->getBytes(texel, 8, mtl::Region::make2D(0, 0, 1, 1), 0);
        texel[0] ^= 1;
        nudged->replaceRegion(mtl::Region::make2D(0, 0, 1, 1), 0, texel, 8);
        nudgedTile = qxbench::frameTile(nudged, *entry->device);
        copyTile = qxbench::frameTile(copy, *entry->device);
        std::vector<vn::FaceObservation> faces;
        for (int i = 0; i < 3; ++i) {
            vn::FaceObservation face;
            face.boundingBox = vn::Rect{0.1 + 0.3 * i, 0.4, 0.12, 0.2};
            face.confidence = 0.9f;
            vn::FaceLandmarks2D marks;
            marks.faceContour = vn::FaceLandmarkRegion2D{{{0.1, 0.7}, {0.5, 0.0}, {0.9, 0.7}}};
            face.landmarks = marks;
            faces.push_back(face);
        }
        detector->setObservations(faces);
        vn::setFaceDetector(detector);
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

const ns::Value& mosaicDocument() {
    static const ns::Value tools(ns::Dictionary{
        {"mosaic", ns::Value(ns::Dictionary{{"enabled", true}, {"source", "face"}, {"size", 20}})}});
    return tools;
}

double g_copySeconds = 0;

void BM_Copy(benchmark::State& state) {
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { f.renderer.copyTile(*f.tile, *f.copyTile, *f.entry, nullptr); }, g_copySeconds, true);
}
void BM_FaceSupportCached(benchmark::State& state) {
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { f.renderer.prepareFaceSupport(*f.tile); }, g_copySeconds, false);
}
void BM_FaceSupportRasterAgain(benchmark::State& state) {
    Frame& f = frame();
    bool flip = false;
    qxbench::measureAgainstCopy(state, [&] { f.renderer.prepareFaceSupport(*((flip = !flip) ? f.nudgedTile : f.tile)); },
                                g_copySeconds, false);
}
void BM_MosaicFacesCached(benchmark::State& state) {
    Frame& f = frame();
    qxbench::measureAgainstCopy(
        state, [&] { f.renderer.sourceByApplyingMosaic(mosaicDocument(), *f.tile, f.entry->device->registryID(), nullptr); },
        g_copySeconds, false);
}

using qxbench::processCpuSeconds;

// The portrait fixture as linear-light RGB floats (sRGB decoded), or nothing.
struct Portrait {
    std::size_t width = 0, height = 0;
    std::vector<float> rgb;
};
Portrait readPortrait() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const std::string path = std::string(QX_TEST_FIXTURES) + "/vision/astronaut.png";
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return {};
    Portrait p{image.width, image.height, std::vector<float>(bytes.size())};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const double v = bytes[i] / 255.0;
        p.rgb[i] = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return p;
}

// Video: two frames of a picture, the second panned 3 pixels to the right. With
// faces: the portrait scaled to the frame's height (nearest sample), twice side by
// side, grey beyond; without: the graded frame's picture.
struct PortraitVideo {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<mtl::Texture> frames[2];
    std::shared_ptr<QXExportTile> tiles[2];
    bool ready = false;
    explicit PortraitVideo(bool faces) {
        qxbench::useEightThreads();
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        entry = renderer.device(0, nullptr);
        const Portrait portrait = faces ? readPortrait() : Portrait{};
        if ((faces && portrait.rgb.empty()) || !entry) return;
        for (int k = 0; k < 2; ++k) {
            const std::size_t shift = 3 * std::size_t(k);
            frames[k] = newFaceFrame(*entry->device);
            qxbench::fillFrame(*frames[k], [&](std::size_t x, std::size_t y) {
                if (!faces) return qxbench::naturalPixel(x >= shift ? x - shift : 0, y, kWidth, kHeight);
                const std::size_t side = kHeight;
                const std::size_t u = (x + side * 2 - shift) % (side * 2);
                if (x < shift || x - shift >= 2 * side) return std::array<float, 4>{0.2f, 0.2f, 0.2f, 1.0f};
                const std::size_t px = (u % side) * portrait.width / side, py = y * portrait.height / side;
                const float* c = &portrait.rgb[(py * portrait.width + px) * 3];
                return std::array<float, 4>{c[0], c[1], c[2], 1.0f};
            });
            tiles[k] = qxbench::frameTile(frames[k], *entry->device);
        }
        ready = true;
    }
};

PortraitVideo& portraitVideo(bool faces) {
    if (faces) {
        static PortraitVideo withFaces(true);
        return withFaces;
    }
    static PortraitVideo without(false);
    return without;
}

void measureFaceSupport(benchmark::State& state, bool pan, bool faces = true) {
    PortraitVideo& v = portraitVideo(faces);
    if (!v.ready) {
        state.SkipWithError("the portrait fixture cannot be read");
        return;
    }
    vn::setFaceDetector(std::make_shared<vn::OpenCVFaceDetector>());
    std::size_t next = 0;
    const auto body = [&] {
        if (pan) next ^= 1;
        v.renderer.prepareFaceSupport(*v.tiles[next]);
    };
    body();
    body();
    vn::counters::reset();
    const qxbench::ThreadTimes& threadTimes = qxbench::ThreadTimes::process();
    const auto threadsBefore = qxbench::ThreadTimes::now();
    double cpu = 0;
    for (auto _ : state) {
        const double start = processCpuSeconds();
        body();
        cpu += processCpuSeconds() - start;
    }
    state.counters["cpu_ms"] = 1e3 * cpu / double(state.iterations());
    qxbench::reportThreadTimes(state, threadTimes.between(threadsBefore, qxbench::ThreadTimes::now()), state.iterations());
    state.counters["detections_per_render"] = double(vn::counters::faceDetections()) / double(state.iterations());
    state.counters["face_entries"] = double(v.renderer.faceEntries().size());
    vn::setFaceDetector(frame().detector);
}
void BM_FaceSupportNewFrame(benchmark::State& state) { measureFaceSupport(state, true); }
void BM_FaceSupportStill(benchmark::State& state) { measureFaceSupport(state, false); }
void BM_FaceSupportNewFrameNoFaces(benchmark::State& state) { measureFaceSupport(state, true, false); }

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"BM_Copy", BM_Copy},
        {"BM_FaceSupportCached", BM_FaceSupportCached},
        {"BM_FaceSupportRasterAgain", BM_FaceSupportRasterAgain},
        {"BM_MosaicFacesCached", BM_MosaicFacesCached},
        {"BM_FaceSupportNewFrame", BM_FaceSupportNewFrame},
        {"BM_FaceSupportStill", BM_FaceSupportStill},
        {"BM_FaceSupportNewFrameNoFaces", BM_FaceSupportNewFrameNoFaces}});
}
