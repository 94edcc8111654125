// SPDX-License-Identifier: Apache-2.0
// The main run loop, timers under a manual clock, serial queues, the global queue and
// parallelFor.
#include "foundation/NSRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Installs a manual clock and leaves the main queue empty afterwards.
class ManualClockTest : public ::testing::Test {
protected:
    std::shared_ptr<ns::ManualClock> clock = std::make_shared<ns::ManualClock>();
    ns::ClockOverride override{clock};
    void step() { ns::RunLoop::main().runUntil(ns::uptime()); }
    void TearDown() override { step(); }
};

TEST_F(ManualClockTest, MainQueueWorkNeverRunsInline) {
    ASSERT_TRUE(ns::isMainThread());
    std::vector<int> order;
    ns::mainQueue().async([&] {
        order.push_back(1);
        // Queued from main-queue work on the main thread: still later, not inline.
        ns::mainQueue().async([&] { order.push_back(3); });
        order.push_back(2);
    });
    EXPECT_TRUE(order.empty());
    step();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Work queued from another thread runs on the main thread.
    std::atomic<bool> onMain{false};
    std::thread([&] { ns::mainQueue().async([&] { onMain = ns::isMainThread(); }); }).join();
    step();
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(ns::RunLoop::main().runUntil(ns::uptime())) << "nothing left to run";
}

TEST_F(ManualClockTest, DelayedWorkFiresOnlyOnceTheClockHasAdvanced) {
    int fired = 0;
    ns::mainQueue().asyncAfter(2.0, [&] { ++fired; });
    step();
    clock->advance(1.999);
    step();
    EXPECT_EQ(fired, 0);
    clock->advance(0.001);
    step();
    EXPECT_EQ(fired, 1);
    clock->advance(10);
    step();
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualClockTest, TimersFireInDeadlineOrderTiesInSchedulingOrder) {
    std::vector<std::string> order;
    ns::mainQueue().asyncAfter(0.3, [&] { order.push_back("c@0.3"); });
    ns::mainQueue().asyncAfter(0.1, [&] { order.push_back("a@0.1"); });
    ns::mainQueue().asyncAfter(0.3, [&] { order.push_back("d@0.3"); });
    ns::mainQueue().asyncAfter(0.2, [&] { order.push_back("b@0.2"); });
    ns::Timer cancelled = ns::RunLoop::main().scheduleTimer(0.15, 0, [&] { order.push_back("cancelled"); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isValid());
    clock->advance(1);
    step();
    EXPECT_EQ(order, (std::vector<std::string>{"a@0.1", "b@0.2", "c@0.3", "d@0.3"}));
}

TEST_F(ManualClockTest, RepeatingTimerFiresEachIntervalAndStopsWhenCancelled) {
    int count = 0;
    ns::Timer timer;
    timer = ns::RunLoop::main().scheduleTimer(1.0, 0.5, [&] {
        if (++count == 4) timer.cancel();  // cancelling from its own callback
    });
    step();
    EXPECT_EQ(count, 0);
    clock->advance(1.0);
    step();
    EXPECT_EQ(count, 1);
    clock->advance(0.5);
    step();
    EXPECT_EQ(count, 2);
    // A long stall skips the missed firings instead of running them back to back.
    clock->advance(10.0);
    step();
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(timer.isValid());
    clock->advance(0.5);
    step();
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(timer.isValid());
    clock->advance(5);
    step();
    EXPECT_EQ(count, 4);
}

TEST_F(ManualClockTest, WorkThatThrowsReachesTheCallerAfterTheLoopHasRestoredItself) {
    // Other work due in the same step stays queued for the next one, and the main queue
    // stops being current once the exception has left the step.
    std::vector<std::string> order;
    bool currentInside = false;
    ns::mainQueue().async([&] {
        currentInside = ns::mainQueue().isCurrent();
        order.push_back("first");
    });
    ns::mainQueue().async([] { throw std::runtime_error("task failed"); });
    ns::mainQueue().async([&] { order.push_back("after"); });
    EXPECT_THROW(ns::RunLoop::main().runOnce(ns::uptime()), std::runtime_error);
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(ns::mainQueue().isCurrent());
    EXPECT_EQ(ns::currentQueueLabel(), "");
    ns::mainQueue().async([&] { order.push_back("newer"); });
    EXPECT_TRUE(ns::RunLoop::main().runOnce(ns::uptime()));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "after", "newer"}));

    // A repeating timer whose callback threw once stays scheduled and fires again.
    int firings = 0;
    const ns::Timer timer = ns::RunLoop::main().scheduleTimer(0.5, 0.5, [&] {
        if (++firings == 1) throw std::runtime_error("first firing failed");
    });
    clock->advance(0.5);
    EXPECT_THROW(ns::RunLoop::main().runUntil(ns::uptime()), std::runtime_error);
    EXPECT_TRUE(timer.isValid());
    EXPECT_FALSE(ns::mainQueue().isCurrent());
    clock->advance(0.5);
    step();
    EXPECT_EQ(firings, 2);
    clock->advance(0.5);
    step();
    EXPECT_EQ(firings, 3);
    timer.cancel();

    // A one-shot timer that threw has fired: it is over, not left valid.
    const ns::Timer once = ns::RunLoop::main().scheduleTimer(0.1, 0, [] { throw std::runtime_error("once"); });
    clock->advance(0.1);
    EXPECT_THROW(ns::RunLoop::main().runUntil(ns::uptime()), std::runtime_error);
    EXPECT_FALSE(once.isValid());
}

TEST_F(ManualClockTest, EndedTimersReleaseTheirWorkAndNeverStallTheLoop) {
    // A cancelled timer lets go of what its work holds at once, not at its deadline
    // (which a manual clock may never reach).
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    ns::Timer waiting = ns::RunLoop::main().scheduleTimer(3600, 1, [held] { ++*held; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    waiting.cancel();
    EXPECT_TRUE(watch.expired());
    clock->advance(3600);
    EXPECT_FALSE(ns::RunLoop::main().runUntil(ns::uptime())) << "a cancelled timer is no work";

    // Cancelled from its own callback: released once that firing returns.
    held = std::make_shared<int>(0);
    watch = held;
    ns::Timer self;
    self = ns::RunLoop::main().scheduleTimer(0, 1, [held, &self] {
        self.cancel();
        EXPECT_EQ(*held, 0) << "the running firing keeps its work";
    });
    held.reset();
    step();
    EXPECT_TRUE(watch.expired());

    // An interval below the clock's resolution cannot move the deadline by adding it;
    // the step still ends, with one firing per clock value.
    int count = 0;
    ns::Timer tiny = ns::RunLoop::main().scheduleTimer(0, 1e-300, [&] { ++count; });
    step();
    EXPECT_EQ(count, 1);
    clock->advance(1);
    step();
    EXPECT_EQ(count, 2);
    tiny.cancel();

    // A repeating timer whose queue ends during its firing is over. Its work is
    // released only after the timer has been settled, which tells the test when.
    struct Released {
        std::promise<void> promise;
        ~Released() { promise.set_value(); }
    };
    auto released = std::make_shared<Released>();
    std::future<void> settled = released->promise.get_future();
    auto* queue = new ns::SerialQueue("com.quilo.color.test-timer-end");
    ns::Timer ending = queue->scheduleTimer(0, 1, [&queue, released] { delete queue; });
    released.reset();
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(ending.isValid());
}

TEST_F(ManualClockTest, SerialQueueTimerRunsWhenTheClockAdvances) {
    ns::SerialQueue queue("com.quilo.color.test-timer");
    std::mutex mutex;
    std::vector<double> firedAt;
    queue.asyncAfter(2.0, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        firedAt.push_back(ns::uptime());
    });
    const double start = ns::uptime();
    queue.sync([] {});
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(firedAt.empty());
    }
    clock->advance(2.0);
    // The timer is due once the clock has moved, so it joins the queue no later than
    // the first empty work queued after that; the second one runs after the timer.
    queue.sync([] {});
    queue.sync([] {});
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(firedAt.size(), 1u);
    EXPECT_DOUBLE_EQ(firedAt[0], start + 2.0);
}

TEST(NSDispatch, SerialQueueKeepsOrderRunsOnOneThreadAndKnowsItself) {
    ns::SerialQueue queue("com.quilo.color.lut-files");
    EXPECT_EQ(queue.label(), "com.quilo.color.lut-files");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> order;
    std::thread::id firstThread;
    std::atomic<bool> sameThread{true};
    std::vector<std::thread> producers;
    // One producer keeps its own order; the queue may not reorder it.
    for (int i = 0; i < 1000; ++i)
        queue.async([&, i] {
            if (i == 0) firstThread = std::this_thread::get_id();
            else if (std::this_thread::get_id() != firstThread) sameThread = false;
            order.push_back(i);
        });
    bool inside = false;
    std::string label;
    queue.sync([&] {
        inside = queue.isCurrent();
        label = ns::currentQueueLabel();
        // sync from the queue's own work runs inline instead of deadlocking.
        queue.sync([&] { order.push_back(-1); });
    });
    EXPECT_TRUE(inside);
    EXPECT_EQ(label, "com.quilo.color.lut-files");
    ASSERT_EQ(order.size(), 1001u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
    EXPECT_NE(firstThread, std::this_thread::get_id());
}

TEST(NSDispatch, DestroyingASerialQueueDrainsQueuedWorkAndCancelsTimers) {
    std::atomic<int> ran{0};
    std::atomic<bool> timerRan{false};
    {
        ns::SerialQueue queue("com.quilo.color.test-drain");
        queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
        queue.asyncAfter(3600, [&] { timerRan = true; });
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_FALSE(timerRan);

    // A queue destroyed by its own work neither deadlocks nor leaves work behind.
    auto* queue = new ns::SerialQueue("com.quilo.color.test-self");
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::atomic<bool> go{false};
    queue->async([&] {
        while (!go) std::this_thread::yield();
        delete queue;
    });
    queue->async([&] {
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        condition.notify_all();
    });
    go = true;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(condition.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
}

TEST(NSDispatch, ParallelForVisitsEveryIndexOnceAndNestsSafely) {
    std::vector<std::atomic<int>> visits(10000);
    ns::parallelFor(visits.size(), [&](std::size_t i) {
        visits[i].fetch_add(1);
        if (i % 1000 == 0) ns::parallelFor(3, [](std::size_t) {});  // nested call from a pool thread
    });
    for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
    ns::parallelFor(0, [](std::size_t) { FAIL(); });

    std::atomic<bool> ranOnPool{false};
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    ns::globalQueue().async([&] {
        ranOnPool = ns::globalQueue().isCurrent() && !ns::isMainThread();
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        condition.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    EXPECT_TRUE(ranOnPool);
}

TEST(NSDispatch, RunUntilOnTheSystemClockReturnsAtTheDeadlineAndStopEndsTheLoop) {
    // A short real wait: the loop sleeps until the deadline when nothing is due.
    const double start = ns::uptime();
    EXPECT_FALSE(ns::RunLoop::main().runUntil(start + 0.02));
    EXPECT_GE(ns::uptime(), start + 0.02);

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ns::mainQueue().async([] { ns::RunLoop::main().stop(); });
    });
    ns::RunLoop::main().runUntilStopped();
    stopper.join();

    // Off the main thread the loop refuses to run main-queue work.
    bool ranElsewhere = true;
    std::thread([&] { ranElsewhere = ns::RunLoop::main().runUntil(ns::uptime() + 0.01); }).join();
    EXPECT_FALSE(ranElsewhere);
}

}  // namespace
