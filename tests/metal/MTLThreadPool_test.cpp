// SPDX-License-Identifier: Apache-2.0
// The worker pool: every unit of every job runs exactly once, whatever the
// thread count and chunk size, for jobs back to back (workers arriving late to
// a job that has moved on), from several callers at once and nested.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "metal/MTLThreadPool.h"

using mtl::ThreadPool;

namespace {

// Runs one job over `units` and checks each unit ran once, within [begin, end)
// chunks no longer than `chunk`.
void expectEachUnitOnce(ThreadPool& pool, std::size_t units, std::size_t chunk) {
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[units]());
    std::atomic<bool> badChunk{false};
    pool.parallelFor(units, chunk, [&](std::size_t begin, std::size_t end) {
        if (begin >= end || end > units || end - begin > chunk) badChunk = true;
        for (std::size_t u = begin; u < end; ++u) runs[u].fetch_add(1, std::memory_order_relaxed);
    });
    EXPECT_FALSE(badChunk) << units << " units, chunks of " << chunk;
    for (std::size_t u = 0; u < units; ++u) ASSERT_EQ(runs[u].load(), 1) << "unit " << u << " of " << units << ", chunks of " << chunk;
}

TEST(MTLThreadPool, EveryUnitRunsOnceForJobsBackToBack) {
    ThreadPool pool(5);
    struct Case {
        std::size_t units, chunk;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {7, 3}, {100, 16}, {2160, 16}, {33, 200}, {1000, 1}};
    for (int round = 0; round < 300; ++round) {
        pool.setThreadCount(1 + unsigned(round % 5));
        for (const Case& c : cases) expectEachUnitOnce(pool, c.units, c.chunk);
    }
}

TEST(MTLThreadPool, JobsFromSeveralCallersAndNestedJobsComplete) {
    ThreadPool pool(4);
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&pool] {
            for (int i = 0; i < 100; ++i) expectEachUnitOnce(pool, 97, 4);
        });
    for (auto& c : callers) c.join();

    // A job started from inside a job runs on the calling worker alone.
    std::atomic<int> inner{0};
    pool.parallelFor(8, 1, [&](std::size_t, std::size_t) {
        pool.parallelFor(10, 2, [&](std::size_t begin, std::size_t end) { inner += int(end - begin); });
    });
    EXPECT_EQ(inner.load(), 80);
}

}  // namespace
