// SPDX-License-Identifier: Apache-2.0
// Evidence files the telemetry reads back: a crash report (a JSON header line, then a
// JSON body) is digested, and the same text as the hang sampler's output. Neither may
// fault, and a digest is nil or a dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/NSJSON.h"
#include "telemetry/QXBetaEvidence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)QXBetaSampleFrames(ns::Value(std::string(text)));
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    const auto header = ns::jsonToValue(text.substr(0, newline), nullptr);
    const auto body = ns::jsonToValue(text.substr(newline + 1), nullptr);
    if (!header || !body) return 0;
    const ns::Value evidence = QXBetaCrashEvidence(*header, *body);
    if (!evidence.isNil() && !evidence.isDictionary()) std::abort();
    return 0;
}
