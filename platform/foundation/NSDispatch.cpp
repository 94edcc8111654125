// SPDX-License-Identifier: Apache-2.0
// Clocks, timers, the work engine behind the main queue and serial queues, the global
// pool and parallelFor.
#include "foundation/NSDispatch+Private.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <iterator>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace ns {

// ------------------------------------------------------------------------- clocks

double SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// Every live work engine, so that a manual clock can wake them when it moves.
struct CoreRegistry {
    std::mutex mutex;
    std::set<detail::WorkCore*> cores;
};
CoreRegistry& coreRegistry() {
    static auto* registry = new CoreRegistry;  // outlives every static queue
    return *registry;
}
void wakeAllCores() {
    CoreRegistry& r = coreRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (detail::WorkCore* core : r.cores) core->wake();
}

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};
ClockSlot& clockSlot() {
    static auto* slot = new ClockSlot;
    return *slot;
}

}  // namespace

struct ManualClock::State {
    mutable std::mutex mutex;
    double now = 0;
};

ManualClock::ManualClock(double start) : m_state(std::make_shared<State>()) { m_state->now = start; }

double ManualClock::now() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->now;
}

void ManualClock::advance(double seconds) {
    if (!(seconds > 0)) return;
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->now += seconds;
    }
    wakeAllCores();
}

void ManualClock::set(double time) {
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (!(time > m_state->now)) return;
        m_state->now = time;
    }
    wakeAllCores();
}

namespace detail {
std::shared_ptr<Clock> currentClock() {
    ClockSlot& slot = clockSlot();
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.clock;
}
}  // namespace detail

Clock& clock() { return *detail::currentClock(); }
double uptime() { return detail::currentClock()->now(); }

ClockOverride::ClockOverride(std::shared_ptr<Clock> replacement) {
    ClockSlot& slot = clockSlot();
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        m_previous = slot.clock;
        slot.clock = replacement ? std::move(replacement) : std::make_shared<SystemClock>();
    }
    wakeAllCores();
}

ClockOverride::~ClockOverride() {
    ClockSlot& slot = clockSlot();
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        slot.clock = std::move(m_previous);
    }
    wakeAllCores();
}

// ------------------------------------------------------------------------- timers

void Timer::cancel() const {
    if (!m_state) return;
    Task released;  // what the task captured is released at once, outside the lock
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->cancelled = true;
        // A firing in progress still runs its task; it is released when it returns.
        if (!m_state->running) released = std::move(m_state->task);
    }
}

bool Timer::isValid() const {
    if (!m_state) return false;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return !m_state->cancelled && !(m_state->fired && m_state->interval <= 0);
}

// -------------------------------------------------------------------- work engine

namespace detail {

namespace {
thread_local WorkCore* tCurrentCore = nullptr;

// Longest single wait on the system clock, so that a clock replaced while a queue
// sleeps is noticed.
constexpr double kMaximumWait = 1.0;
}  // namespace

WorkCore::WorkCore(std::string label) : m_label(std::move(label)) {
    CoreRegistry& r = coreRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.cores.insert(this);
}

WorkCore::~WorkCore() {
    CoreRegistry& r = coreRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.cores.erase(this);
}

WorkCore* WorkCore::current() { return tCurrentCore; }

bool WorkCore::enqueue(Task task) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_shutdown) return false;
        m_items.push_back(Item{std::move(task), nullptr});
    }
    m_condition.notify_all();
    return true;
}

void WorkCore::pushTimer(const std::shared_ptr<Timer::State>& state) {
    m_timers.push_back(TimerEntry{state->deadline, state->sequence, state});
    std::push_heap(m_timers.begin(), m_timers.end(), later);
}

Timer WorkCore::schedule(double firstDelay, double interval, Task task) {
    auto state = std::make_shared<Timer::State>();
    const double delay = std::isfinite(firstDelay) && firstDelay > 0 ? firstDelay : 0.0;
    state->interval = std::isfinite(interval) && interval > 0 ? interval : 0.0;
    state->task = std::move(task);
    state->deadline = currentClock()->now() + delay;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_shutdown) {
            state->cancelled = true;
            return Timer(state);
        }
        state->sequence = m_nextSequence++;
        pushTimer(state);
    }
    m_condition.notify_all();
    return Timer(state);
}

void WorkCore::promoteDueTimers(double now) {
    // Due timers join the FIFO in deadline order, ties in scheduling order.
    while (!m_timers.empty() && m_timers.front().deadline <= now) {
        std::pop_heap(m_timers.begin(), m_timers.end(), later);
        TimerEntry entry = std::move(m_timers.back());
        m_timers.pop_back();
        m_items.push_back(Item{nullptr, std::move(entry.state)});
    }
}

bool WorkCore::runItem(Item& item, std::unique_lock<std::mutex>& lock) {
    // A task that throws does not leave the engine half-way: the queue stops being
    // current and a timer is rescheduled as after a normal firing; only then does the
    // exception go on to the caller of run().
    WorkCore* previous = tCurrentCore;
    if (!item.timer) {
        tCurrentCore = this;
        lock.unlock();
        std::exception_ptr failure;
        try {
            item.task();
        } catch (...) {
            failure = std::current_exception();
        }
        item.task = nullptr;  // captured state is released outside the lock
        lock.lock();
        tCurrentCore = previous;
        if (failure) std::rethrow_exception(failure);
        return true;
    }
    Timer::State& timer = *item.timer;
    {
        std::lock_guard<std::mutex> guard(timer.mutex);
        if (timer.cancelled) return false;
        timer.fired = true;
        timer.running = true;
    }
    tCurrentCore = this;
    lock.unlock();
    std::exception_ptr failure;
    try {
        timer.task();
    } catch (...) {
        failure = std::current_exception();
    }
    const double now = currentClock()->now();
    lock.lock();
    tCurrentCore = previous;
    Task released;  // destroyed after both locks are given up
    bool over = false;
    {
        std::lock_guard<std::mutex> guard(timer.mutex);
        timer.running = false;
        // A repeating timer that cannot be scheduled again (its queue is shutting
        // down) is over: it must not report itself valid.
        if (timer.interval > 0 && m_shutdown) timer.cancelled = true;
        over = timer.interval <= 0 || timer.cancelled;
        if (over) released = std::move(timer.task);
    }
    if (over) {
        lock.unlock();
        released = nullptr;
        lock.lock();
        if (failure) std::rethrow_exception(failure);
        return true;
    }
    // The next firing after now on the timer's own grid: firings missed while the
    // queue was busy are skipped, not run back to back. An interval too small to
    // move the deadline (below its rounding step) still moves it past now, so a
    // step of the loop always ends.
    const double behind = now - timer.deadline;
    const double steps = behind >= 0 ? std::floor(behind / timer.interval) + 1 : 1;
    timer.deadline += steps * timer.interval;
    if (timer.deadline <= now) timer.deadline = std::nextafter(now, std::numeric_limits<double>::infinity());
    timer.sequence = m_nextSequence++;
    pushTimer(item.timer);
    if (failure) std::rethrow_exception(failure);
    return true;
}

bool WorkCore::run(double deadline, bool untilShutdown, bool oneStep) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool ran = false;
    for (;;) {
        if (m_stopRequested && !untilShutdown) {
            m_stopRequested = false;
            return ran;
        }
        const std::shared_ptr<Clock> clk = currentClock();
        const double now = clk->now();
        if (!m_shutdown) promoteDueTimers(now);
        if (!m_items.empty()) {
            if (oneStep) {
                // Everything due at this moment, then return.
                std::deque<Item> batch;
                batch.swap(m_items);
                for (auto item = batch.begin(); item != batch.end(); ++item) {
                    try {
                        ran = runItem(*item, lock) || ran;
                    } catch (...) {
                        // The rest of the batch was due before anything queued since:
                        // it stays at the head of the queue for the next step.
                        m_items.insert(m_items.begin(), std::make_move_iterator(std::next(item)),
                                       std::make_move_iterator(batch.end()));
                        throw;
                    }
                }
                if (ran) return true;
                continue;  // only cancelled timers were due: keep waiting
            }
            Item item = std::move(m_items.front());
            m_items.pop_front();
            ran = runItem(item, lock) || ran;
            continue;
        }
        if (untilShutdown ? m_shutdown : now >= deadline) return ran;
        // Nothing due: sleep until work arrives, the next timer or the deadline.
        double wakeAt = untilShutdown ? std::numeric_limits<double>::infinity() : deadline;
        if (!m_timers.empty()) wakeAt = std::min(wakeAt, m_timers.front().deadline);
        if (clk->isManual()) {
            m_condition.wait(lock);
        } else {
            const double wait = std::clamp(wakeAt - now, 0.0, kMaximumWait);
            m_condition.wait_for(lock, std::chrono::duration<double>(wait));
        }
    }
}

void WorkCore::requestStop() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopRequested = true;
    }
    m_condition.notify_all();
}

void WorkCore::shutdown() {
    std::vector<TimerEntry> timers;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_shutdown = true;
        timers.swap(m_timers);
    }
    for (TimerEntry& entry : timers) {
        std::lock_guard<std::mutex> guard(entry.state->mutex);
        entry.state->cancelled = true;
        entry.state->task = nullptr;
    }
    m_condition.notify_all();
}

void WorkCore::wake() {
    // Taking the lock orders the wake-up after a waiter's check of the clock.
    { std::lock_guard<std::mutex> guard(m_mutex); }
    m_condition.notify_all();
}

WorkCore& mainCore() {
    static auto* core = new WorkCore("main");  // never destroyed: queued work may outlive statics
    return *core;
}

}  // namespace detail

// ---------------------------------------------------------------------- main queue

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

namespace {

class MainQueue final : public Queue {
public:
    void async(Task task) override { detail::mainCore().enqueue(std::move(task)); }
    void asyncAfter(double delay, Task task) override { detail::mainCore().schedule(delay, 0, std::move(task)); }
    Timer scheduleTimer(double firstDelay, double interval, Task task) override {
        return detail::mainCore().schedule(firstDelay, interval, std::move(task));
    }
    // Only while the main run loop runs main-queue work, as for every other queue:
    // the main thread outside the loop is not running the queue's work.
    bool isCurrent() const override { return detail::WorkCore::current() == &detail::mainCore(); }
    const std::string& label() const override { return detail::mainCore().label(); }
};

// ----------------------------------------------------------------- global pool

thread_local bool tPoolThread = false;

class ThreadPool {
public:
    ThreadPool() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) m_threads.emplace_back([this] { work(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
        }
        m_condition.notify_all();
        for (auto& t : m_threads) t.join();
    }
    void submit(Task task) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_condition.notify_one();
    }
    std::size_t size() const { return m_threads.size(); }

private:
    void work() {
        tPoolThread = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_condition.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping and drained
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Task> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

ThreadPool& pool() {
    static ThreadPool instance;
    return instance;
}

// Concurrent queue: work goes to the pool; its timers run on a small serial engine
// that hands each firing to the pool.
class GlobalQueue final : public Queue {
public:
    // The pool is made first so that it is destroyed last: timer firings hand work to it.
    GlobalQueue() : m_pool(pool()), m_timers("global-timers") {}
    void async(Task task) override { m_pool.submit(std::move(task)); }
    void asyncAfter(double delay, Task task) override { scheduleTimer(delay, 0, std::move(task)); }
    Timer scheduleTimer(double firstDelay, double interval, Task task) override {
        auto shared = std::make_shared<Task>(std::move(task));
        ThreadPool* target = &m_pool;
        return m_timers.scheduleTimer(firstDelay, interval, [shared, target] { target->submit([shared] { (*shared)(); }); });
    }
    bool isCurrent() const override { return tPoolThread; }
    const std::string& label() const override { return m_label; }

private:
    ThreadPool& m_pool;
    SerialQueue m_timers;
    std::string m_label = "global";
};

}  // namespace

Queue& mainQueue() {
    static auto* queue = new MainQueue;
    return *queue;
}

Queue& globalQueue() {
    static GlobalQueue queue;
    return queue;
}

// ---------------------------------------------------------------- serial queues

struct SerialQueue::Core {
    explicit Core(std::string label) : engine(std::move(label)) {}
    detail::WorkCore engine;
    std::mutex threadMutex;
    std::thread thread;
    bool started = false;
};

namespace {
void startThread(const std::shared_ptr<SerialQueue::Core>& core) {
    std::lock_guard<std::mutex> guard(core->threadMutex);
    if (core->started) return;
    core->started = true;
    // The thread holds the core, so that a queue destroyed by its own work can finish.
    core->thread = std::thread([core] { core->engine.run(0, true, false); });
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : m_core(std::make_shared<Core>(std::move(label))) {}

SerialQueue::~SerialQueue() {
    m_core->engine.shutdown();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_core->threadMutex);
        thread = std::move(m_core->thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void SerialQueue::async(Task task) {
    if (m_core->engine.enqueue(std::move(task))) startThread(m_core);
}

void SerialQueue::asyncAfter(double delay, Task task) { scheduleTimer(delay, 0, std::move(task)); }

Timer SerialQueue::scheduleTimer(double firstDelay, double interval, Task task) {
    Timer timer = m_core->engine.schedule(firstDelay, interval, std::move(task));
    startThread(m_core);
    return timer;
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const bool queued = m_core->engine.enqueue([&task, done] {
        task();
        std::lock_guard<std::mutex> guard(done->mutex);
        done->done = true;
        done->condition.notify_all();
    });
    if (!queued) {
        // The queue is being destroyed and takes no more work: run it here rather
        // than leave the caller waiting for ever.
        task();
        return;
    }
    startThread(m_core);
    std::unique_lock<std::mutex> lock(done->mutex);
    done->condition.wait(lock, [&] { return done->done; });
}

bool SerialQueue::isCurrent() const { return detail::WorkCore::current() == &m_core->engine; }

const std::string& SerialQueue::label() const { return m_core->engine.label(); }

std::string currentQueueLabel() {
    if (detail::WorkCore* core = detail::WorkCore::current()) return core->label();
    if (tPoolThread) return "global";
    return {};
}

// ------------------------------------------------------------------- parallelFor

void parallelFor(std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (count == 0) return;
    if (count == 1 || tPoolThread) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::size_t count = 0;
        const std::function<void(std::size_t)>* fn = nullptr;
        std::mutex mutex;
        std::condition_variable condition;
        std::size_t finished = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->fn = &fn;
    // Helpers that start after every index is taken return without touching fn.
    auto drain = [](Shared& s) {
        std::size_t mine = 0;
        for (;;) {
            const std::size_t i = s.next.fetch_add(1);
            if (i >= s.count) break;
            (*s.fn)(i);
            ++mine;
        }
        if (mine == 0) return;
        std::lock_guard<std::mutex> guard(s.mutex);
        s.finished += mine;
        if (s.finished == s.count) s.condition.notify_all();
    };
    const std::size_t helpers = std::min(count - 1, pool().size());
    for (std::size_t h = 0; h < helpers; ++h) pool().submit([shared, drain] { drain(*shared); });
    drain(*shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->condition.wait(lock, [&] { return shared->finished == shared->count; });
}

}  // namespace ns
