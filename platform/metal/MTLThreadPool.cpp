// SPDX-License-Identifier: Apache-2.0
// Worker threads of the software GPU (see MTLThreadPool.h).
#include "metal/MTLThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace mtl {

namespace {
thread_local bool t_insideJob = false;

// The claim word: the job's sequence number in the high half, its next unit in
// the low half (jobs of 2^32 units or more run on the caller alone).
constexpr unsigned kUnitBits = 32;
constexpr std::uint64_t kUnitMask = (std::uint64_t(1) << kUnitBits) - 1;

// Spins while `unchanged` holds, for at most about 30 microseconds; false when
// the time ran out (the caller then sleeps).
template <class Unchanged> bool spinWhile(const Unchanged& unchanged) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    for (unsigned i = 1;; ++i) {
        if (!unchanged()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

unsigned defaultThreads() {
    if (const char* text = std::getenv("QX_METAL_THREADS")) {
        const long n = std::strtol(text, nullptr, 10);
        if (n >= 1 && n <= 256) return unsigned(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}
}  // namespace

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = new ThreadPool(defaultThreads());  // lives as long as the process
    return *pool;
}

ThreadPool::ThreadPool(unsigned threads) {
    threads = std::max(1u, threads);
    m_threadCount.store(threads);
    for (unsigned i = 1; i < threads; ++i) m_workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    m_stop.store(true);
    m_job.value.fetch_add(1);
    m_job.value.notify_all();
    for (auto& t : m_workers) t.join();
}

void ThreadPool::setThreadCount(unsigned threads) {
    m_threadCount.store(std::clamp(threads, 1u, capacity()), std::memory_order_relaxed);
}

void ThreadPool::runChunks(std::uint32_t sequence) {
    const bool wasInside = t_insideJob;
    t_insideJob = true;
    const std::uint64_t tag = std::uint64_t(sequence) << kUnitBits;
    std::uint64_t claim = m_claim.value.load();
    for (;;) {
        if ((claim & ~kUnitMask) != tag) break;  // a later job: this one is done
        // Read between loading the claim word and advancing it: when the
        // advance succeeds the job has a chunk left unfinished, so its fields
        // are still the ones read (sequentially consistent order throughout).
        const std::size_t units = m_units.load(), chunk = m_chunk.load();
        const auto* body = m_body.load();
        const std::size_t begin = std::size_t(claim & kUnitMask);
        if (begin >= units) break;
        const std::size_t end = std::min(units, begin + chunk);
        if (!m_claim.value.compare_exchange_weak(claim, tag | end)) continue;
        (*body)(begin, end);
        if (m_left.value.fetch_sub(1) == 1) m_left.value.notify_one();
        claim = m_claim.value.load();
    }
    t_insideJob = wasInside;
}

void ThreadPool::workerLoop(unsigned index) {
    std::uint32_t seen = 0;
    for (;;) {
        const std::uint32_t sequence = m_job.value.load();
        if (sequence == seen) {
            // Jobs of one command buffer follow each other within microseconds:
            // a short spin catches the next one without a sleep and a wake-up.
            if (!spinWhile([&] { return m_job.value.load(std::memory_order_relaxed) == seen; })) m_job.value.wait(seen);
            continue;
        }
        seen = sequence;
        if (m_stop.load()) return;
        if (index <= m_helpers.load()) runChunks(sequence);
    }
}

void ThreadPool::parallelFor(std::size_t units, std::size_t chunk,
                             const std::function<void(std::size_t, std::size_t)>& body) {
    if (units == 0) return;
    chunk = std::max<std::size_t>(1, chunk);
    const unsigned threads = threadCount();
    const std::size_t chunks = (units + chunk - 1) / chunk;
    if (t_insideJob || threads <= 1 || chunks <= 1 || m_workers.empty() || units > kUnitMask) {
        const bool wasInside = t_insideJob;
        t_insideJob = true;
        for (std::size_t b = 0; b < units; b += chunk) body(b, std::min(units, b + chunk));
        t_insideJob = wasInside;
        return;
    }
    std::lock_guard<std::mutex> job(m_jobMutex);
    const std::uint32_t sequence = ++m_sequence;
    // The claim word moves to the new job first, so that a late worker of the
    // last job fails to claim from it whatever fields it reads afterwards.
    m_claim.value.store(std::uint64_t(sequence) << kUnitBits);
    m_body.store(&body);
    m_units.store(units);
    m_chunk.store(chunk);
    m_left.value.store(std::uint32_t(chunks));
    m_helpers.store(unsigned(std::min<std::size_t>({std::size_t(threads - 1), m_workers.size(), chunks - 1})));
    m_job.value.store(sequence);
    m_job.value.notify_all();
    runChunks(sequence);
    for (std::uint32_t left = m_left.value.load(); left != 0; left = m_left.value.load()) {
        if (!spinWhile([&] { return m_left.value.load(std::memory_order_relaxed) == left; })) m_left.value.wait(left);
    }
}

}  // namespace mtl
