// SPDX-License-Identifier: Apache-2.0
// The renderer object: device entries and their failures, the two LUT caches, the
// background LUT preparation in all its outcomes (completions delivered by draining
// the main run loop under a manual clock), the preview and its throttle, the memory
// budgets at their boundaries, the intermediate tile and the managed-kernel helpers.
#include "renderer/QXRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "FoundationTestSupport.h"
#include "colorsync/CGColorSpace.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSProgress.h"
#include "foundation/NSRunLoop.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "RendererTestSupport.h"

namespace {

using qxtest::kLibrary;
using qxtest::kFixtures;

// The fixture for tests that need a clean fault state, a manual clock and a temporary folder. The
// fault switches and counters are global to the process, so they are cleared before each test and
// the switches again after it.
class QXRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        // Both resets are needed: one disarms faults, the other zeroes the counters. An armed
        // fault left behind would strike whichever allocation, pipeline or command buffer came
        // next.
        mtl::faults::reset();
        mtl::faults::resetCounters();
    }
    // Faults go first, so that work delivered by the final drain does not run into one. The drain
    // happens here rather than in a destructor because the fixture's members, the clock override
    // among them, are still alive during TearDown.
    void TearDown() override {
        mtl::faults::reset();
        drain();
    }

    // Runs the main run loop until `done`; under the manual clock each step waits
    // for work to arrive rather than for time to pass.
    static void drainUntil(const std::atomic<bool>& done) {
        while (!done.load()) ns::RunLoop::main().runOnce(ns::uptime() + 1.0);
    }
    // The deadline is the clock's present reading, so this delivers what is already due and does
    // not move the manual clock.
    static void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

    // A tiny .cube file whose output is the input scaled by `scale`.
    std::string writeCube(const std::string& name, float scale) {
        const std::string path = m_folder.file(name);
        std::ofstream out(path);
        out << "LUT_3D_SIZE 2\n";
        // Red runs fastest and blue slowest, the row order of the .cube format. With scale 0.5 the
        // eight rows start at "0 0 0", go on to "0.5 0 0" and end at "0.5 0.5 0.5". The stream
        // closes on return, so the file is complete before a caller opens it.
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < 2; ++g)
                for (int r = 0; r < 2; ++r) out << r * scale << " " << g * scale << " " << b * scale << "\n";
        return path;
    }

    // Declared before the override that takes it, since members are built in declaration order.
    // Swapping the two lines would hand the override an empty pointer.
    std::shared_ptr<ns::ManualClock> m_clock = std::make_shared<ns::ManualClock>();
    ns::ClockOverride m_clockOverride{m_clock};
    qxtest::TemporaryFolder m_folder{"qx-renderer"};
};

// One preparation's answer, delivered on the main queue.
struct Outcome {
    std::atomic<bool> called{false};
    // Counted rather than flagged, so that an answer delivered twice shows up as 2.
    int calls = 0;
    bool failed = false;
    qx::Error error;
    // The callback holds a bare pointer to this Outcome, which must therefore stay alive until the
    // answer has been delivered. Tests ensure this by draining until `called` is set.
    QXRenderer::PrepareCompletion completion() {
        return [this](const qx::Error* e) {
            ++calls;
            failed = e != nullptr;
            // Copied, so the tests can inspect the error after the callback has returned. A
            // success leaves the field as it was, which is why `failed` is kept separately.
            if (e) error = *e;
            // Set last: drainUntil stops on this flag, and whoever sees it true also sees the
            // fields written before it.
            called = true;
        };
    }
};

// Reads a whole texture back as floats, x fastest, then y, then z. It assumes four 32-bit floats a
// texel, hence 16 bytes a texel and width x 16 a row. A 17-cube gives 17 x 17 x 17 x 4 = 19,652
// floats; a 2D texture works too, as a single slice.
std::vector<float> readTexture(const mtl::Texture& t) {
    std::vector<float> values(t.width() * t.height() * t.depth() * 4);
    t.getBytes(values.data(), t.width() * 16, t.width() * t.height() * 16,
               mtl::Region::make3D(0, 0, 0, t.width(), t.height(), t.depth()), 0);
    return values;
}

// ---- Device entries --------------------------------------------------------------------

TEST_F(QXRendererTest, DefaultDeviceEntryIsStoredUnderBothIdsWithEveryKernel) {
    QXRenderer renderer;
    // Tests hold the renderer lock while they ask for entries, LUTs and kernels. The mutex is
    // recursive, so renderer calls that take it again on this thread do not block.
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    qx::Error error;
    QXDeviceEntryRef entry = renderer.device(0, &error);
    ASSERT_NE(entry, nullptr) << error.localizedDescription;
    const std::uint64_t id = mtl::CreateSystemDefaultDevice()->registryID();
    EXPECT_EQ(entry->device->registryID(), id);
    EXPECT_EQ(renderer.device(id, nullptr), entry);  // the same object, no second build
    EXPECT_EQ(renderer.device(0, nullptr), entry);
    EXPECT_NE(entry->queue, nullptr);
    EXPECT_TRUE(entry->pipelines.empty());
    EXPECT_TRUE(entry->managedKernels.empty());
    // Comparing the count as well as looking up each name rules out extra kernels besides missing
    // ones.
    ASSERT_EQ(entry->kernels.size(), QXRendererKernelNames().size());
    for (const std::string& name : QXRendererKernelNames()) {
        ASSERT_NE(entry->kernel(name), nullptr) << name;
        // Checks that the pipeline under a name was built from the function of that name, which a
        // mere null check would not show.
        EXPECT_EQ(entry->kernel(name)->function().name(), name);
    }
    EXPECT_EQ(entry->kernel("qxNotAKernel"), nullptr);

    // The identity LUT maps each corner of the cube to itself with alpha 1.
    const auto& identity = *entry->identity;
    EXPECT_EQ(identity.textureType(), mtl::TextureType::Type3D);
    EXPECT_EQ(identity.pixelFormat(), mtl::PixelFormat::RGBA32Float);
    ASSERT_EQ(identity.width() * identity.height() * identity.depth(), 8u);
    const std::vector<float> v = readTexture(identity);
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) {
                // Four floats a texel with red fastest: r = 1, g = 0, b = 1 starts at ((1 x 2 + 0)
                // x 2 + 1) x 4 = 20.
                const float* p = &v[std::size_t(((b * 2 + g) * 2 + r) * 4)];
                EXPECT_EQ(p[0], float(r));
                EXPECT_EQ(p[1], float(g));
                EXPECT_EQ(p[2], float(b));
                EXPECT_EQ(p[3], 1.0f);
            }
    EXPECT_EQ(renderer.lut("", *entry, nullptr), entry->identity);
}

TEST_F(QXRendererTest, DeviceIsChosenByRegistryIdAndMissingDevicesFail) {
    auto second = mtl::Device::make("Second GPU", 4242);
    // The order of the list matters: the system default comes first and is what id 0 resolves to,
    // while the second can be reached only through its own id.
    mtl::DeviceListOverride devices({mtl::CreateSystemDefaultDevice(), second});
    QXRenderer renderer;
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    QXDeviceEntryRef entry = renderer.device(4242, nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->device, second);
    EXPECT_NE(renderer.device(0, nullptr), entry);  // 0 is the first device

    qx::Error error;
    // No listed device carries id 7. The request fails instead of falling back to the default
    // device.
    EXPECT_EQ(renderer.device(7, &error), nullptr);
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
    EXPECT_EQ(error.localizedDescription, "宿主的 Metal 设备不可用");

    mtl::DeviceListOverride none({});
    // A new renderer is needed, because the first one already stores an entry under 0 and would
    // answer from it without consulting the now empty device list.
    QXRenderer bare;
    std::lock_guard<std::recursive_mutex> bareLock(bare.renderLock());
    EXPECT_EQ(bare.device(0, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "宿主的 Metal 设备不可用");
}

// Every failure of the entry's build stores nothing: once the cause is gone, the
// next request builds a complete entry.
TEST_F(QXRendererTest, FailedEntryBuildStoresNothing) {
    qxtest::TemporaryFolder folder("qx-renderer-lib");
    std::string partial = "qx-metallib 1\n";
    for (const std::string& name : QXRendererKernelNames())
        if (name != "qxFilmChain") partial += name + "\n";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a renderer reads the file.
    std::ofstream(folder.file("partial.metallib")) << partial;

    struct Case {
        const char* what;
        std::string library;
        // A plain function pointer, which the lambdas in the table convert to because they capture
        // nothing.
        void (*arm)();
        std::string domain;
        std::string message;  // a fragment
    } cases[] = {
        {"library missing", folder.file("none.metallib"), [] {}, mtl::kLibraryErrorDomain, "not found"},
        {"function missing", folder.file("partial.metallib"), [] {}, QXRendererErrorDomain, "qxFilmChain 缺失"},
        {"pipeline fails", kLibrary, [] { mtl::faults::failPipeline("qxToolSkin"); }, mtl::kLibraryErrorDomain, "qxToolSkin"},
        {"identity allocation", kLibrary, [] { mtl::faults::failAllocation(1); }, QXRendererErrorDomain, "无法分配中性 LUT"},
    };
    for (const Case& c : cases) {
        // Each case starts with its own renderer, so that no entry stored by the previous case can
        // answer the request.
        QXRenderer renderer;
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        renderer.setShaderLibraryPath(c.library);
        // Armed just before the request, so that the fault is met by this build and not by earlier
        // setup.
        c.arm();
        qx::Error error;
        EXPECT_EQ(renderer.device(0, &error), nullptr) << c.what;
        // The domain tells where the failure arose: a missing library file or a failing pipeline
        // keeps the library's own error, while a missing function or identity texture is reported
        // by the renderer.
        EXPECT_EQ(error.domain, c.domain) << c.what;
        EXPECT_NE(error.localizedDescription.find(c.message), std::string::npos) << c.what << ": " << error.localizedDescription;
        mtl::faults::reset();
        // The retry uses the same renderer on purpose. If the failed attempt had stored a partial
        // entry, this request would return it and the kernel count below would be short.
        renderer.setShaderLibraryPath(kLibrary);
        QXDeviceEntryRef entry = renderer.device(0, &error);
        ASSERT_NE(entry, nullptr) << c.what;
        EXPECT_EQ(entry->kernels.size(), QXRendererKernelNames().size()) << c.what;
    }
}

// ---- LUT caches ------------------------------------------------------------------------

TEST_F(QXRendererTest, TwelveLUTTexturesStayCachedAndTheThirteenthEmptiesTheCache) {
    QXRenderer renderer;
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    QXDeviceEntryRef entry = renderer.device(0, nullptr);
    ASSERT_NE(entry, nullptr);
    // 2 x 2 x 2 texels of four floats. The contents are the same for each table, so the revision
    // string is what separates the cache entries.
    std::vector<float> values(2 * 2 * 2 * 4, 0.25f);
    // Keeping the textures alive stops a freed address from being reused, which makes the pointer
    // comparison with textures[3] below meaningful.
    std::vector<std::shared_ptr<mtl::Texture>> textures;
    for (int i = 0; i < 12; ++i) {
        QXLUTPreparedTable table(values, 2, "/lut" + std::to_string(i), "rev" + std::to_string(i));
        textures.push_back(renderer.textureForTable(table, *entry, nullptr));
        ASSERT_NE(textures.back(), nullptr);
    }
    EXPECT_EQ(renderer.cachedLUTTextureCount(), 12u);
    QXLUTPreparedTable again(values, 2, "/other/path", "rev3");  // keyed by revision, not path
    EXPECT_EQ(renderer.textureForTable(again, *entry, nullptr), textures[3]);

    QXLUTPreparedTable thirteenth(values, 2, "/lut12", "rev12");
    auto texture = renderer.textureForTable(thirteenth, *entry, nullptr);
    ASSERT_NE(texture, nullptr);
    // With twelve textures held, adding another first drops them and then stores the new one, so
    // the count goes from 12 to 1 and not to 13.
    EXPECT_EQ(renderer.cachedLUTTextureCount(), 1u);
    EXPECT_EQ(renderer.textureForTable(thirteenth, *entry, nullptr), texture);

    // Makes the next allocation fail, which is the upload below. A failed upload adds no cache
    // entry, so the count stays at 1.
    mtl::faults::failAllocation(1);
    qx::Error error;
    QXLUTPreparedTable failing(values, 2, "/failing", "rev-failing");
    EXPECT_EQ(renderer.textureForTable(failing, *entry, &error), nullptr);
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
    EXPECT_EQ(error.localizedDescription, "LUT 纹理分配失败");
    EXPECT_EQ(renderer.cachedLUTTextureCount(), 1u);
}

TEST_F(QXRendererTest, PreparedTablesAreTrimmedToActiveOnesAndTheNewest) {
    QXRenderer renderer;
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    QXDeviceEntryRef entry = renderer.device(0, nullptr);
    ASSERT_NE(entry, nullptr);
    std::vector<std::string> paths;
    // Scales from 0.50 to 0.62 give each file different contents, so thirteen distinct tables are
    // read.
    for (int i = 0; i < 13; ++i) paths.push_back(writeCube(std::to_string(i) + ".cube", 0.5f + 0.01f * float(i)));
    // Active paths are set before anything is loaded; they matter only when the thirteenth table
    // triggers the trim.
    renderer.setActiveLUTPaths({paths[1], paths[5], paths[9]});
    for (int i = 0; i < 12; ++i) {
        qx::Error error;
        ASSERT_NE(renderer.lut(paths[std::size_t(i)], *entry, &error), nullptr) << error.localizedDescription;
    }
    EXPECT_EQ(renderer.preparedLUTCount(), 12u);  // fewer than 13: nothing trimmed
    ASSERT_NE(renderer.lut(paths[12], *entry, nullptr), nullptr);
    // The thirteenth table triggers the trim: the active 1, 5 and 9 stay, and so does 12, which is
    // not active but has just been loaded. The other nine go.
    EXPECT_EQ(renderer.preparedLUTCount(), 4u);
    for (int i : {1, 5, 9, 12}) EXPECT_TRUE(renderer.hasPreparedLUT(paths[std::size_t(i)])) << i;

    qx::Error error;
    // A file that can't be read leaves the prepared tables alone: nothing is added and nothing
    // trimmed.
    EXPECT_EQ(renderer.lut(m_folder.file("missing.cube"), *entry, &error), nullptr);
    EXPECT_FALSE(error.localizedDescription.empty());
    EXPECT_EQ(renderer.preparedLUTCount(), 4u);
}

// ---- LUT preparation -------------------------------------------------------------------

TEST_F(QXRendererTest, PreparationSucceedsAndUploadsAnEntryUnderTwoKeysOnce) {
    QXRenderer renderer;
    {
        // The entry is built in its own scope so that the lock is free again before the
        // preparation starts, whose upload needs it.
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        ASSERT_NE(renderer.device(0, nullptr), nullptr);  // stored under 0 and its own id
    }
    const std::string path = writeCube("good.cube", 0.5f);
    // Read after the entry exists, so that the identity LUT's allocation is not counted. The
    // difference at the end is then the upload alone: one texture, although the entry is stored
    // under two keys.
    const std::uint64_t allocations = mtl::faults::counters().allocations;
    Outcome outcome;
    auto progress = renderer.prepareLUTPath(path, outcome.completion());
    ASSERT_NE(progress, nullptr);
    // One unit for reading the file and one for the upload and what follows it.
    EXPECT_EQ(progress->totalUnitCount(), 2);
    EXPECT_EQ(progress->localizedDescription(), "正在载入 LUT…");
    drainUntil(outcome.called);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.failed) << outcome.error.localizedDescription;
    EXPECT_EQ(progress->completedUnitCount(), 2);
    // Taken only after the answer has arrived. The upload waits for this lock on another thread,
    // so holding it across drainUntil would leave both sides waiting.
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    EXPECT_TRUE(renderer.hasPreparedLUT(path));
    EXPECT_EQ(renderer.cachedLUTTextureCount(), 1u);
    EXPECT_EQ(mtl::faults::counters().allocations - allocations, 1u);
    // Another drain gives a second answer the chance to arrive, so the repeated count check means
    // something.
    drain();
    EXPECT_EQ(outcome.calls, 1);
}

// Three separate failures, each in its own scope with its own renderer: the file can't be read,
// the texture can't be allocated, and there is no device to upload to. In each case the completion
// gets an error and no table is kept.
TEST_F(QXRendererTest, PreparationReportsReadUploadAndDeviceFailures) {
    {
        QXRenderer renderer;
        Outcome outcome;
        renderer.prepareLUTPath(m_folder.file("missing.cube"), outcome.completion());
        drainUntil(outcome.called);
        EXPECT_TRUE(outcome.failed);
        EXPECT_NE(outcome.error.domain, QXRendererErrorDomain);  // the reader's own error
        EXPECT_FALSE(outcome.error.localizedDescription.empty());
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        EXPECT_EQ(renderer.preparedLUTCount(), 0u);
    }
    {
        QXRenderer renderer;
        {
            std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
            ASSERT_NE(renderer.device(0, nullptr), nullptr);
        }
        // Armed after the device entry is built. Earlier, the identity LUT's allocation would have
        // used up the fault and the entry would have failed instead of the upload.
        mtl::faults::failAllocation(1);
        Outcome outcome;
        const std::string path = writeCube("upload.cube", 0.75f);
        renderer.prepareLUTPath(path, outcome.completion());
        drainUntil(outcome.called);
        EXPECT_TRUE(outcome.failed);
        EXPECT_TRUE(outcome.error.is(QXRendererErrorDomain, 1));
        EXPECT_EQ(outcome.error.localizedDescription, "LUT 纹理分配失败");
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        // The file was read successfully, but a table whose upload failed is not kept, so a later
        // request starts afresh.
        EXPECT_FALSE(renderer.hasPreparedLUT(path));
    }
    {
        // Declared first so that it is destroyed last: the empty device list stays in force until
        // the preparation has been answered.
        mtl::DeviceListOverride none({});
        QXRenderer renderer;
        Outcome outcome;
        const std::string path = writeCube("nodevice.cube", 0.25f);
        auto progress = renderer.prepareLUTPath(path, outcome.completion());
        drainUntil(outcome.called);
        EXPECT_TRUE(outcome.failed);
        EXPECT_TRUE(outcome.error.is(QXRendererErrorDomain, 1));
        EXPECT_EQ(outcome.error.localizedDescription, "没有可用的 LUT 渲染设备");
        // Progress reaches its total on failure too, so an observer waiting for completion is not
        // left hanging.
        EXPECT_EQ(progress->completedUnitCount(), 2);
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        EXPECT_FALSE(renderer.hasPreparedLUT(path));
    }
}

// Cancelled before the work starts, while it waits for the device entries, and only
// once the answer is on its way: every one is answered with a bare user-cancelled
// error; only the last keeps the table, since its work had finished.
TEST_F(QXRendererTest, CancelledPreparationsAnswerWithUserCancelled) {
    QXRenderer renderer;
    const std::string first = writeCube("first.cube", 0.5f);
    const std::string second = writeCube("second.cube", 0.6f);
    const std::string third = writeCube("third.cube", 0.7f);
    Outcome running, beforeStart, atDelivery;
    std::shared_ptr<ns::Progress> runningProgress, beforeStartProgress;
    {
        // Holding the renderer lock keeps the first preparation at its upload, so the
        // second has not started when it is cancelled.
        std::unique_lock<std::recursive_mutex> lock(renderer.renderLock());
        runningProgress = renderer.prepareLUTPath(first, running.completion());
        beforeStartProgress = renderer.prepareLUTPath(second, beforeStart.completion());
        // Cancelled while the first preparation is still stuck at its upload, so this one finds
        // the cancellation as soon as its turn comes.
        beforeStartProgress->cancel();
        while (runningProgress->completedUnitCount() < 1) std::this_thread::yield();
        runningProgress->cancel();  // read, not yet uploaded
    }
    // Preparations are answered in the order they were requested, so waiting for the second covers
    // the first as well; the assertion below relies on that.
    drainUntil(beforeStart.called);
    ASSERT_TRUE(running.called);
    for (Outcome* o : {&running, &beforeStart}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_TRUE(o->error.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
        EXPECT_EQ(o->error.localizedDescription, "");
    }
    // Cancelled preparations also run their progress to the end, whether they had read the file or
    // had not started.
    EXPECT_EQ(runningProgress->completedUnitCount(), 2);
    EXPECT_EQ(beforeStartProgress->completedUnitCount(), 2);

    auto progress = renderer.prepareLUTPath(third, atDelivery.completion());
    while (progress->completedUnitCount() < 2) std::this_thread::yield();  // answer queued, not delivered
    // Both units are done, but the main run loop has not run since the request, so the callback
    // can't have fired yet. The cancellation is looked at once more at delivery, which turns a
    // finished preparation into a cancelled answer.
    progress->cancel();
    drainUntil(atDelivery.called);
    EXPECT_TRUE(atDelivery.error.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    EXPECT_EQ(atDelivery.error.localizedDescription, "");
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    // The first table had been read when it was cancelled, yet it is not kept: a table is stored
    // only once its upload has gone through.
    EXPECT_FALSE(renderer.hasPreparedLUT(first));
    EXPECT_FALSE(renderer.hasPreparedLUT(second));
    EXPECT_TRUE(renderer.hasPreparedLUT(third));
}

// A prepared LUT written by the repository's Python writer reaches the GPU with the
// very bits Python's zlib packed.
TEST_F(QXRendererTest, PythonWrittenPreparedLUTUploadsBitExact) {
    const std::string lut = m_folder.file("python.qxlut");
    const std::string raw = m_folder.file("python.raw");
    // Two Python runs joined by &&: the first writes a 17-cube prepared LUT, the second skips the
    // 36-byte header and inflates the rest into a raw file. The expected bytes thus come from
    // Python's zlib and not from the reader under test.
    const std::string command = qxtest::python() + " '" + kFixtures + "lut/write_qxlut.py' '" + lut + "' 17 none && " +
                                qxtest::python() +
                                " -c \"import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
                                "open(sys.argv[2], 'wb').write(zlib.decompress(d[36:]))\" '" +
                                lut + "' '" + raw + "'";
    // Because of the &&, a failure of either run gives a non-zero status and stops the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> expected((std::istreambuf_iterator<char>(in)), {});
    // 4,913 texels of 16 bytes, 78,608 bytes in total.
    ASSERT_EQ(expected.size(), 17u * 17 * 17 * 16);

    QXRenderer renderer;
    Outcome outcome;
    renderer.prepareLUTPath(lut, outcome.completion());
    drainUntil(outcome.called);
    ASSERT_FALSE(outcome.failed) << outcome.error.localizedDescription;
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    QXDeviceEntryRef entry = renderer.device(0, nullptr);
    ASSERT_NE(entry, nullptr);
    // Read after the call to device(), so that anything allocated for the entry itself stays out
    // of the comparison below.
    const std::size_t allocations = mtl::faults::counters().allocations;
    auto texture = renderer.lut(lut, *entry, nullptr);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(mtl::faults::counters().allocations, allocations);  // the prepared texture, not a new one
    EXPECT_EQ(texture->width(), 17u);
    EXPECT_EQ(texture->depth(), 17u);
    const std::vector<float> values = readTexture(*texture);
    ASSERT_EQ(values.size() * 4, expected.size());
    // Compared as bytes because float equality would let differences such as -0.0 against 0.0
    // pass.
    EXPECT_EQ(std::memcmp(values.data(), expected.data(), expected.size()), 0);
}

// ---- Preview ---------------------------------------------------------------------------

TEST_F(QXRendererTest, PreviewCaptureIsThrottledAndInvalidationCapturesAgainAtOnce) {
    QXRenderer renderer;
    int notifications = 0;
    // Declared after the counter its callback refers to, so it is destroyed before the counter.
    // The observer is tied to this renderer as the sender.
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    QXPreviewDidChange, &renderer, [&](const ns::Notification&) { ++notifications; }));
    EXPECT_EQ(renderer.preview(), nullptr);
    // With nothing captured yet the throttle does not apply, whatever the clock reads.
    EXPECT_TRUE(renderer.previewCaptureDue());
    // A buffer that is not exactly one preview frame long is refused. It posts no notification
    // either, as the count of 1 further down shows.
    EXPECT_FALSE(renderer.storePreview(ns::Bytes(100), fx::kImageOriginTopLeft));

    ns::Bytes data(QXPreviewBytes);
    // Each byte holds its row number, cut to eight bits, so a flipped image can be recognised from
    // its first and last byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i / QXPreviewRowBytes);  // row number
    ASSERT_TRUE(renderer.storePreview(data, fx::kImageOriginTopLeft));
    // Rows that already run top to bottom need no second buffer, so both accessors share one.
    EXPECT_EQ(renderer.lookLUTPreview(), renderer.preview());  // the same object
    EXPECT_EQ(*renderer.preview(), data);
    EXPECT_EQ(notifications, 0);  // posted on the main queue, not inline
    drain();
    EXPECT_EQ(notifications, 1);

    m_clock->advance(0.5);
    EXPECT_FALSE(renderer.previewCaptureDue());  // more than 0.5 s must pass
    m_clock->advance(0.001);
    EXPECT_TRUE(renderer.previewCaptureDue());
    renderer.setExporting(true);
    // The interval has passed by now, so it is the export alone that holds the capture back.
    EXPECT_FALSE(renderer.previewCaptureDue());
    renderer.setExporting(false);

    // Bottom-up rows: the look-LUT form is a copy with the top row first.
    ASSERT_TRUE(renderer.storePreview(data, fx::kImageOriginBottomLeft));
    ASSERT_NE(renderer.lookLUTPreview(), renderer.preview());
    EXPECT_EQ(*renderer.preview(), data);
    // Row 0 of the stored data is the bottom row, so after the flip the first byte carries the
    // highest row number and the last byte carries 0.
    const ns::Bytes& look = *renderer.lookLUTPreview();
    EXPECT_EQ(look[0], std::uint8_t(QXPreviewHeight - 1));
    EXPECT_EQ(look[QXPreviewBytes - 1], 0);
    // The second store restarted the interval, although the clock has not moved since the check
    // that found a capture due.
    EXPECT_FALSE(renderer.previewCaptureDue());

    // Invalidation takes only the preview lock: it completes while a render holds
    // the renderer lock on another thread.
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, release = false;
    // Stands in for a render in progress: it takes the renderer lock, reports through `held` and
    // keeps the lock until `release`. Waiting on the condition gives up `gate` but not the
    // renderer lock.
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
        std::unique_lock<std::mutex> g(gate);
        held = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> g(gate);
        changed.wait(g, [&] { return held; });
    }
    // `release` is set only after this call returns. If invalidation needed the renderer lock, the
    // test would hang here.
    renderer.invalidatePreview();
    {
        std::lock_guard<std::mutex> g(gate);
        release = true;
    }
    changed.notify_all();
    render.join();
    EXPECT_EQ(renderer.preview(), nullptr);
    EXPECT_EQ(renderer.lookLUTPreview(), nullptr);
    EXPECT_TRUE(renderer.previewCaptureDue());  // less than 0.5 s after the last capture
    drain();
    // Two stores and one invalidation, each posting once.
    EXPECT_EQ(notifications, 3);
}

// ---- Budgets ---------------------------------------------------------------------------

TEST(QXRendererBudgets, ColourAndFilmBudgetsAtTheirBoundaries) {
    constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    // A flat 768 MiB below 1.5 GiB, from there half the working set rounded down, and 2 GiB at
    // most. The rows sit on either side of each change: 3,000,000,001 bytes give 1,500,000,000.
    struct Colour {
        std::uint64_t workingSet, budget;
    } colour[] = {
        {0, 768 * MiB},
        {1610612735, 768 * MiB},           // below 1.5 GiB
        {1610612736, 805306368},           // 1.5 GiB: w / 2 is 768 MiB
        {1610612739, 805306369},           // rounded down
        {3000000001, 1500000000},
        {4294967296, 2 * GiB},
        {4294967297, 2 * GiB},
        {4294967299, 2 * GiB},             // held at 2 GiB
        {~0ull, 2 * GiB},
    };
    for (const Colour& c : colour) {
        EXPECT_EQ(QXColorBudget(c.workingSet), c.budget) << c.workingSet;
        // Division rounds down, so `most` is the last count that fits. A budget of 1,500,000,000
        // bytes allows 11,718,750 pixels; one more would need 128 bytes too many.
        const std::uint64_t most = c.budget / 128;  // pixels x 128 bytes within the budget
        EXPECT_TRUE(QXColorBudgetAllows(most, c.workingSet)) << c.workingSet;
        EXPECT_FALSE(QXColorBudgetAllows(most + 1, c.workingSet)) << c.workingSet;
        EXPECT_TRUE(QXColorBudgetAllows(1, c.workingSet));
        // An empty frame is refused rather than counted as fitting.
        EXPECT_FALSE(QXColorBudgetAllows(0, c.workingSet));
        // One pixel over 67,108,864, refused for each working set in the table.
        EXPECT_FALSE(QXColorBudgetAllows(67108865, c.workingSet));
    }
    EXPECT_TRUE(QXColorBudgetAllows(6291456, 0));  // 6,291,456 x 128 = 768 MiB exactly
    EXPECT_FALSE(QXColorBudgetAllows(6291457, 0));
    // The byte budget stops colour frames at 16,777,216 pixels, before the pixel cap.
    EXPECT_TRUE(QXColorBudgetAllows(16777216, ~0ull));
    // At 128 bytes a pixel this would take 8 GiB, four times the highest budget.
    EXPECT_FALSE(QXColorBudgetAllows(67108864, ~0ull));

    // The same shape with a third instead of a half: 512 MiB at least, 2 GiB at most, the ceiling
    // being reached at 6 GiB. 1,610,612,738 / 3 still rounds down to 536,870,912, and one byte
    // more gives 536,870,913.
    struct Film {
        std::uint64_t workingSet, budget;
    } film[] = {
        {1610612735, 512 * MiB},
        {1610612736, 536870912},  // 1.5 GiB / 3 is 512 MiB
        {1610612738, 536870912},
        {1610612739, 536870913},
        {4831838208, 1610612736},
        {6442450944, 2 * GiB},
        {6442450946, 2 * GiB},
        {6442450949, 2 * GiB},    // held at 2 GiB
    };
    for (const Film& f : film) {
        EXPECT_EQ(QXFilmBudget(f.workingSet), f.budget) << f.workingSet;
        // Unlike colour, the film check takes the bytes per pixel as an argument. At 16 bytes a 2
        // GiB budget allows 134,217,728 pixels, so the colour frames' pixel cap does not apply
        // here.
        for (std::uint64_t bpp : {16u, 32u, 64u}) {
            EXPECT_TRUE(QXFilmBudgetAllows(f.budget / bpp, bpp, f.workingSet)) << f.workingSet << " " << bpp;
            EXPECT_FALSE(QXFilmBudgetAllows(f.budget / bpp + 1, bpp, f.workingSet)) << f.workingSet << " " << bpp;
        }
    }
    // 32 bytes a pixel at the 2 GiB ceiling: 67,108,864 pixels pass, one more does not.
    EXPECT_TRUE(QXFilmBudgetAllows(67108864, 32, 8 * GiB));
    EXPECT_FALSE(QXFilmBudgetAllows(67108865, 32, 8 * GiB));
    EXPECT_FALSE(QXFilmBudgetAllows(~0ull, 64, 8 * GiB));  // no overflow of pixels x bytes

    // The figure comes from the device, which tests can set.
    auto device = mtl::Device::make("Budget GPU", 99);
    device->setRecommendedMaxWorkingSetSize(1610612736);
    EXPECT_EQ(QXColorBudget(device->recommendedMaxWorkingSetSize()), 768 * MiB);
}

// ---- Intermediate tiles ----------------------------------------------------------------

TEST(QXExportTile, BoundsAspectColourSpaceAndDevice) {
    auto device = mtl::CreateSystemDefaultDevice();
    auto texture = device->newTexture(mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, 40, 30));
    QXExportTile tile(texture, device->registryID());
    EXPECT_EQ(tile.imagePixelBounds(), (fx::Rect{0, 0, 40, 30}));
    EXPECT_EQ(tile.tilePixelBounds(), tile.imagePixelBounds());
    EXPECT_EQ(tile.imageOrigin(), fx::kImageOriginTopLeft);
    EXPECT_EQ(tile.pixelAspect(), 1.0);
    EXPECT_EQ(tile.ioSurface(), nullptr);
    EXPECT_EQ(tile.metalTextureForDevice(*device), texture);
    // A texture can be used only on the device that made it, so a different registry id gets null
    // and not the texture.
    EXPECT_EQ(tile.metalTextureForDevice(*mtl::Device::make("Other", device->registryID() + 1)), nullptr);

    ASSERT_NE(tile.colorSpace(), nullptr);
    EXPECT_TRUE(cg::CFEqual(tile.colorSpace(), cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB)));
    EXPECT_EQ(tile.colorSpace(), QXExportTile(texture, 1).colorSpace());  // created once

    // Zero, negative and NaN aspects fall back to 1.0. NaN needs its own case because every
    // ordered comparison with it is false, so a check for `aspect <= 0` would let it through.
    for (double aspect : {0.0, -2.0, std::nan("")}) {
        tile.setPixelAspect(aspect);
        EXPECT_EQ(tile.pixelAspect(), 1.0) << aspect;
    }
    tile.setPixelAspect(1.5);
    EXPECT_EQ(tile.pixelAspect(), 1.5);
    // Bounds are kept as given; they may start below zero and need not match the 40 x 30 texture.
    tile.setBounds(fx::Rect{-5, 2, 30, 28}, fx::kImageOriginBottomLeft);
    EXPECT_EQ(tile.imagePixelBounds(), (fx::Rect{-5, 2, 30, 28}));
    EXPECT_EQ(tile.imageOrigin(), fx::kImageOriginBottomLeft);
    tile.inheritColorSpace(nullptr);  // inherited "none" stays none
    EXPECT_EQ(tile.colorSpace(), nullptr);
    auto p3 = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceDisplayP3);
    tile.inheritColorSpace(p3);
    EXPECT_EQ(tile.colorSpace(), p3);
}

// ---- Managed kernels -------------------------------------------------------------------

TEST_F(QXRendererTest, ManagedKernelsAreBuiltOnceAndDispatchedOverTheFirstTexture) {
    QXRenderer renderer;
    std::lock_guard<std::recursive_mutex> lock(renderer.renderLock());
    QXDeviceEntryRef entry = renderer.device(0, nullptr);
    ASSERT_NE(entry, nullptr);
    qx::Error error;
    EXPECT_EQ(renderer.managedKernel("qxNoSuchKernel", *entry, &error), nullptr);
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
    EXPECT_EQ(error.localizedDescription, "色彩管理内核缺失：qxNoSuchKernel");
    auto kernel = renderer.managedKernel("qxLUTExportKernel", *entry, nullptr);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(renderer.managedKernel("qxLUTExportKernel", *entry, nullptr), kernel);
    // Still one entry after the failed lookup and two successful ones: the unknown name left
    // nothing behind, and the repeated request reused the stored kernel.
    EXPECT_EQ(entry->managedKernels.size(), 1u);

    auto make = [&] {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, 5, 3);
        // One descriptor serves both roles, so it allows shader reads for the source and shader
        // writes for the destination.
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
        return entry->device->newTexture(d);
    };
    auto source = make(), destination = make();
    std::vector<float> in(5 * 3 * 4);
    // A period of 7 against four channels shifts the values from texel to texel, so both colour
    // and alpha receive negative numbers.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i % 7) * 0.2f - 0.2f;  // -0.2 .. 1.0
    source->replaceRegion(mtl::Region::make2D(0, 0, 5, 3), 0, in.data(), 5 * 16);
    ASSERT_TRUE(renderer.managedDispatch("qxLUTExportKernel", {source, entry->identity, destination}, nullptr, 0,
                                         nullptr, 0, *entry, &error))
        << error.localizedDescription;
    const std::vector<float> out = readTexture(*destination);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The identity LUT returns its input, so what remains is the clamp of the colour channels
        // to 0..1, with alpha passed through. Index 0 is a red value of -0.2 and comes out as 0;
        // index 7 is an alpha of -0.2 and stays -0.2.
        const float expected = i % 4 == 3 ? in[i] : std::fmin(std::fmax(in[i], 0.0f), 1.0f);
        EXPECT_NEAR(out[i], expected, 1e-6f) << i;
    }

    // Makes the next command buffer end in a timeout. The dispatch repeats the arguments that have
    // just succeeded, so the fault is the one difference.
    mtl::faults::failCommandBuffer(1, mtl::CommandBufferErrorTimeout);
    EXPECT_FALSE(renderer.managedDispatch("qxLUTExportKernel", {source, entry->identity, destination}, nullptr, 0,
                                          nullptr, 0, *entry, &error));
    // The caller sees the renderer's own domain and code, not the command buffer's timeout code.
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
    EXPECT_FALSE(error.localizedDescription.empty());

    // A kernel whose stage is not written yet fails its pass instead of leaving the
    // destination untouched.
    EXPECT_FALSE(renderer.managedDispatch("qxFilmMix", {source, destination}, nullptr, 0, nullptr, 0, *entry, &error));
    EXPECT_TRUE(error.is(QXRendererErrorDomain, 1));
}

}  // namespace
