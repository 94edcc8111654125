// SPDX-License-Identifier: Apache-2.0
// ns::Time and ns::TimeRange: rational media time with the semantics of CoreMedia's
// CMTime and CMTimeRange, which every parameter, keyframe and host time is.
//
// A time is value / timescale seconds (int64 / int32, timescale > 0 when numeric),
// plus flags and an epoch. Non-numeric times carry their meaning in the flags only
// (value and timescale are ignored): invalid (no Valid flag), +infinity, -infinity,
// indefinite. "Numeric" means valid and neither infinite nor indefinite.
//
// Ordering (compare): the epoch of two numeric times decides first (greater epochs
// are later); otherwise
//     -infinity < every numeric time < indefinite < +infinity < invalid,
// each non-numeric kind equal to itself whatever its value, timescale or epoch.
// Numeric times compare exactly across timescales (128-bit cross products).
//
// Rounding: wherever a result must be rounded (to a timescale it does not fit, or
// because a product overflows int64) the default method is round half away from
// zero. The HasBeenRounded flag marks a result whose value differs from the exact
// one: a change of timescale alone (to kMaxTimescale, or halved until the value fits
// in int64) does not set it when the result is still exact. A rounded operand passes
// the flag on to every result made from it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/NSValue.h"

namespace ns {

enum class RoundingMethod : std::uint32_t {
    RoundHalfAwayFromZero = 1,
    RoundTowardZero = 2,
    RoundAwayFromZero = 3,
    // Toward zero when the new timescale is smaller than the old one, away from zero
    // when it is larger; a negative value is never rounded to zero but to -1.
    QuickTime = 4,
    RoundTowardPositiveInfinity = 5,
    RoundTowardNegativeInfinity = 6,
    Default = RoundHalfAwayFromZero,
};

struct Time {
    // Flag bits, with CoreMedia's values (they are stored in time dictionaries).
    static constexpr std::uint32_t kValid = 1u << 0;
    static constexpr std::uint32_t kHasBeenRounded = 1u << 1;
    static constexpr std::uint32_t kPositiveInfinity = 1u << 2;
    static constexpr std::uint32_t kNegativeInfinity = 1u << 3;
    static constexpr std::uint32_t kIndefinite = 1u << 4;
    static constexpr std::uint32_t kKnownFlags =
        kValid | kHasBeenRounded | kPositiveInfinity | kNegativeInfinity | kIndefinite;
    static constexpr std::int32_t kMaxTimescale = 0x7fffffff;

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;  // default-constructed: the invalid time
    std::int64_t epoch = 0;

    // Valid zero: value 0, timescale 1.
    static constexpr Time zero() { return Time{0, 1, kValid, 0}; }
    static constexpr Time invalid() { return Time{}; }
    static constexpr Time positiveInfinity() { return Time{0, 0, kValid | kPositiveInfinity, 0}; }
    static constexpr Time negativeInfinity() { return Time{0, 0, kValid | kNegativeInfinity, 0}; }
    static constexpr Time indefinite() { return Time{0, 0, kValid | kIndefinite, 0}; }
    // Invalid when timescale <= 0.
    static Time make(std::int64_t value, std::int32_t timescale);
    static Time makeWithEpoch(std::int64_t value, std::int32_t timescale, std::int64_t epoch);
    // seconds × preferredTimescale rounded half away from zero (3.25 s at timescale 2
    // is 7/2, -3.25 s is -7/2); the rounded flag is set when the time does not give
    // back the same double. When the value does not fit in int64 the timescale is
    // halved until it does (rounded only when that loses precision: 1e15 s halved to
    // timescale 4687 is exact); still too large at timescale 1 gives the infinity of
    // that sign. NaN or preferredTimescale <= 0 gives invalid; ±inf gives the
    // infinities.
    static Time makeWithSeconds(double seconds, std::int32_t preferredTimescale);

    // A time marked valid but numeric with a timescale <= 0 (only possible when the
    // fields are set by hand) counts as invalid everywhere.
    constexpr bool isValid() const {
        return (flags & kValid) != 0 &&
               (timescale > 0 || (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) != 0);
    }
    constexpr bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity); }
    constexpr bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity); }
    constexpr bool isInfinite() const { return isPositiveInfinity() || isNegativeInfinity(); }
    constexpr bool isIndefinite() const { return isValid() && (flags & kIndefinite); }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
    }
    constexpr bool hasBeenRounded() const { return isNumeric() && (flags & kHasBeenRounded); }

    // value / timescale as a double; ±inf for the infinities, NaN when invalid or
    // indefinite.
    double seconds() const;

    // The dictionary form: {"value": int, "timescale": int, "flags": int, "epoch": int}.
    Value dictionary() const;
    // Nullopt (with the reason in *reason when asked) for a dictionary that is not
    // exactly that: a missing key, a non-integer entry (booleans and reals refused), a
    // value outside its field's range, unknown flag bits, a numeric time with a
    // timescale <= 0. A dictionary with flags 0 is the invalid time.
    static std::optional<Time> fromDictionary(const Value& dictionary, std::string* reason = nullptr);

    // "{1001/30000 = 0.033}", "{INVALID}", "{+INFINITY}", "{-INFINITY}", "{INDEFINITE}"
    // (with " rounded" and the epoch when they apply): for logs and test messages.
    std::string description() const;
};

// -1, 0 or 1 by the ordering in the header comment.
int compare(const Time& a, const Time& b);
inline bool operator==(const Time& a, const Time& b) { return compare(a, b) == 0; }
// Weak: 1/2 and 2/4 are equivalent but not identical.
inline std::weak_ordering operator<=>(const Time& a, const Time& b) { return compare(a, b) <=> 0; }
// Field-wise identity (value, timescale, flags, epoch), where == is numeric equality.
inline bool identical(const Time& a, const Time& b) {
    return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags && a.epoch == b.epoch;
}

// Sum and difference. Numeric operands of one epoch: the result's timescale is the
// operands' common timescale, or their least common multiple; when that exceeds
// kMaxTimescale the result is rounded to kMaxTimescale, and when the value overflows
// int64 the timescale is halved until it fits (in both cases the rounded flag is set
// only when the value had to be rounded; at timescale 1 an overflow gives the
// infinity of that sign). Invalid operands or
// different epochs give invalid; an indefinite operand gives indefinite; +inf + -inf
// (and +inf - +inf) gives indefinite; otherwise an infinite operand wins.
Time add(const Time& a, const Time& b);
Time subtract(const Time& a, const Time& b);
inline Time operator+(const Time& a, const Time& b) { return add(a, b); }
inline Time operator-(const Time& a, const Time& b) { return subtract(a, b); }

// time × multiplier in the time's own timescale (halved until it fits when the value
// overflows, rounded flag set only when that loses precision; infinity of the sign at
// timescale 1). An infinity times a negative
// number changes sign; an infinity times 0 is indefinite.
Time multiply(const Time& time, std::int32_t multiplier);
// Same with a real multiplier, the product rounded half away from zero; a NaN or
// infinite multiplier gives invalid.
Time multiplyByFloat64(const Time& time, double multiplier);
// time × multiplier / divisor kept exact when it fits; divisor 0 gives invalid.
Time multiplyByRatio(const Time& time, std::int32_t multiplier, std::int32_t divisor);
// The same time in another timescale, rounded by `method`; the rounded flag is set
// when rounding changed the value. Non-numeric times are returned unchanged; a
// timescale <= 0 gives invalid; a value that overflows int64 gives the infinity of
// its sign.
Time convertScale(const Time& time, std::int32_t newTimescale, RoundingMethod method = RoundingMethod::Default);

// By compare(): the first operand on ties.
Time minimum(const Time& a, const Time& b);
Time maximum(const Time& a, const Time& b);
// |time|; -infinity gives +infinity; INT64_MIN gives +infinity (no int64 holds it).
Time absoluteValue(const Time& time);

struct TimeRange {
    Time start = Time::invalid();
    Time duration = Time::invalid();

    static TimeRange make(Time start, Time duration) { return TimeRange{start, duration}; }
    static TimeRange fromTimeToTime(Time start, Time end) { return TimeRange{start, subtract(end, start)}; }
    static TimeRange zero() { return TimeRange{Time::zero(), Time::zero()}; }
    static TimeRange invalid() { return TimeRange{}; }

    // Valid start and duration, the duration of epoch 0 and not negative (a numeric
    // value >= 0, +infinity or indefinite).
    bool isValid() const;
    bool isEmpty() const { return isValid() && duration == Time::zero(); }
    // start + duration.
    Time end() const { return add(start, duration); }
    // start <= time < end.
    bool containsTime(const Time& time) const;
    bool containsTimeRange(const TimeRange& other) const;

    // {"start": time dictionary, "duration": time dictionary}.
    Value dictionary() const;
    static std::optional<TimeRange> fromDictionary(const Value& dictionary, std::string* reason = nullptr);

    std::string description() const;
};

// Field-wise equality of start and duration by compare().
inline bool operator==(const TimeRange& a, const TimeRange& b) {
    return a.start == b.start && a.duration == b.duration;
}

// The overlap of two valid ranges; an empty range at the later start when they do
// not overlap; invalid when either is invalid.
TimeRange intersection(const TimeRange& a, const TimeRange& b);
// The smallest range that covers both; invalid when either is invalid.
TimeRange unionRange(const TimeRange& a, const TimeRange& b);

}  // namespace ns
