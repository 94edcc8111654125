// SPDX-License-Identifier: Apache-2.0
// The software GPU's worker threads. A job is a count of work units (row chunks
// of a dispatch or a draw); the calling thread and the workers take chunks from
// a shared atomic counter, so uneven cores finish together instead of waiting
// for one fixed band each. Results never depend on the split: every unit is
// independent and written by exactly one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mtl {

class ThreadPool {
public:
    // The process-wide pool of the software GPU, sized to the hardware threads
    // (QX_METAL_THREADS overrides the count).
    static ThreadPool& shared();

    // `threads` counts the caller: threads - 1 workers are started.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs body(begin, end) over [0, units) in chunks of `chunk` units; returns
    // when every unit ran. Jobs from several threads run one after another; a
    // call from inside a job runs inline on its thread.
    void parallelFor(std::size_t units, std::size_t chunk, const std::function<void(std::size_t, std::size_t)>& body);

    // Threads taking part in a job, the caller included (1 = serial).
    unsigned threadCount() const { return m_threadCount.load(std::memory_order_relaxed); }
    // Changes the number of threads used by later jobs (1 .. the pool's size).
    void setThreadCount(unsigned threads);
    unsigned capacity() const { return unsigned(m_workers.size()) + 1; }

    // Rows per chunk used by dispatches and draws (tests vary it; default 16).
    std::size_t rowsPerChunk() const { return m_rowsPerChunk.load(std::memory_order_relaxed); }
    void setRowsPerChunk(std::size_t rows) { m_rowsPerChunk.store(rows ? rows : 1, std::memory_order_relaxed); }

private:
    void workerLoop(unsigned index);
    // Takes and runs chunks of the job numbered `sequence` until none is left.
    void runChunks(std::uint32_t sequence);

    // Each on a cache line of its own: the claim word is hit by every thread at
    // every chunk, the job word by every idle worker while it spins.
    struct alignas(64) Claim {
        std::atomic<std::uint64_t> value{0};
    };
    struct alignas(64) Word {
        std::atomic<std::uint32_t> value{0};
    };

    std::vector<std::thread> m_workers;
    std::mutex m_jobMutex;  // one job at a time
    // The job. A chunk is claimed by advancing the claim word, the job's
    // sequence number above the next unit; a worker that reads the fields of a
    // later job than the one it claims from finds the word moved on and claims
    // nothing. So the caller waits for the chunks, never for the workers: a
    // worker the scheduler wakes late finds the job gone and sleeps again.
    std::atomic<const std::function<void(std::size_t, std::size_t)>*> m_body{nullptr};
    std::atomic<std::size_t> m_units{0};
    std::atomic<std::size_t> m_chunk{1};
    std::atomic<unsigned> m_helpers{0};  // workers 1 .. m_helpers take part
    Claim m_claim;
    Word m_job;   // the sequence number of the last job published
    Word m_left;  // chunks of the current job not yet finished
    std::uint32_t m_sequence = 0;  // under m_jobMutex
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_threadCount{1};
    std::atomic<std::size_t> m_rowsPerChunk{16};
};

}  // namespace mtl
