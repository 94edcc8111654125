// SPDX-License-Identifier: Apache-2.0
// The effect object on the fake host: parameters, change coalescing, the packed
// plug-in state (read back with Python's plistlib, frame keys against exact
// fractions), the checks that keep bad states away from the renderer, telemetry
// around a render, the one-shot automatic grade, the white-balance requests and
// the LUT export request.
#include "plugin/QXPlugIn.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "QXTestSupport.h"
#include "appkit/NSView.h"
#include "effect/QXAutoGrade.h"
#include "effect/QXColorTables.h"
#include "effect/QXFrameIndex.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUUID.h"
#include "foundation/NSValuePath.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXDiagnosticTile;

// Texture copies below use a row stride of kWidth * 8 bytes, since a pixel is four half floats of
// two bytes: 512 bytes a row here. The uniform-record test renders up to twice for each catalogue
// lane, so its running time grows with this area.
constexpr std::size_t kWidth = 64;
constexpr std::size_t kHeight = 36;

// The parameter host plus timing and colour gamut, recording what the effect creates
// and how it opens and closes actions.
class FrameHost : public QXDiagnosticManager, public fx::TimingAPI_v4, public fx::ColorGamutAPI_v2 {
public:
    // FrameHost reaches HostAPI through more than one base, so each cast names the interface whose
    // HostAPI part is handed back. Names not matched here go on to the diagnostic manager, which
    // answers for the interfaces it implements itself.
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::TimingAPI_v4::kProtocolName) {
            // The name is recognised but answered with null, so the effect meets a host that has
            // no timing interface. That differs from a host whose timing interface is there and
            // returns empty optionals.
            if (!timing) return nullptr;
            return static_cast<fx::TimingAPI_v4*>(this);
        }
        if (name == fx::ColorGamutAPI_v2::kProtocolName) return static_cast<fx::ColorGamutAPI_v2*>(this);
        return QXDiagnosticManager::apiForProtocol(name);
    }
    std::optional<ns::Time> startTimeForEffect() override { return start; }
    std::optional<ns::Time> frameDuration() override { return duration; }
    std::optional<std::int64_t> colorPrimaries() override { return primaries; }

    bool addFloatSlider(const std::string& name, fx::ParameterID id, double value, double a, double b, double c,
                        double d, double delta, fx::ParameterFlags flags) override {
        // The entry is stored before the base class acts, so the list holds the creation calls in
        // the order they were made, whatever the base returns. Only this override and the two
        // below add to it, and the construction test compares both the length and the order with
        // the catalogue.
        created.push_back({id, name, flags});
        return QXDiagnosticManager::addFloatSlider(name, id, value, a, b, c, d, delta, flags);
    }
    bool addCustomParameter(const std::string& name, fx::ParameterID id, const ns::Value& value,
                            fx::ParameterFlags flags) override {
        created.push_back({id, name, flags});
        return QXDiagnosticManager::addCustomParameter(name, id, value, flags);
    }
    bool addStringParameter(const std::string& name, fx::ParameterID id, const std::string& value,
                            fx::ParameterFlags flags) override {
        created.push_back({id, name, flags});
        return QXDiagnosticManager::addStringParameter(name, id, value, flags);
    }
    bool setFloatValue(double value, fx::ParameterID id, const ns::Time& time) override {
        // The throw comes before the counter and the base call, so a refused write changes neither
        // writes nor the stored value. Tests can therefore read writes as the number of writes
        // passed on to the diagnostic manager.
        if (throwOnWrite) throw std::runtime_error("host refused");
        ++writes;
        return QXDiagnosticManager::setFloatValue(value, id, time);
    }
    // Starts and ends are counted apart, so a test can tell an action that was opened and left
    // open from one that was closed, including when a write between the two throws.
    void startAction(const void*) override { ++actionStarts; }
    void endAction(const void*) override { ++actionEnds; }
    ns::Time currentTime() override { return now; }

    struct Created {
        fx::ParameterID id;
        std::string name;
        fx::ParameterFlags flags;
    };
    // Filled by addParameters. Index 0 is the inspector parameter and index 1 the first catalogue
    // entry, which is how the construction test finds the first catalogue title.
    std::vector<Created> created;
    // Set to false before makeEffect to model a host without timing; the white-balance test does
    // this and still expects picks at the current time to work.
    bool timing = true;
    std::optional<ns::Time> start = ns::Time::zero();
    // 1001/30000 s is one frame at 29.97 frames a second, a duration that decimal seconds cannot
    // hold exactly. The frame key test leans on this, because 2 s divided by it is 59.94 frames
    // and has to floor to 59.
    std::optional<ns::Time> duration = ns::Time::make(1001, 30000);
    // This number travels through the packed state as hostPrimaries and arrives at the renderer
    // unchanged, so the tests expect 1 in both places.
    std::optional<std::int64_t> primaries = 1;
    // No test here moves this time, so the host's current time is zero throughout. In the
    // white-balance test a pick stamped zero is written, and one stamped 1/24 s is not.
    ns::Time now = ns::Time::zero();
    bool throwOnWrite = false;
    int writes = 0;
    int actionStarts = 0;
    int actionEnds = 0;
};

// Counts the renderer calls; fails on request.
class CountingRenderer : public QXRenderer {
public:
    // Records what the effect passed and then runs the real renderer, so a test gets true pixels
    // and the arguments from one call. lastUniforms is the record as handed over, before the base
    // class has worked on it.
    bool renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                      const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) override {
        // Counted ahead of the failure switch, so a call that is told to fail counts too. A count
        // of zero therefore means that the effect did not ask for this render at all.
        ++calls;
        {
            // The lock covers just the copies and is released before the real render starts.
            // Holding it longer would make concurrent renders run one after another, and the
            // threading test would no longer exercise the renderer from several threads at once.
            std::lock_guard<std::mutex> hold(lock);
            lastUniforms = uniforms;
            lastTools = tools;
            lastPrimaries = hostPrimaries;
        }
        // QXRenderFail fills the error in the renderer's own domain and yields the failed result.
        // The telemetry test looks for that domain and this exact text at the caller, which shows
        // the effect hands the error on unaltered.
        if (fail) return QXRenderFail(error, "测试失败");
        return QXRenderer::renderSource(source, destination, uniforms, paths, spider, tools, colorManagement,
                                        hostPrimaries, error);
    }
    // This replaces the base capture instead of calling it, so no scope work is done in these
    // tests. The counter tells whether the effect reached this step, which it does after a passed
    // render and not after a failed one.
    void captureScopeTile(const fx::ImageTile*, const ns::Time& time) override {
        ++captures;
        std::lock_guard<std::mutex> hold(lock);
        captureTime = time;
    }
    std::atomic<int> calls{0};
    std::atomic<int> captures{0};
    // A plain flag, not guarded by the lock: set it from the test while no render is running.
    bool fail = false;
    std::mutex lock;  // host render threads may call at once
    QXUniforms lastUniforms{};
    ns::Value lastTools;
    std::int64_t lastPrimaries = 0;
    ns::Time captureTime = ns::Time::invalid();
};

struct TelemetryRecord {
    std::string kind;  // "begin", "end", "event"
    std::string name;
    ns::Value fields;
};

class RecordingTelemetry : public QXPlugInTelemetry {
public:
    // Takes the lock for the whole call, because render threads share one recorder and the id must
    // match the slot just filled in stages.
    std::uint64_t spanBegin(const std::string& stage, const ns::Value& fields) override {
        std::lock_guard<std::mutex> hold(lock);
        records.push_back({"begin", stage, fields});
        stages.push_back(stage);
        // The id is the length after the push, so ids start at 1: the first span gets 1 and its
        // name sits at stages[0]. Zero is never given out, and spanEnd treats it as unknown.
        return stages.size();
    }
    void spanEnd(std::uint64_t span, const ns::Value& fields) override {
        std::lock_guard<std::mutex> hold(lock);
        // The end is matched to its name by id and not by nesting, so spans of two effects or
        // several threads may close in any order. An id outside 1 to stages.size() is filed under
        // "?", where a search by stage name will not find it.
        records.push_back({"end", span >= 1 && span <= stages.size() ? stages[span - 1] : "?", fields});
    }
    void event(const std::string& name, const ns::Value& fields) override {
        std::lock_guard<std::mutex> hold(lock);
        records.push_back({"event", name, fields});
    }
    // Returns copies taken under the lock, in the order they were recorded. The tests rely on that
    // order when they use the first entry as the earliest span and back() as the latest one.
    std::vector<TelemetryRecord> named(const std::string& kind, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<TelemetryRecord> out;
        for (const auto& r : records)
            if (r.kind == kind && r.name == name) out.push_back(r);
        return out;
    }
    std::mutex lock;
    std::vector<TelemetryRecord> records;
    std::vector<std::string> stages;
};

// Returns at once where a real modal alert would wait for a click, so draining the main queue
// cannot block. Each entry holds the title at 0, the message at 1 and the button at 2, and the
// tests index it that way.
class RecordingAlerts : public QXAlertPresenter {
public:
    void runModalAlert(const std::string& title, const std::string& text, const std::string& button) override {
        shown.push_back({title, text, button});
    }
    std::vector<std::vector<std::string>> shown;
};

// Keeps the handler instead of answering it, so the sampler counts as open until the test calls
// pending. That gap is what lets a test send further requests while a pick is under way. A colour
// answers the pick and std::nullopt cancels it.
class ScriptedSampler : public QXColorSamplerPresenter {
public:
    void showSampler(SelectionHandler handler) override {
        ++opened;
        pending = std::move(handler);
    }
    int opened = 0;
    SelectionHandler pending;
};

// Runs the main run loop with the present moment as its deadline, so work already queued is
// carried out without waiting for more. Checking a value before and after this call separates what
// the effect does at once from what it defers to the main queue.
void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

// GoogleTest builds a new fixture object for each test, so tiles, alerts and sampler start fresh
// every time. Effects and hosts are locals of the tests, so a test can have several of them side
// by side on the same device.
class QXPlugInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is handed to QXColorTables before any effect exists, because the renders and
        // the neutral solver used in the tests depend on those tables.
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        device = mtl::CreateSystemDefaultDevice();
        source = QXDiagnosticTile::create(device, kWidth, kHeight);
        destination = QXDiagnosticTile::create(device, kWidth, kHeight);
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the bodies can use both
        // tiles without checking them. It also guards the dereference on the next line.
        ASSERT_TRUE(source && destination);
        fillPattern(*source);
    }
    // Work that a test leaves on the main queue is run here, so it cannot turn up during the next
    // test and upset that test's counts.
    void TearDown() override { drain(); }

    // Builds an effect whose services are all test doubles. The pointer written to renderer
    // belongs to the effect and is valid only while the effect lives. The inspector factory is
    // left unset, which the inspector test uses to show that the registered default takes its
    // place.
    std::unique_ptr<QXPlugIn> makeEffect(FrameHost& host, CountingRenderer** renderer = nullptr,
                                         std::shared_ptr<RecordingTelemetry> telemetry = nullptr) {
        QXPlugInServices services;
        CountingRenderer* made = nullptr;
        // The lambda writes to a local of this function by reference, so it must run inside the
        // QXPlugIn constructor. Calling it after makeEffect has returned would write through a
        // dead reference, and the pointer copied below would still be null.
        services.makeRenderer = [&made]() {
            auto r = std::make_unique<CountingRenderer>();
            made = r.get();
            return std::unique_ptr<QXRenderer>(std::move(r));
        };
        // A caller that passes no recorder gets a private one, so spans from effects in the same
        // test mix only when the test hands both the same recorder.
        services.telemetry = telemetry ? telemetry : std::make_shared<RecordingTelemetry>();
        services.alerts = alerts;
        services.sampler = sampler;
        auto effect = std::make_unique<QXPlugIn>(&host, services);
        if (renderer) *renderer = made;
        return effect;
    }

    // Red grows along x, green along y and blue cycles through eleven steps, so a shifted, flipped
    // or swapped image does not equal the original. Values stay within 0 to 1 and alpha is 1,
    // which keeps premultiplication out of the ordinary tests.
    static void fillPattern(QXDiagnosticTile& tile) {
        std::vector<float> values(kWidth * kHeight * 4);
        for (std::size_t y = 0; y < kHeight; ++y)
            for (std::size_t x = 0; x < kWidth; ++x) {
                float* p = &values[(y * kWidth + x) * 4];
                p[0] = float(x) / kWidth;
                p[1] = float(y) / kHeight;
                // For x = 3 and y = 2 this is (21 + 6) % 11 = 5, so blue is 0.5, while red is 3/64
                // and green is 2/36.
                p[2] = float((x * 7 + y * 3) % 11) / 10.0f;
                p[3] = 1.0f;
            }
        std::vector<std::uint16_t> halves(values.size());
        mtl::convertFloatToHalf(values.data(), halves.data(), values.size());
        tile.texture->replaceRegion(mtl::Region::make2D(0, 0, kWidth, kHeight), 0, halves.data(), kWidth * 8);
    }
    // Returns the raw 16-bit patterns, so comparing two results is a bit-for-bit test with no
    // tolerance. Code that needs numbers converts them to float first.
    static std::vector<std::uint16_t> read(const QXDiagnosticTile& tile) {
        std::vector<std::uint16_t> halves(kWidth * kHeight * 4);
        tile.texture->getBytes(halves.data(), kWidth * 8, mtl::Region::make2D(0, 0, kWidth, kHeight), 0);
        return halves;
    }

    // Takes the host's values as they are now, so a test must set parameters before calling this;
    // later changes do not alter the returned bytes. A failure is reported as non-fatal, and the
    // caller then goes on with whatever bytes were written.
    ns::Bytes packedState(QXPlugIn& effect, const ns::Time& time = ns::Time::zero()) {
        ns::Bytes state;
        qx::Error error;
        EXPECT_TRUE(effect.pluginState(&state, time, 0, &error)) << error.localizedDescription;
        return state;
    }
    // Renders into the one destination tile of the fixture, so the next call overwrites the frame.
    // Read it out before rendering again, and read it only after a true result, because a refused
    // render may leave the earlier frame in place.
    bool render(QXPlugIn& effect, const ns::Bytes& state, qx::Error* error = nullptr,
                const ns::Time& time = ns::Time::zero()) {
        return effect.renderDestinationImage(destination.get(), {source.get()}, state, time, error);
    }

    std::shared_ptr<mtl::Device> device;
    std::unique_ptr<QXDiagnosticTile> source;
    std::unique_ptr<QXDiagnosticTile> destination;
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
};

// Counts just the posts for this sender that arrive while body runs, as the observer is removed on
// return. If the change is posted through the main queue, body has to drain it. A body without a
// drain proves that the post was synchronous.
int countModelChanges(const void* sender, const std::function<void()>& body) {
    int count = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(center,
                                center.addObserver(QXModelChanged, sender, [&](const ns::Notification&) { ++count; }));
    body();
    return count;
}

// ---- Construction, parameters and the frame ----------------------------------------

TEST_F(QXPlugInTest, CreatesParametersAndRendersATileEqualToTheRendererCalledDirectly) {
    FrameHost host;
    CountingRenderer* renderer = nullptr;
    auto effect = makeEffect(host, &renderer);

    ns::Value properties;
    ASSERT_TRUE(effect->properties(&properties, nullptr));
    EXPECT_EQ(properties["PixelTransformSupport"].integerValue(), 3);
    EXPECT_TRUE(properties["NeedsFullBuffer"].boolValue());
    EXPECT_FALSE(properties["MayRemapTime"].boolValue());
    EXPECT_EQ(effect->classesForCustomParameterID(9002).front(), "QXToolDocument");
    EXPECT_EQ(effect->classesForCustomParameterID(9000).front(), "QXInspectorToken");

    qx::Error error;
    ASSERT_TRUE(effect->addParameters(&error)) << error.localizedDescription;
    // 9000 first, every catalogue parameter in catalogue order, then 9001, 9002, 9003.
    std::vector<fx::ParameterID> expected = {QXInspectorParameterID};
    // The expected list is built from the catalogue itself, so adding a descriptor needs no edit
    // here, while creating the parameters in a different order fails.
    for (const QXDescriptor& d : QXDescriptors()) expected.push_back(d.pid);
    expected.insert(expected.end(), {QXAssetsParameterID, QXToolsParameterID, QXCanvasSessionParameterID});
    // This has to be fatal, because the loop below indexes created with positions taken from
    // expected.
    ASSERT_EQ(host.created.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(host.created[i].id, expected[i]) << i;
    EXPECT_EQ(host.created.front().flags, QXInspectorParameterFlags);
    EXPECT_EQ(host.created.back().flags, QXCanvasSessionParameterFlags);
    EXPECT_EQ(host.created[1].name, QXDescriptors().front().title);

    // A grade on the host, a film layer in the tool document.
    host.values[QXDescriptorForKey("exposure")->pid] = 0.75;
    // QXInsertTool edits this document in place, so it needs the mutable copy. The document
    // reaches the render only because it is written to the host before the state is packed.
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    ASSERT_TRUE(QXInsertTool(document, "film", "base:film").isDictionary());
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));

    const ns::Bytes state = packedState(*effect);
    ASSERT_TRUE(render(*effect, state, &error)) << error.localizedDescription;
    EXPECT_EQ(renderer->calls, 1);
    EXPECT_EQ(renderer->captures, 1);
    // With a tolerance of 0 this is an exact comparison, and it can hold because 0.75 has an exact
    // float representation.
    EXPECT_NEAR(renderer->lastUniforms.exposure, 0.75f, 0.0f);
    EXPECT_EQ(renderer->lastPrimaries, 1);
    // The film layer of the snapshot carries its frame key.
    const ns::Value& layers = renderer->lastTools["layers"];
    // Fatal, because the next line reads layer 0.
    ASSERT_EQ(layers.count(), 1u);
    EXPECT_TRUE(layers[0]["filmFrameKey"].isInteger());

    // The same frame through the renderer directly, with the values read from the host.
    QXUniforms record;
    QXReadUniforms(&host, ns::Time::zero(), &record);
    // The effect works out this key while packing, so the direct render has to fill it in by hand.
    // The frame index is 0 here because both the time and the effect's start are zero. Without the
    // key the two records would not match.
    record.filmFrameKey = QXFilmGrainKey(0, record.film.grainHold, record.film.grainSeed);
    auto direct = QXDiagnosticTile::create(device, kWidth, kHeight);
    QXRenderer plain;
    // The tools are the ones the effect passed on, with their frame keys already in place. The
    // empty dictionary and empty data stand for no paths, no spider data and no colour management,
    // as the packed state has them.
    ASSERT_TRUE(plain.renderSource(*source, *direct, record, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes()),
                                   renderer->lastTools, ns::Value(ns::Dictionary{}), 1, &error))
        << error.localizedDescription;
    EXPECT_EQ(read(*destination), read(*direct));

    // Tile rectangles: the whole source, never a part.
    fx::Rect rect;
    EXPECT_TRUE(effect->destinationImageRect(&rect, {source.get()}, destination.get(), {}, ns::Time::zero(), nullptr));
    EXPECT_EQ(rect, (fx::Rect{0, 0, int(kWidth), int(kHeight)}));
    EXPECT_FALSE(effect->destinationImageRect(&rect, {}, destination.get(), {}, ns::Time::zero(), nullptr));
    // The destination asks for 8 by 8 pixels and the answer is still the full 64 wide source.
    // Index 1 is refused further down because just one source is given, and an empty source list
    // leaves nothing to take a rectangle from.
    EXPECT_TRUE(effect->sourceTileRect(&rect, 0, {source.get()}, fx::Rect{0, 0, 8, 8}, destination.get(), {},
                                       ns::Time::zero(), nullptr));
    EXPECT_EQ(rect.width(), int(kWidth));
    EXPECT_FALSE(effect->sourceTileRect(&rect, 1, {source.get()}, fx::Rect{}, destination.get(), {},
                                        ns::Time::zero(), nullptr));

    // The render leaves the source's display aspect for the tool host.
    EXPECT_FLOAT_EQ(effect->toolSourceAspect(), float(kWidth) / float(kHeight));

    // A view for 9001 is empty, and still registers the canvas session.
    auto view = effect->createViewForParameterID(QXAssetsParameterID);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->frame().size.width, 0);
    // Checked before the drain, so creating the view must switch capture on at once. The session
    // id and its copy on the host are looked at after the main queue has run.
    EXPECT_TRUE(effect->toolCaptureEnabled());
    drain();
    const std::string session = effect->canvasSessionID();
    EXPECT_TRUE(ns::UUID::isValidString(session));
    EXPECT_EQ(host.custom[QXCanvasSessionParameterID], ns::Value(session));
    EXPECT_EQ(QXPlugIn::effectForCanvasSession(session), effect.get());
    // The session string is a copy and outlives the effect. The lookup after this line shows that
    // destroying an effect takes it out of the table, so a stale session id yields null and not a
    // dangling pointer.
    effect.reset();
    EXPECT_EQ(QXPlugIn::effectForCanvasSession(session), nullptr);
}

TEST_F(QXPlugInTest, ParameterViewsComeFromTheRegisteredInspectorFactory) {
    FrameHost host;
    std::vector<std::pair<fx::APIManager*, QXRenderer*>> asked;
    QXPlugInServices defaults;
    // The factory records its arguments, so the test can see that the view is built for this host
    // and for the renderer the effect really uses. It captures a local by reference, which is one
    // more reason not to leave it registered.
    defaults.inspectorView = [&asked](fx::APIManager* manager, QXRenderer* renderer) {
        asked.emplace_back(manager, renderer);
        return std::make_shared<ns::View>(ns::Rect{{0, 0}, {320, 480}});
    };
    // The default services are in force only while the effect is constructed. The view is
    // requested after they are cleared, so the effect must have taken the factory over in its
    // constructor. Leaving it registered would leak into later tests.
    QXSetDefaultPlugInServices(defaults);
    auto effect = makeEffect(host);
    QXSetDefaultPlugInServices({});
    const auto inspector = effect->createViewForParameterID(QXInspectorParameterID);
    EXPECT_EQ(inspector->frame().size.height, 480);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, &host);
    EXPECT_EQ(asked[0].second, &effect->renderer());
    // Other identifiers get an empty view without asking the factory.
    EXPECT_EQ(effect->createViewForParameterID(QXToolsParameterID)->frame().size.width, 0);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(QXPlugInTest, ParameterBurstsPostOneModelChangeAndOnlySomeParametersDropThePreview) {
    FrameHost host;
    auto effect = makeEffect(host);
    // 100 changes on a host thread: nothing is posted synchronously, one post after
    // the main queue has run, and the next change posts again.
    int count = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(center,
                                center.addObserver(QXModelChanged, &host, [&](const ns::Notification&) { ++count; }));
    // The thread is joined before the main queue runs, so all 100 changes are waiting together.
    // The plain int counter needs no lock as long as posts come from the drain on this thread, and
    // the zero check before the drain confirms that.
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(effect->parameterChanged(2003, ns::Time::zero(), nullptr));
    });
    worker.join();
    EXPECT_EQ(count, 0);
    drain();
    EXPECT_EQ(count, 1);
    // This change comes after the first post was delivered, so it shows that the pending mark is
    // cleared again. If it stayed set, the count would stop at 1.
    effect->parameterChanged(2003, ns::Time::zero(), nullptr);
    drain();
    EXPECT_EQ(count, 2);

    struct Case {
        fx::ParameterID id;
        bool drops;
    };
    // The pairs pin the edges of the rule: 2300 and 2399 drop the preview while 2400 keeps it, and
    // 2013 drops it while its neighbour 2003 does not. Moving a parameter to another number can
    // change its group.
    for (const Case c : {Case{2100, false}, Case{2003, false}, Case{2013, true}, Case{2014, true}, Case{2236, true},
                         Case{2300, true}, Case{2399, true}, Case{2400, false}, Case{9001, true}, Case{9002, true}}) {
        // A new preview is stored for each case, because an earlier case may have dropped it and
        // the check would then pass for the wrong reason.
        ASSERT_TRUE(effect->renderer().storePreview(ns::Bytes(QXPreviewBytes, 0), fx::kImageOriginTopLeft));
        effect->parameterChanged(c.id, ns::Time::zero(), nullptr);
        EXPECT_EQ(effect->renderer().preview() == nullptr, c.drops) << c.id;
    }
    // The loop left a change waiting on the main queue; it is run here while the effect and the
    // host are still alive.
    drain();
}

// ---- The packed state ------------------------------------------------------------

TEST_F(QXPlugInTest, PackedStateReadsBackWithPlistlibAndCarriesExactFrameKeys) {
    struct Case {
        ns::Time time;
        std::optional<ns::Time> start, duration;
        double hold, seed;
        std::string startText, durationText;  // Python fractions, "None" for invalid
    };
    // 2 s at 1001/30000 from 0: frame 59, key 59 // 2 + 7 = 36. One tick before a start
    // of 5 s: frame -1, key 4294967295. An invalid duration counts 1/30 s; an invalid
    // time is frame 0. Holds outside the popup's values fall back to its default 1.
    const std::vector<Case> cases = {
        {ns::Time::make(2, 1), ns::Time::zero(), ns::Time::make(1001, 30000), 2.4, 7, "F(0)", "F(1001,30000)"},
        {ns::Time::make(5 * 30000 - 1, 30000), ns::Time::make(5, 1), ns::Time::make(1001, 30000), 2, 0, "F(5)",
         "F(1001,30000)"},
        {ns::Time::make(1, 1), ns::Time::zero(), ns::Time::invalid(), 1, 0, "F(0)", "None"},
        {ns::Time::invalid(), ns::Time::zero(), ns::Time::make(1, 25), 1, 3.5, "F(0)", "F(1,25)"},
        {ns::Time::make(100, 25), ns::Time::zero(), ns::Time::make(1, 25), 0.4, 0, "F(0)", "F(1,25)"},
        {ns::Time::make(100, 25), ns::Time::zero(), ns::Time::make(1, 25), 9, 0, "F(0)", "F(1,25)"},
        {ns::Time::make(-7, 25), ns::Time::zero(), ns::Time::make(1, 25), 3, 65535, "F(0)", "F(1,25)"},
    };
    qxtest::TemporaryFolder folder("qx-plugin-state");
    std::ostringstream script;
    // The script repeats the key arithmetic with exact fractions, apart from the C++ code. Both
    // divisions floor. In the last case the frame is -7 with hold 3, so -7 // 3 is -3 and -3 +
    // 65535 gives 65532; rounding toward zero would give 65533. The hold is read from the packed
    // record, where an out-of-range 9 has already become 1.
    script << "import plistlib, struct, math\nfrom fractions import Fraction as F\n"
              "def half_away(x):\n    return int(math.copysign(math.floor(abs(x) + 0.5), x))\n"
              "def check(path, t, s, d, want_index):\n"
              "    state = plistlib.load(open(path, 'rb'))\n"
              "    assert sorted(state) == ['colorManagement', 'copyAuto', 'hostPrimaries', 'paths', 'schema',"
              " 'spider', 'tools', 'uniforms'], sorted(state)\n"
              "    assert state['schema'] == 2 and isinstance(state['schema'], int)\n"
              "    assert state['hostPrimaries'] == 1 and state['copyAuto'] is False\n"
              "    assert state['paths'] == {} and state['spider'] == b'' and state['colorManagement'] == {}\n"
              "    u = state['uniforms']\n    assert len(u) == 1344\n"
              "    hold, seed = struct.unpack_from('<ff', u, 1260)\n"
              "    key, = struct.unpack_from('<I', u, 1284)\n"
              "    d = F(1, 30) if d is None or d <= 0 else d\n"
              "    n = 0 if t is None else math.floor((t - s) / d)\n"
              "    assert n == want_index, (n, want_index)\n"
              "    h = min(max(half_away(hold), 1), 5)\n"
              "    want = (n // h + half_away(seed)) % 2**32\n"
              "    assert key == want, (path, key, want)\n"
              "    print('ok', n, key)\n";
    // Each case gets its own host and effect, so no timing or grain value carries over from the
    // one before.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        FrameHost host;
        host.start = c.start;
        host.duration = c.duration;
        auto effect = makeEffect(host);
        ASSERT_TRUE(effect->addParameters(nullptr));
        host.values[QXDescriptorForKey("filmGrainHold")->pid] = c.hold;
        host.values[QXDescriptorForKey("filmGrainSeed")->pid] = c.seed;
        const ns::Bytes state = packedState(*effect, c.time);
        const std::string path = folder.file("state" + std::to_string(i) + ".plist");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before Python opens it. Binary mode keeps the bytes of the property list as they are.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(state.data()), state.size());
        // The C++ index goes into the script as the expected value, so one run checks two things:
        // that this function agrees with exact fractions, and that the key inside the state
        // follows from the same index.
        const std::int64_t index = QXFrameIndex(c.time, c.start.value_or(ns::Time::zero()),
                                                c.duration.value_or(ns::Time::invalid()));
        script << "check('" << path << "', "
               << (c.time.isNumeric() ? "F(" + std::to_string(c.time.value) + "," + std::to_string(c.time.timescale) + ")"
                                      : std::string("None"))
               << ", " << c.startText << ", " << c.durationText << ", " << index << ")\n";
    }
    std::ofstream(folder.file("oracle.py")) << script.str();
    // Error output is merged into the captured text, so a failed Python assertion shows its
    // message in the comparison below and not just a missing line.
    const std::string output = qxtest::runCommand(qxtest::python() + " " + folder.file("oracle.py") + " 2>&1");
    EXPECT_EQ(output,
              "ok 59 36\nok -1 4294967295\nok 30 30\nok 0 4\nok 100 100\nok 100 100\nok -7 65532\n");
}

// ---- States that never reach the renderer ------------------------------------------

TEST_F(QXPlugInTest, BadStatesAreRefusedWithoutAnErrorOfTheirOwnAndNeverReachTheRenderer) {
    FrameHost host;
    CountingRenderer* renderer = nullptr;
    auto effect = makeEffect(host, &renderer);
    ASSERT_TRUE(effect->addParameters(nullptr));
    const ns::Bytes good = packedState(*effect);
    const ns::Value decoded = *ns::readPropertyList(good, nullptr);
    // Starts from a copy of the good state on every call and changes one key, so a refusal can be
    // put down to that key alone. A nil value removes the key, which is how the "missing" cases
    // are made.
    auto with = [&](const std::string& key, const ns::Value& value) {
        ns::Dictionary d = decoded.mutableDictionary();
        if (value.isNil()) d.erase(key);
        else d[key] = value;
        return *ns::writePropertyList(ns::Value(d), ns::PropertyListFormat::Binary, nullptr);
    };
    struct Case {
        const char* name;
        ns::Bytes state;
    };
    // The record is 1344 bytes, so 1340 and 1348 are one four-byte lane too short and too long.
    // Schema is tried as text and as a boolean because a loose conversion to a number could let
    // either through.
    const std::vector<Case> refused = {
        {"schema 3", with("schema", ns::Value(3))},
        {"schema 0", with("schema", ns::Value(0))},
        {"schema as text", with("schema", ns::Value("2"))},
        {"schema as boolean", with("schema", ns::Value(true))},
        {"schema missing", with("schema", ns::Value())},
        {"1340-byte uniforms", with("uniforms", ns::Value::data(ns::Bytes(1340, 0)))},
        {"1348-byte uniforms", with("uniforms", ns::Value::data(ns::Bytes(1348, 0)))},
        {"uniforms as text", with("uniforms", ns::Value("x"))},
        {"paths as array", with("paths", ns::Value(ns::Array{}))},
        {"paths missing", with("paths", ns::Value())},
        {"an array", *ns::writePropertyList(ns::Value(ns::Array{}), ns::PropertyListFormat::Binary, nullptr)},
        {"empty", ns::Bytes()},
    };
    for (const Case& c : refused) {
        // The error starts with a marker, so the check below can tell a refusal that leaves the
        // caller's error alone from one that fills it in.
        qx::Error error("untouched", 7, "");
        EXPECT_FALSE(render(*effect, c.state, &error)) << c.name;
        EXPECT_EQ(error.domain, "untouched") << c.name;
    }
    // Data that is no property list passes the decoder's error on.
    qx::Error decodeError("untouched", 7, "");
    EXPECT_FALSE(render(*effect, ns::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}, &decodeError));
    EXPECT_NE(decodeError.domain, "untouched");
    // No source, a source or destination without a surface.
    QXExportTile bare(source->texture, source->registry);
    EXPECT_FALSE(effect->renderDestinationImage(destination.get(), {}, good, ns::Time::zero(), nullptr));
    EXPECT_FALSE(effect->renderDestinationImage(destination.get(), {&bare}, good, ns::Time::zero(), nullptr));
    EXPECT_FALSE(effect->renderDestinationImage(&bare, {source.get()}, good, ns::Time::zero(), nullptr));
    // Checked before the accepted states are rendered, so the count covers every refusal above. It
    // proves they were stopped in the effect and not inside the renderer.
    EXPECT_EQ(renderer->calls, 0);
    EXPECT_EQ(renderer->captures, 0);

    // Schema 1 and schema written as the real 2.0 are accepted.
    EXPECT_TRUE(render(*effect, with("schema", ns::Value(1))));
    EXPECT_TRUE(render(*effect, with("schema", ns::Value(2.0))));
    // A missing hostPrimaries is -1.
    EXPECT_TRUE(render(*effect, with("hostPrimaries", ns::Value())));
    EXPECT_EQ(renderer->lastPrimaries, -1);
    EXPECT_EQ(renderer->calls, 3);
}

// ---- Hostile uniform records --------------------------------------------------------

namespace {

// A half float is infinite or not a number exactly when its five exponent bits, mask 0x7C00, are
// all set. 0x7BFF, which is 65504, passes; 0x7C00 for infinity and 0x7E00 for not a number do not.
// The sign bit is outside the mask.
bool allFinite(const std::vector<std::uint16_t>& halves) {
    return std::all_of(halves.begin(), halves.end(), [](std::uint16_t h) { return (h & 0x7C00) != 0x7C00; });
}

// The byte offsets of the record's float lanes that a catalogue descriptor owns.
std::vector<std::size_t> catalogueLanes() {
    std::vector<std::size_t> lanes;
    // Descriptors without a slot own no place in the record, so their offset is not used.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.hasSlot()) lanes.push_back(static_cast<std::size_t>(d.offset));
    return lanes;
}

}  // namespace

// The uniform record of a state is outside data: whatever its lanes hold, the frame
// renders with every lane admitted (a value that is not finite as its default, any
// other limited to its range) and comes out finite. Every lane of a grade that runs
// most stages is poisoned in turn; whole records of one bad value, and the record of
// all 0xFF bytes, render as the default record does.
TEST_F(QXPlugInTest, HostileUniformRecordsRenderAdmittedAndFinite) {
    FrameHost host;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    const ns::Value plain = *ns::readPropertyList(packedState(*effect), nullptr);
    QXUniforms defaults;
    // The record is copied out byte by byte because the property list data has no alignment to
    // rely on. It must hold at least sizeof(QXUniforms) bytes, which is what the packed state
    // carries.
    std::memcpy(&defaults, plain["uniforms"].bytes().data(), sizeof defaults);
    // What a lane that is not finite becomes: the catalogue's default (which for tone
    // mapping is not the host's).
    QXUniforms catalogue;
    QXDefaultUniforms(&catalogue);
    // The grain key is taken from the packed record, so the two records can differ in catalogue
    // lanes but not in the frame they stand for.
    catalogue.filmFrameKey = defaults.filmFrameKey;

    // A grade on the host that switches on most stages (faces left out: no detector here).
    const std::pair<const char*, double> grade[] = {
        {"exposure", 0.5},        {"contrast", 20},     {"highlights", -30},     {"shadows", 30},
        {"whites", 10},           {"blacks", -10},      {"temperature", 15},     {"tint", -5},
        {"saturation", 10},       {"vibrance", 15},     {"texture", 20},         {"clarity", 20},
        {"dehaze", 10},           {"curveY1", 10},      {"hsl0_2", 20},          {"hsl1_4", -30},
        {"custom1", 20},          {"grade0_0", 200},    {"grade0_1", 30},        {"primary0_0", 20},
        {"level0_1", 1.2},        {"blackWhiteMix", 0.5}, {"bwHue", 30},         {"bwSat", 20},
        {"balance1_0", 20},       {"mixer00", 0.9},     {"mixer01", 0.1},        {"filmGrain", 1},
        {"filmGrainAmount", 0.3}, {"filmVignette", 1},  {"lensStrength", 10},    {"skinFaceOnly", 0},
        {"spiderMix", 0.5},       {"cmexposure", 0.25}, {"cmConfigured", 1},
    };
    for (const auto& [key, value] : grade) {
        // Keys that the catalogue does not know are passed over, so the grade may lose an entry
        // without a failure here. The comparison with the default record further down makes sure
        // that at least something was switched on.
        if (const QXDescriptor* d = QXDescriptorForKey(key)) host.values[d->pid] = value;
    }
    const ns::Value busyState = *ns::readPropertyList(packedState(*effect), nullptr);
    QXUniforms busy;
    std::memcpy(&busy, busyState["uniforms"].bytes().data(), sizeof busy);
    ASSERT_NE(std::memcmp(&busy, &defaults, sizeof busy), 0);

    // Swaps only the uniforms and keeps the other entries of the state it is given. It reads the
    // destination even after a failure, and the frame could then be an earlier one, so callers
    // look at rendered as well as at the pixels.
    auto renderRecord = [&](const ns::Value& state, const void* record, bool* rendered) {
        const ns::Value withRecord = ns::replacingValue(
            state, {"uniforms"}, ns::Value::data(static_cast<const std::uint8_t*>(record), sizeof(QXUniforms)));
        qx::Error error;
        *rendered = render(*effect, *ns::writePropertyList(withRecord, ns::PropertyListFormat::Binary, nullptr), &error);
        EXPECT_TRUE(*rendered) << error.localizedDescription;
        return read(*destination);
    };
    bool rendered = false;
    const std::vector<std::uint16_t> plainFrame = renderRecord(plain, &defaults, &rendered);
    const std::vector<std::uint16_t> busyFrame = renderRecord(busyState, &busy, &rendered);
    const std::vector<std::uint16_t> catalogueFrame = renderRecord(plain, &catalogue, &rendered);
    ASSERT_TRUE(allFinite(plainFrame) && allFinite(busyFrame) && allFinite(catalogueFrame));
    // If the busy grade looked like the plain one, the lane-by-lane comparison below would prove
    // little, so the test stops here in that case.
    ASSERT_NE(plainFrame, busyFrame);

    // The reported case: the default record with only the skin hue not a number.
    {
        QXUniforms u = defaults;
        // The skin hue is the z lane of this vector. Since the poisoned lane must fall back to its
        // default, the frame has to equal the plain one bit for bit.
        u.skinProtection.z = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(renderRecord(plain, &u, &rendered), plainFrame);
    }

    // Whole records of one value in every byte or every float lane.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        std::uint8_t ones[sizeof(QXUniforms)];
        // With all bits set, each float lane reads as not a number and the integer grain key
        // becomes 4294967295.
        std::memset(ones, 0xFF, sizeof ones);
        const std::vector<std::uint16_t> frame = renderRecord(plain, ones, &rendered);
        EXPECT_TRUE(allFinite(frame)) << "all 0xFF";
        // Only the grain key differs from the catalogue's record, and no grain is on.
        EXPECT_EQ(frame, catalogueFrame) << "all 0xFF";
    }
    // 3e38 lies just under the largest float, about 3.4e38, so nearly any arithmetic on it
    // overflows. 1e-42 is below the smallest normal float, about 1.18e-38, and so is a denormal.
    for (const float v : {nan, -nan, inf, -inf, 3e38f, -3e38f, 1e-42f, -1e-42f}) {
        QXUniforms u = defaults;
        // Writes the value into every four-byte lane except the grain key, which is an integer and
        // has no finite or non-finite meaning. Copying bytes avoids treating the struct as a float
        // array.
        for (std::size_t at = 0; at + 4 <= sizeof u; at += 4)
            if (at != offsetof(QXUniforms, filmFrameKey)) std::memcpy(reinterpret_cast<std::uint8_t*>(&u) + at, &v, 4);
        const std::vector<std::uint16_t> frame = renderRecord(plain, &u, &rendered);
        EXPECT_TRUE(rendered && allFinite(frame)) << "every lane " << v;
        // Only values that are not finite turn into defaults. A large finite value is limited to
        // the end of its range, which gives a different picture, so for those the test asks for
        // finite pixels and no particular frame.
        if (!std::isfinite(v)) {
            EXPECT_EQ(frame, catalogueFrame) << "every lane " << v;
        }
    }

    // One lane at a time in the busy grade, not a number: the frame of that lane at
    // its default. (Each lane's limits for every kind of value are held in the
    // record's own test; a render each would make this one slow.)
    for (const std::size_t lane : catalogueLanes()) {
        QXUniforms atDefault = busy;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&atDefault) + lane,
                    reinterpret_cast<const std::uint8_t*>(&catalogue) + lane, 4);
        // When the busy grade already holds the default in this lane, the expected frame is
        // busyFrame and a render is saved. Otherwise the expected frame is rendered first, and the
        // poisoned one after it.
        const bool isBusy = std::memcmp(&atDefault, &busy, sizeof busy) != 0;
        const std::vector<std::uint16_t> expected = isBusy ? renderRecord(busyState, &atDefault, &rendered) : busyFrame;
        QXUniforms u = busy;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&u) + lane, &nan, 4);
        const std::vector<std::uint16_t> frame = renderRecord(busyState, &u, &rendered);
        EXPECT_TRUE(rendered && allFinite(frame)) << "lane " << lane;
        EXPECT_EQ(frame, expected) << "lane " << lane;
    }
}

// Hosts hand over alphas a little above 1, and half frames up to the largest half
// (whose straight colour under an alpha below 1 lies beyond it): the states that
// rendered infinities there (blue levels gamma 0.1 over a range of one step; blue
// input white 0 under the shadows' saturation with the primaries off) render
// finite frames through the effect's own render.
TEST_F(QXPlugInTest, ReportedStatesRenderFiniteUnderAlphasAboveOne) {
    std::vector<float> values(kWidth * kHeight * 4);
    // The last level, 65504, is the largest finite half float; the others run from deep shadow to
    // far above white.
    const float levels[] = {0.02f, 0.18f, 1.0f, 4.0f, 300.0f, 65504.0f};
    for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x) {
            float* p = &values[(y * kWidth + x) * 4];
            // Odd rows get alpha 1.06. Even rows switch between 1.004 at even x and 0.98 at odd x,
            // so alphas on both sides of 1 lie next to each other.
            p[3] = y % 2 ? 1.06f : (x % 2 ? 0.98f : 1.004f);
            // Colour is stored multiplied by alpha and capped at the largest half. 300 under 0.98
            // is stored as 294, while 65504 under 1.06 would be about 69434 and turn into infinity
            // in the conversion, so the cap keeps the input itself finite. The index moves by 3
            // per channel, so green differs from red and blue.
            for (int c = 0; c < 3; ++c) p[c] = std::min(levels[(x + 2 * y + 3 * std::size_t(c)) % 6] * p[3], 65504.0f);
        }
    std::vector<std::uint16_t> halves(values.size());
    mtl::convertFloatToHalf(values.data(), halves.data(), values.size());
    source->texture->replaceRegion(mtl::Region::make2D(0, 0, kWidth, kHeight), 0, halves.data(), kWidth * 8);

    const std::vector<std::vector<std::pair<const char*, double>>> states = {
        {{"levelsEnabled", 1}, {"level3_1", 0.1}, {"level3_2", 1}},
        {{"levelsEnabled", 1}, {"level3_2", 0}, {"gradingEnabled", 1}, {"grade0_1", 1}, {"primariesEnabled", 0},
         {"cmbasisEnabled", 0}},
    };
    for (const auto& state : states) {
        // A new host for each state keeps the settings of the first one out of the second.
        FrameHost host;
        auto effect = makeEffect(host);
        ASSERT_TRUE(effect->addParameters(nullptr));
        for (const auto& [key, value] : state) {
            const QXDescriptor* d = QXDescriptorForKey(key);
            // An unknown key is fatal here, because a state that lacks one of its settings would
            // no longer be the combination under test.
            ASSERT_NE(d, nullptr) << key;
            host.values[d->pid] = value;
        }
        qx::Error error;
        ASSERT_TRUE(render(*effect, packedState(*effect), &error)) << error.localizedDescription;
        EXPECT_TRUE(allFinite(read(*destination))) << state.front().first << " " << state[1].first;
    }
}

// A tool layer's values come to the render in the state's "tools": values that are
// not finite or lie outside their range refuse the frame with an error of the
// renderer (the document is checked before any stage reads it), and a denormal
// value in range renders finite.
TEST_F(QXPlugInTest, HostileToolLayerValuesAreRefusedOrRenderFinite) {
    FrameHost host;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    // One layer of each type is added in this order, so index 0 is skin, 1 is blackwhite and 2 is
    // levels in the loops below.
    for (const char* type : {"skin", "blackwhite", "levels"}) {
        const ns::Value layer = QXInsertTool(document, type, std::string("base:") + type);
        ASSERT_TRUE(layer.isDictionary()) << type;
    }
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    const ns::Value state = *ns::readPropertyList(packedState(*effect), nullptr);
    ASSERT_EQ(state["tools"]["layers"].count(), 3u);

    const double hostile[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e300, -1e300};
    const char* const keys[] = {"skinHue", "bwHue", "bwSat", "level0_1", "skinStrength"};
    for (std::size_t layer = 0; layer < 3; ++layer) {
        // Every key is tried on every layer, including keys that belong to another type, so the
        // refusal cannot depend on the layer's own type. This makes 3 * 5 * 5 refused renders.
        for (const char* key : keys) {
            for (const double v : hostile) {
                // The value is put into the decoded state after the document was written and
                // packed, so the host-side steps have no chance to correct it and the render is
                // the one that has to catch it.
                const ns::Value edited = ns::replacingValue(state, {"tools", "layers", layer, "values", key}, ns::Value(v));
                qx::Error error;
                const bool ok = render(*effect, *ns::writePropertyList(edited, ns::PropertyListFormat::Binary, nullptr),
                                       &error);
                EXPECT_FALSE(ok) << layer << " " << key << " " << v;
                // The domain tells this refusal apart from a malformed state, which leaves the
                // caller's error untouched. Here the state is well formed and the renderer rejects
                // its content.
                EXPECT_EQ(error.domain, QXRendererErrorDomain) << layer << " " << key << " " << v;
                EXPECT_FALSE(error.localizedDescription.empty());
            }
            // The least denormal double: in range where the range starts at 0.
            const double tiny = 4.9e-324;
            const QXDescriptor* d = QXDescriptorForKey(key);
            ASSERT_NE(d, nullptr) << key;
            const ns::Value denormal = ns::replacingValue(state, {"tools", "layers", layer, "values", key}, ns::Value(tiny));
            qx::Error error;
            const bool ok =
                render(*effect, *ns::writePropertyList(denormal, ns::PropertyListFormat::Binary, nullptr), &error);
            // The catalogue minimum decides the expected result. With a minimum of 0 or below the
            // tiny value is in range and must render; with any positive minimum it is too small
            // and must be refused.
            EXPECT_EQ(ok, tiny >= d->min) << layer << " " << key << " " << error.localizedDescription;
            // After a refusal the destination may still hold an earlier frame, so the pixels are
            // looked at only when the render passed.
            if (ok) {
                EXPECT_TRUE(allFinite(read(*destination))) << layer << " " << key;
            }
        }
    }
}

// ---- A freshly applied effect -------------------------------------------------------

// The effect as a host applies it, every parameter at the default it was created
// with: the frame comes out as it went in, and the exported cube is the identity.
TEST_F(QXPlugInTest, AFreshlyAppliedEffectChangesNothingAndExportsTheIdentity) {
    FrameHost host;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    qx::Error error;
    ASSERT_TRUE(render(*effect, packedState(*effect), &error)) << error.localizedDescription;
    const std::vector<std::uint16_t> in = read(*source), out = read(*destination);
    // The frames are compared as numbers and not as bit patterns, so a zero that changes its sign
    // does not count as a change.
    std::vector<float> a(in.size()), b(out.size());
    mtl::convertHalfToFloat(in.data(), a.data(), in.size());
    mtl::convertHalfToFloat(out.data(), b.data(), out.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    EXPECT_EQ(worst, 0.0) << "largest change of a component";

    qxtest::TemporaryFolder folder("qx-fresh-export");
    const std::string target = folder / "fresh.cube";
    // The effect is not called directly: it listens for this notification with its own host as
    // sender, so the sender has to be the host the effect was made with. The export runs during
    // the drain below.
    ns::NotificationCenter::defaultCenter().post(QXExportLUT, &host,
                                                 ns::Value(ns::Dictionary{{"url", ns::Value("file://" + target)}}));
    drain();
    EXPECT_TRUE(alerts->shown.empty());
    std::ifstream written(target);
    std::vector<std::string> rows;
    for (std::string line; std::getline(written, line);) rows.push_back(line);
    // Five lines come before the data, followed by 33 * 33 * 33 = 35937 rows. The check is fatal
    // because the loop below reads rows[5 + i] without a bound of its own.
    ASSERT_EQ(rows.size(), 5u + 35937u);
    // The lattice goes through the 16-bit float textures of an export without colour
    // management: each row is its lattice colour as that precision holds it, and no
    // row is further from the lattice than the half-float rounding of 25/32 (1.342e-4).
    auto decode = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    auto encode = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    auto asHalf = [](double v) {
        const float f = float(v);
        std::uint16_t h;
        float back;
        mtl::convertFloatToHalf(&f, &h, 1);
        mtl::convertHalfToFloat(&h, &back, 1);
        return double(back);
    };
    double largest = 0, fromHalves = 0;
    for (std::size_t i = 0; i < 35937; ++i) {
        double v[3];
        ASSERT_EQ(std::sscanf(rows[5 + i].c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]), 3) << rows[5 + i];
        // Red runs fastest, then green, then blue, which is the row order of a cube file. Row 34
        // is red 1, green 1 and blue 0, because 34 % 33 and 34 / 33 are both 1.
        const std::size_t lattice[3] = {i % 33, (i / 33) % 33, i / (33 * 33)};
        for (int c = 0; c < 3; ++c) {
            const double code = double(lattice[c]) / 32.0;
            largest = std::max(largest, std::fabs(v[c] - code));
            // Two distances are kept. This one compares with the rounded value and may be tiny;
            // the one above compares with the ideal lattice and has to allow for the rounding. A
            // systematic error in the export would show in this one first.
            fromHalves = std::max(fromHalves, std::fabs(v[c] - encode(asHalf(decode(code)))));
        }
    }
    EXPECT_LT(fromHalves, 2e-6);
    EXPECT_LT(largest, 1.35e-4);
}

// ---- Telemetry ------------------------------------------------------------------------

TEST_F(QXPlugInTest, RenderSpansCarryTheFrameAndEachInstanceOpensItsFirstRenderOnce) {
    // Both effects write to the same recorder, so the counts below are sums over two instances.
    auto telemetry = std::make_shared<RecordingTelemetry>();
    FrameHost hostA, hostB;
    CountingRenderer* rendererA = nullptr;
    auto a = makeEffect(hostA, &rendererA, telemetry);
    auto b = makeEffect(hostB, nullptr, telemetry);
    ASSERT_TRUE(a->addParameters(nullptr) && b->addParameters(nullptr));
    EXPECT_EQ(telemetry->named("begin", "plugin_init").size(), 2u);
    EXPECT_EQ(telemetry->named("end", "plugin_init").size(), 2u);
    const ns::Bytes stateA = packedState(*a);
    const ns::Bytes stateB = packedState(*b);
    EXPECT_EQ(telemetry->named("end", "plugin_state").size(), 2u);
    // The renders alternate between the effects, so a first-render mark shared by both would give
    // one span where two are expected.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(render(*a, stateA));
        ASSERT_TRUE(render(*b, stateB));
    }
    EXPECT_EQ(telemetry->named("begin", "first_render").size(), 2u);
    const auto begins = telemetry->named("begin", "render");
    ASSERT_EQ(begins.size(), 6u);
    EXPECT_EQ(begins[0].fields["width"].integerValue(), int(kWidth));
    EXPECT_EQ(begins[0].fields["height"].integerValue(), int(kHeight));
    EXPECT_EQ(begins[0].fields["layer_count"].integerValue(), 0);
    // Six ends must match the six begins in status; the failing render that adds a seventh comes
    // later, so it does not disturb this loop.
    for (const auto& end : telemetry->named("end", "render")) EXPECT_EQ(end.fields["status"], ns::Value("passed"));

    // A failing renderer: the span closes as failed, one render_error event, no scope
    // capture, and the renderer's error reaches the caller.
    rendererA->fail = true;
    qx::Error error;
    EXPECT_FALSE(render(*a, stateA, &error));
    EXPECT_EQ(error.domain, QXRendererErrorDomain);
    EXPECT_EQ(error.localizedDescription, "测试失败");
    EXPECT_EQ(telemetry->named("end", "render").back().fields["status"], ns::Value("failed"));
    const auto events = telemetry->named("event", "render_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields["stage"], ns::Value("render_source"));
    EXPECT_EQ(events[0].fields["error_domain"], ns::Value(QXRendererErrorDomain));
    // Three passed renders of this effect gave three captures, and the failed fourth added none.
    EXPECT_EQ(rendererA->captures, 3);
}

TEST_F(QXPlugInTest, SeveralHostRenderThreadsRenderOneEffectAtOnce) {
    auto telemetry = std::make_shared<RecordingTelemetry>();
    FrameHost host;
    CountingRenderer* renderer = nullptr;
    auto effect = makeEffect(host, &renderer, telemetry);
    ASSERT_TRUE(effect->addParameters(nullptr));
    const ns::Bytes state = packedState(*effect);
    // The frame rendered alone first: every concurrent render must give it again.
    auto alone = QXDiagnosticTile::create(device, kWidth, kHeight);
    // This render opens the first_render span, so the count of 1 checked at the end shows that
    // none of the concurrent renders opens another. It also supplies the reference frame.
    ASSERT_TRUE(effect->renderDestinationImage(alone.get(), {source.get()}, state, ns::Time::zero(), nullptr));
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<QXDiagnosticTile>> outputs;
    // Every thread has a destination of its own and shares only the source and the state, which
    // are read and not written. Sharing a destination would make the pixel comparison meaningless.
    for (int i = 0; i < kThreads; ++i) outputs.push_back(QXDiagnosticTile::create(device, kWidth, kHeight));
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int frame = 0; frame < 5; ++frame) {
                // The result is counted in an atomic and checked after the join. The extra call
                // expected from the renderer's counter is the lone render made beforehand.
                if (effect->renderDestinationImage(outputs[i].get(), {source.get()}, state, ns::Time::zero(), nullptr))
                    ++passed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed, kThreads * 5);
    EXPECT_EQ(renderer->calls, kThreads * 5 + 1);
    EXPECT_EQ(telemetry->named("begin", "first_render").size(), 1u);
    for (const auto& output : outputs) EXPECT_EQ(read(*output), read(*alone));
}

TEST_F(QXPlugInTest, AdoptedCanvasDocumentsKeepTheSelectionOnAMaskThatExists) {
    FrameHost host;
    auto effect = makeEffect(host);
    // Gives one base tool node a list of masks in an otherwise initial document, so each document
    // differs from the next only in its masks.
    auto withMasks = [](const std::string& node, std::vector<ns::Value> masks) {
        ns::Value document = QXMutablePlist(QXInitialToolDocument());
        EXPECT_TRUE(QXSetToolMasks(document, node, ns::Value(ns::Array(masks.begin(), masks.end()))));
        return document;
    };
    // Changes a copy, so the mask keeps its id and only its enabled flag differs.
    auto disabled = [](ns::Value mask) {
        ns::Dictionary d = mask.mutableDictionary();
        d["enabled"] = ns::Value(false);
        return ns::Value(d);
    };
    const ns::Value off = disabled(QXNewMask(1));
    const ns::Value curveMask = QXNewMask(0);
    const ns::Value hslMask = QXNewMask(1);
    // The first enabled mask of the base tools in tool-type order.
    effect->adoptToolCanvasDocument(withMasks("base:curve", {off, curveMask}));
    EXPECT_EQ(effect->toolCanvasSelection().second, curveMask["id"].string());
    // A selection whose mask still exists stays.
    effect->setToolCanvasSelection("base:hsl", hslMask["id"].string());
    // The new document does not hold the curve mask chosen earlier; the selection set just before
    // stays because its mask id is found in this document.
    effect->adoptToolCanvasDocument(withMasks("base:hsl", {hslMask}));
    EXPECT_EQ(effect->toolCanvasSelection(), std::make_pair(std::string("base:hsl"), hslMask["id"].string()));
    // Nil is ignored; a document with no enabled mask clears the selection.
    effect->adoptToolCanvasDocument(ns::Value());
    EXPECT_EQ(effect->toolCanvasSelection().first, "base:hsl");
    effect->adoptToolCanvasDocument(withMasks("base:hsl", {off}));
    EXPECT_EQ(effect->toolCanvasSelection(), std::make_pair(std::string(), std::string()));
    // Clearing the selection does not reject the document: its masks are adopted even though none
    // of them can be selected.
    EXPECT_EQ(effect->toolCanvasDocument()["baseMasks"], withMasks("base:hsl", {off})["baseMasks"]);
}

// ---- Automatic grade ------------------------------------------------------------------

TEST_F(QXPlugInTest, CopiedAutomaticGradeRunsOncePerSwitchOn) {
    FrameHost host;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    // A preview with enough varied pixels to measure.
    ns::Bytes preview(QXPreviewBytes);
    float* pixels = reinterpret_cast<float*>(preview.data());
    // The channels repeat after 97, 89 and 83 pixels. These are different primes, so the same
    // triple comes back only after 97 * 89 * 83 = 716539 pixels, which gives the measurement a
    // wide spread of colours.
    for (std::size_t i = 0; i < QXPreviewWidth * QXPreviewHeight; ++i) {
        pixels[i * 4 + 0] = 0.2f + 0.5f * float(i % 97) / 97.0f;
        pixels[i * 4 + 1] = 0.3f + 0.4f * float(i % 89) / 89.0f;
        pixels[i * 4 + 2] = 0.1f + 0.3f * float(i % 83) / 83.0f;
        pixels[i * 4 + 3] = 1.0f;
    }
    ASSERT_TRUE(effect->renderer().storePreview(preview, fx::kImageOriginTopLeft));
    // Confirms that this preview can be graded at all. Otherwise a count of zero further down
    // could come from the picture and not from the switch.
    ASSERT_TRUE(QXAutoGrade(preview).isDictionary());

    // The switch is packed into the state, so the render sees it there. The drain has to follow
    // every render, because the grade is written back to the host on the main queue and the next
    // state must be packed after that.
    auto renderWith = [&](double copyAuto) {
        host.values[QXCopyAutoGradeParameterID] = copyAuto;
        ASSERT_TRUE(render(*effect, packedState(*effect)));
        drain();
    };
    const int applied = countModelChanges(&host, [&] {
        renderWith(1);
        renderWith(1);
        renderWith(0);
        renderWith(1);
        renderWith(1);
    });
    // The switch runs 1, 1, 0, 1, 1, which turns on twice. A repeated 1 must not apply again, and
    // the 0 has to re-arm it.
    EXPECT_EQ(applied, 2);
    EXPECT_GT(host.writes, 0);
}

// ---- Values and white balance --------------------------------------------------------

TEST_F(QXPlugInTest, ApplyingValuesAlwaysEndsItsActionAndReportsAMissingPreview) {
    FrameHost host;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    // No catalogue key: one action, no write, still a model change.
    int posted = countModelChanges(&host, [&] { effect->applyValues(ns::Value(ns::Dictionary{{"nothing", 1}})); });
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(host.actionStarts, 1);
    EXPECT_EQ(host.actionEnds, 1);
    EXPECT_EQ(host.writes, 0);
    // A write that throws: the action is still ended, nothing is posted, nothing escapes.
    host.throwOnWrite = true;
    posted = countModelChanges(&host, [&] { effect->applyValues(ns::Value(ns::Dictionary{{"exposure", 1.0}})); });
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(host.actionStarts, 2);
    EXPECT_EQ(host.actionEnds, 2);
    host.throwOnWrite = false;
    // Values land at their parameters in the host.
    effect->applyValues(ns::Value(ns::Dictionary{{"exposure", 0.5}, {"tint", -3.0}}));
    // Exact equality holds because the host stores the value as a double and 0.5 is passed through
    // without arithmetic.
    EXPECT_EQ(host.values[QXDescriptorForKey("exposure")->pid], 0.5);
    EXPECT_EQ(host.values[QXDescriptorForKey("tint")->pid], -3.0);
    // No preview yet: the alert, on the main queue.
    effect->applyValues(ns::Value());
    // Nothing is shown until the queue has run, so applyValues returns to its caller before the
    // alert appears.
    EXPECT_TRUE(alerts->shown.empty());
    drain();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0], (std::vector<std::string>{"Quilo调色", "尚未拿到当前片段画面，请移动播放头后重试。", "好"}));
    // Without an error to describe, the alert falls back to a general message, which is the text
    // checked below.
    effect->alert(std::nullopt);
    drain();
    EXPECT_EQ(alerts->shown.back()[1], "操作未完成");
}

TEST_F(QXPlugInTest, WhiteBalancePicksWriteTheSolvedPairOnlyAtTheDisplayedFrame) {
    FrameHost host;
    host.timing = false;
    auto effect = makeEffect(host);
    ASSERT_TRUE(effect->addParameters(nullptr));
    const QXSampledColor picked{0.82, 0.64, 0.52, 1};
    float temperature = 0, tint = 0;
    // The expected pair comes from the same solver the effect is meant to use, so this test checks
    // how the result is written and not whether the solver is right. It must succeed, or the
    // comparisons would be against zero.
    ASSERT_TRUE(QXColorTables::neutralizeColor({0.82f, 0.64f, 0.52f}, &temperature, &tint));
    const fx::ParameterID tPid = QXDescriptorForKey("temperature")->pid;
    const fx::ParameterID nPid = QXDescriptorForKey("tint")->pid;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    auto pick = [&](std::optional<ns::Time> time) {
        ns::Dictionary info{{"color", QXColorValue(picked)}};
        // The time entry is left out completely when none is given, which is a different case from
        // sending an invalid time.
        if (time) info["time"] = time->dictionary();
        center.post(QXWhiteBalanceColor, &host, ns::Value(info));
        drain();
    };

    // The playhead is elsewhere: nothing written, no undo group.
    const auto before = host.values;
    pick(ns::Time::make(1, 24));
    EXPECT_EQ(host.values, before);
    EXPECT_EQ(host.undoStarts, 0);
    // At the displayed frame: one undo group, the solver's pair on the base tool.
    pick(ns::Time::zero());
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    QXUniforms record;
    // Read back through the uniform record, which is what a render would use; the tolerance allows
    // for the float lanes.
    QXReadUniforms(&host, ns::Time::zero(), &record);
    EXPECT_NEAR(record.temperature, temperature, 1e-4);
    EXPECT_NEAR(record.tint, tint, 1e-4);
    // Without a time: plain values, no gesture.
    host.values[tPid] = 0;
    // Both values are cleared first, so the solved numbers found afterwards must come from the
    // second pick. The undo count stays at 1 because this path writes without a gesture.
    host.values[nPid] = 0;
    pick(std::nullopt);
    EXPECT_NEAR(host.values[tPid], temperature, 1e-4);
    EXPECT_EQ(host.undoStarts, 1);
    // A colour too dark to solve: the alert, nothing written.
    const int writes = host.writes;
    center.post(QXWhiteBalanceColor, &host,
                ns::Value(ns::Dictionary{{"color", QXColorValue({0.0, 0.0, 0.0, 1})}}));
    drain();
    EXPECT_EQ(host.writes, writes);
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back()[1], "所选颜色过暗，请选择白色或中性灰区域。");
    // Not a colour: nothing at all.
    center.post(QXWhiteBalanceColor, &host, ns::Value(ns::Dictionary{{"color", ns::Value("red")}}));
    drain();
    EXPECT_EQ(host.writes, writes);
}

TEST_F(QXPlugInTest, ViewerPickOpensOneSamplerAndPostsThePickedColourWithItsTime) {
    FrameHost host;
    auto effect = makeEffect(host);
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    std::vector<ns::Value> posted;
    // The handler runs inside post, so posted is filled as soon as the sampler's handler returns
    // and no drain is needed before it is read.
    ns::ScopedObserver observer(center, center.addObserver(QXWhiteBalanceColor, &host, [&](const ns::Notification& n) {
        posted.push_back(n.userInfo);
    }));
    const ns::Time time = ns::Time::make(3, 24);
    center.post(QXViewerWhiteBalanceRequested, &host, ns::Value(ns::Dictionary{{"time", time.dictionary()}}));
    center.post(QXViewerWhiteBalanceRequested, &host, ns::Value(ns::Dictionary{{"time", time.dictionary()}}));
    center.post(QXViewerWhiteBalanceRequested, &host,
                ns::Value(ns::Dictionary{{"time", ns::Time::invalid().dictionary()}}));
    // Three requests lead to one opening: the sampler is still open when the second arrives, and
    // the third also carries an invalid time.
    EXPECT_EQ(sampler->opened, 1);
    ASSERT_TRUE(sampler->pending);
    // The handler is moved out before it is called, so pending can be assigned again by a later
    // request while this one is finishing.
    auto handler = std::move(sampler->pending);
    handler(QXSampledColor{0.5, 0.4, 0.3, 1});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(ns::Time::fromDictionary(posted[0]["time"]), time);
    EXPECT_DOUBLE_EQ(QXColorFromValue(posted[0]["color"])->green, 0.4);
    // Closed again: the next request opens the sampler; a cancel posts nothing.
    center.post(QXViewerWhiteBalanceRequested, &host, ns::Value(ns::Dictionary{{"time", time.dictionary()}}));
    EXPECT_EQ(sampler->opened, 2);
    // A cancel also has to close the sampler's turn, but it carries no colour, so the number of
    // posts stays at one.
    sampler->pending(std::nullopt);
    EXPECT_EQ(posted.size(), 1u);
    (void)effect;
}

}  // namespace

namespace {

TEST_F(QXPlugInTest, ExportRequestsWriteTheHostsGradeOrShowTheRefusal) {
    FrameHost host;
    CountingRenderer* renderer = nullptr;
    auto effect = makeEffect(host, &renderer);
    ASSERT_TRUE(effect->addParameters(nullptr));
    qxtest::TemporaryFolder folder("qx-export-request");
    ASSERT_FALSE(folder.path().empty());
    // The file name holds a space, so the export below succeeds only if the escaped %20 in the URL
    // is decoded before the file is opened.
    const std::string target = folder / "my look.cube";
    auto request = [&](ns::Value url) {
        ns::NotificationCenter::defaultCenter().post(QXExportLUT, &host, ns::Value(ns::Dictionary{{"url", url}}));
        drain();
    };
    // Goes through the host's write method, as the effect's own writes do, at time zero, which is
    // also the host's current time.
    auto setHost = [&](const char* key, double value) {
        ASSERT_TRUE(host.setFloatValue(value, QXDescriptorForKey(key)->pid, ns::Time::zero()));
    };
    // Anything but a local file URL is not a request: no action, no render, no file.
    for (const ns::Value& url : {ns::Value(target), ns::Value("https://example.com/look.cube"), ns::Value(7),
                                 ns::Value("file://server/look.cube"), ns::Value("file:///tmp/folder/"), ns::Value()}) {
        request(url);
    }
    // With no action opened and no render made, a rejected URL is dropped before the export reads
    // anything from the host.
    EXPECT_EQ(host.actionStarts, 0);
    EXPECT_EQ(renderer->calls, 0);
    EXPECT_FALSE(std::ifstream(target).good());

    // The host's values at the current time reach the lattice render; the file lands
    // at the decoded path.
    setHost("exposure", 0.5);
    setHost("skinFaceOnly", 0);
    request(ns::Value("file://" + folder.path() + "/my%20look.cube"));
    EXPECT_EQ(host.actionStarts, 1);
    EXPECT_EQ(host.actionEnds, 1);
    // The whole lattice goes through the renderer in a single call. It is fatal because the next
    // lines read what that call recorded.
    ASSERT_EQ(renderer->calls, 1);
    EXPECT_EQ(renderer->lastUniforms.exposure, 0.5f);
    // The host reports 1, but the export passes 0, so the cube does not depend on the primaries of
    // the host's picture.
    EXPECT_EQ(renderer->lastPrimaries, 0);
    std::ifstream written(target);
    std::size_t lines = 0;
    for (std::string line; std::getline(written, line);) ++lines;
    EXPECT_EQ(lines, 5u + 35937u);
    EXPECT_TRUE(alerts->shown.empty());

    // A refused grade: the renderer's message in the alert, no file.
    std::remove(target.c_str());
    // The section switch is looked up by its place in the record and not by a key, so the test
    // holds if the descriptor's key changes. Without this switch and a lens strength above 0 the
    // grade would not be refused.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.hasSlot() && std::size_t(d.offset) == offsetof(QXUniforms, lensSectionEnabled)) setHost(d.key.c_str(), 1);
    setHost("lensStrength", 0.5);
    request(ns::Value("file://localhost" + target));
    // Still the one call from the successful export, so the refusal is decided before the lattice
    // is rendered. The second ended action shows that the URL was accepted as a request and that
    // the action is closed on this path too.
    EXPECT_EQ(renderer->calls, 1);
    EXPECT_EQ(host.actionEnds, 2);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0][1], "镜头修复与肤色区域显示无法保存到 Cube，请保存完整预设。");
    EXPECT_FALSE(std::ifstream(target).good());
}

}  // namespace
