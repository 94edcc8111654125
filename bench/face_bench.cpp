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
// digest) but runs no detection. Threads: QX_METAL_THREADS, else 8; iterations:
// QX_BENCH_ITERATIONS when set (callgrind_per_pixel.py).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "QXBenchSupport.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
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

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"BM_Copy", BM_Copy},
        {"BM_FaceSupportCached", BM_FaceSupportCached},
        {"BM_FaceSupportRasterAgain", BM_FaceSupportRasterAgain},
        {"BM_MosaicFacesCached", BM_MosaicFacesCached}});
}
