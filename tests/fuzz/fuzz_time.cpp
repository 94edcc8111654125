// SPDX-License-Identifier: Apache-2.0
// Times as stored documents carry them (keyframes, render times): two time
// dictionaries made from the bytes' fields, then every arithmetic the effect applies
// to such times. Nothing may overflow; a time read back from its dictionary is the
// same time; the ordering is antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/NSTime.h"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T>
    T take() {
        T value{};
        const std::size_t n = size < sizeof value ? size : sizeof value;
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

std::optional<ns::Time> readTime(Reader& in) {
    const auto value = in.take<std::int64_t>();
    const auto timescale = in.take<std::int32_t>();
    const auto flags = in.take<std::uint32_t>();
    const auto epoch = in.take<std::int64_t>();
    const ns::Value dictionary(ns::Dictionary{{"value", ns::Value(value)},
                                              {"timescale", ns::Value(std::int64_t{timescale})},
                                              {"flags", ns::Value(std::int64_t{flags & 0x1f})},
                                              {"epoch", ns::Value(epoch)}});
    const auto time = ns::Time::fromDictionary(dictionary);
    if (!time) return std::nullopt;
    const auto back = ns::Time::fromDictionary(time->dictionary());
    if (!back || !ns::identical(*back, *time)) std::abort();
    return time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const auto a = readTime(in);
    const auto b = readTime(in);
    const auto multiplier = in.take<std::int32_t>();
    const auto divisor = in.take<std::int32_t>();
    const auto real = in.take<double>();
    const auto timescale = in.take<std::int32_t>();
    const auto method = static_cast<ns::RoundingMethod>(1 + in.take<std::uint8_t>() % 6);
    if (!a || !b) return 0;

    if (ns::compare(*a, *b) != -ns::compare(*b, *a)) std::abort();
    (void)ns::add(*a, *b);
    (void)ns::subtract(*a, *b);
    (void)ns::minimum(*a, *b);
    (void)ns::maximum(*a, *b);
    (void)ns::multiply(*a, multiplier);
    (void)ns::multiplyByFloat64(*a, real);
    (void)ns::multiplyByRatio(*a, multiplier, divisor);
    (void)ns::convertScale(*a, timescale, method);
    (void)ns::absoluteValue(*a);
    (void)ns::Time::makeWithSeconds(a->seconds(), timescale);
    (void)ns::Time::makeWithSeconds(real, timescale);
    (void)a->description();
    const ns::TimeRange range = ns::TimeRange::make(*a, *b);
    (void)range.containsTime(*b);
    if (const auto back = ns::TimeRange::fromDictionary(range.dictionary())) {
        if (!ns::identical(back->start, range.start) || !ns::identical(back->duration, range.duration)) std::abort();
    }
    return 0;
}
