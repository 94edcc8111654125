// SPDX-License-Identifier: Apache-2.0
// Reading the tool document of parameter 9002, as the renderer does for every frame,
// at sizes from the empty document to the limit of 65,536 keyframes (four masks of
// 16,384 keys). Three cases per size:
//   ReadUnchanged  the host hands back the archive it was given (identity);
//   ReadEqualCopy  the host hands out a new copy of an unchanged archive each time
//                  (found by content: one walk, no validation);
//   DecodeAnew     the cache is emptied first: decoding, validation, encoding and
//                  reading back, the cost of every read before the cache.
// The counter "keys" gives the size; compare times within one run.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "effect/QXParameters.h"
#include "effect/QXToolState+Private.h"
#include "effect/QXToolState.h"
#include "foundation/NSKeyedCoder.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace {

// A schema-3 document whose shared masks hold `keys` keyframes in all.
ns::Value documentWithKeys(std::int64_t keys) {
    const QXMaskParameters p = *QXMaskParametersFromData(QXNewMask(QXMaskKindEllipse)["parameters"]);
    ns::Array shared;
    for (std::int64_t left = keys; left > 0 || shared.empty();) {
        const std::int64_t n = std::min<std::int64_t>(left, QXMaxKeysPerMask);
        ns::Array list;
        for (std::int64_t i = 0; i < n; ++i) list.push_back(QXMaskKey(ns::Time::make(i, 600), p, false, 1));
        ns::Dictionary mask = QXNewMask(QXMaskKindEllipse).mutableDictionary();
        mask["keys"] = ns::Value(std::move(list));
        shared.emplace_back(std::move(mask));
        left -= n;
    }
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    d["schema"] = ns::Value(3);
    d["sharedMasks"] = ns::Value(std::move(shared));
    return ns::Value(std::move(d));
}

struct Host {
    fx::testing::QXDiagnosticManager manager;
    ns::Value document;
    explicit Host(std::int64_t keys) : document(documentWithKeys(keys)) {
        QXCreateParameters(&manager, nullptr);
        QXWriteTools(&manager, document, ns::Time::zero());
    }
    // The stored archive as a host that keeps bytes would hand it out.
    ns::Value copyOfArchive() const {
        const std::optional<ns::Bytes> bytes = ns::writePropertyList(
            manager.custom.at(QXToolsParameterID), ns::PropertyListFormat::Binary, nullptr);
        return *ns::readPropertyList(*bytes, nullptr);
    }
};

void ReadUnchanged(benchmark::State& state) {
    Host host(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(QXReadTools(&host.manager, ns::Time::zero()));
    state.counters["keys"] = double(state.range(0));
}

// Two copies handed out in turn: every read meets an object the cache has not seen
// and finds the document by content.
void ReadEqualCopy(benchmark::State& state) {
    Host host(state.range(0));
    const ns::Value copies[2] = {host.copyOfArchive(), host.copyOfArchive()};
    std::size_t turn = 0;
    for (auto _ : state) {
        host.manager.custom[QXToolsParameterID] = copies[turn++ % 2];
        benchmark::DoNotOptimize(QXReadTools(&host.manager, ns::Time::zero()));
    }
    state.counters["keys"] = double(state.range(0));
}

void DecodeAnew(benchmark::State& state) {
    Host host(state.range(0));
    for (auto _ : state) {
        qx::tools::clearDocumentCache();
        benchmark::DoNotOptimize(QXReadTools(&host.manager, ns::Time::zero()));
    }
    state.counters["keys"] = double(state.range(0));
}

}  // namespace

BENCHMARK(ReadUnchanged)->Arg(0)->Arg(1024)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadEqualCopy)->Arg(0)->Arg(1024)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeAnew)->Arg(0)->Arg(1024)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
