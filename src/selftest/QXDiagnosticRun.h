// SPDX-License-Identifier: Apache-2.0
// The self-test's check recorder and the context every check group runs in.
//
// Every check ends in one call to the run's recorder: `record` stores a verdict and
// lets the suite go on; `need` stores it and, when the check failed, stops the rest
// of the suite by throwing DiagnosticException "QXDiagnosticStop" (the exception
// stays inside the self-test: the driver catches it and writes the report).
//
// A check group is one function `void QXDiagnostics<Topic>(Context&)` in its own
// source file (QXDiagnostics+<Topic>.cpp), listed by one line in
// QXDiagnosticGroups.def; groups run once each, in the order of that list.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace qx::diagnostics {

// Raised by a failing `need`, or by a check that cannot go on; ends the suite.
class DiagnosticException : public std::exception {
public:
    DiagnosticException(std::string name, std::string reason)
        : m_name(std::move(name)), m_reason(std::move(reason)) {}
    const std::string& name() const { return m_name; }
    const std::string& reason() const { return m_reason; }
    const char* what() const noexcept override { return m_reason.c_str(); }

private:
    std::string m_name;
    std::string m_reason;
};

inline constexpr const char* kDiagnosticStop = "QXDiagnosticStop";
// The detail text of an error that carries no description.
inline constexpr const char* kNoErrorDescription = "未提供错误信息";
// An error's description for a check's detail, kNoErrorDescription when it has none.
std::string errorText(const qx::Error& error);

// What a check compared, as its details: each comparison returns its verdict and
// keeps its operands under its label, so that a failing check shows the values it
// saw next to the values it wanted. A check passes when every comparison held.
// Operands go into the report as they are, so they must be values the report can
// carry (no data, no dates).
class Comparisons {
public:
    // actual == expected.
    bool equal(const std::string& label, const ns::Value& actual, const ns::Value& expected);
    // |actual - expected| <= tolerance (false for a non-finite operand).
    bool near(const std::string& label, double actual, double expected, double tolerance);
    // actual >= minimum, actual <= maximum (false for NaN).
    bool atLeast(const std::string& label, double actual, double minimum);
    bool atMost(const std::string& label, double actual, double maximum);
    // A condition with no operands worth showing, kept as its verdict.
    bool holds(const std::string& label, bool condition);
    // The same for anything that tests as a condition (a pointer, an optional).
    template <class T>
    bool holds(const std::string& label, const T& condition) {
        return holds(label, static_cast<bool>(condition));
    }
    // A comparison of the caller's own: its verdict and the operands it looked at.
    bool compare(const std::string& label, bool held, ns::Dictionary operands);
    // left == right and left != right for any operands the caller could compare,
    // each operand evaluated once by the caller; the operands are kept as far as the
    // report can carry them (numbers, text, booleans, report values), else as null.
    template <class L, class R>
    bool same(const std::string& label, const L& left, const R& right) {
        return compare(label, equalValues(left, right), {{"left", reportValue(left)}, {"right", reportValue(right)}});
    }
    template <class L, class R>
    bool differ(const std::string& label, const L& left, const R& right) {
        return compare(label, !equalValues(left, right), {{"left", reportValue(left)}, {"right", reportValue(right)}});
    }
    // left op right for op one of "<", "<=", ">", ">=".
    template <class L, class R>
    bool ordered(const std::string& label, const L& left, std::string_view op, const R& right) {
        const bool orEqual = op.size() == 2;
        const bool held = op[0] == '<' ? orderedValues(left, right, orEqual) : orderedValues(right, left, orEqual);
        return compare(label, held, {{"left", reportValue(left)}, {"right", reportValue(right)}});
    }
    // Whole numbers compare by value whatever their signedness (a count against a
    // literal), as they did where the caller wrote them.
    template <class L, class R>
    static bool equalValues(const L& left, const R& right) {
        if constexpr (std::is_integral_v<L> && std::is_integral_v<R> && !std::is_same_v<L, bool> &&
                      !std::is_same_v<R, bool>) {
            return std::cmp_equal(left, right);
        } else {
            return left == right;
        }
    }

    // left < right, or left <= right with orEqual, as the caller's operator would
    // answer it (false for NaN); whole numbers by value whatever their signedness.
    template <class L, class R>
    static bool orderedValues(const L& left, const R& right, bool orEqual) {
        if constexpr (std::is_integral_v<L> && std::is_integral_v<R> && !std::is_same_v<L, bool> &&
                      !std::is_same_v<R, bool>) {
            return orEqual ? std::cmp_less_equal(left, right) : std::cmp_less(left, right);
        } else {
            return orEqual ? left <= right : left < right;
        }
    }

    // An operand as the report can carry it: null for what it cannot (data, dates,
    // structures, pointers); a non-finite number as its name.
    template <class T>
    static ns::Value reportValue(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            return ns::Value(value);
        } else if constexpr (std::is_enum_v<T>) {
            return ns::Value(static_cast<long long>(value));
        } else if constexpr (std::is_integral_v<T>) {
            return ns::Value(static_cast<long long>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return finiteOrName(static_cast<double>(value));
        } else if constexpr (std::is_same_v<T, ns::Value>) {
            return carried(value);
        } else if constexpr (std::is_null_pointer_v<T>) {
            return ns::Value();
        } else if constexpr (std::is_pointer_v<T>) {
            // Text by pointer when there is some; any other pointer says nothing.
            if constexpr (std::is_convertible_v<T, const char*>) {
                return value ? ns::Value(std::string(value)) : ns::Value();
            } else {
                return ns::Value();
            }
        } else if constexpr (std::is_convertible_v<const T&, std::string>) {
            return ns::Value(std::string(value));
        } else {
            return ns::Value();
        }
    }

    bool pass() const { return m_pass; }
    const ns::Dictionary& details() const { return m_details; }

private:
    static ns::Value finiteOrName(double value);
    // The value when the report can carry it whole, else null.
    static ns::Value carried(const ns::Value& value);

    ns::Dictionary m_details;
    bool m_pass = true;
};

// Comparisons made by a check's helpers that have no check at hand (a tolerance
// test, an undo count): noted on the running thread, in the order they were made,
// and attached to the next check recorded on that thread as its "compared" detail
// (a list of {"what", "held", operands...}). Operands must be report values.
void noteComparison(const char* what, bool held, ns::Dictionary operands);

class Run {
public:
    // Progress lines ("PASS name" / "FAIL name") go to `progress` while the
    // environment variable QUILO_DIAGNOSTICS_PROGRESS is defined (any value).
    explicit Run(std::FILE* progress = stderr) : m_progress(progress) {}

    // Appends one result: the details, then "name" and "pass" over them. A failure
    // clears the run's overall verdict for good.
    void record(const std::string& name, bool pass, ns::Dictionary details = {});
    // As record; a failure then throws DiagnosticException("QXDiagnosticStop", name).
    void need(const std::string& name, bool pass, ns::Dictionary details = {});

    const std::vector<ns::Dictionary>& results() const { return m_results; }
    bool pass() const { return m_pass; }
    // Used by the driver when the report itself cannot be written.
    void fail() { m_pass = false; }

private:
    std::FILE* m_progress;
    std::vector<ns::Dictionary> m_results;
    bool m_pass = true;
};

class Context {
public:
    Context(Run& run, std::string runtimePath) : m_run(run), m_runtimePath(std::move(runtimePath)) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Run& run() { return m_run; }
    void record(const std::string& name, bool pass, ns::Dictionary details = {}) {
        m_run.record(name, pass, std::move(details));
    }
    void need(const std::string& name, bool pass, ns::Dictionary details = {}) {
        m_run.need(name, pass, std::move(details));
    }
    // A check whose verdict is its comparisons; `extra` details are added to theirs.
    void record(const std::string& name, const Comparisons& compared, ns::Dictionary extra = {}) {
        extra.insert(compared.details().begin(), compared.details().end());
        m_run.record(name, compared.pass(), std::move(extra));
    }

    // The run's own folder; every file a check writes goes below it.
    const std::string& runtimePath() const { return m_runtimePath; }
    void setRuntimePath(std::string path) { m_runtimePath = std::move(path); }
    // The name of the GPU device the suite made, for the report's "gpu".
    void setGPUName(std::string name) { m_gpuName = std::move(name); }
    const std::optional<std::string>& gpuName() const { return m_gpuName; }

    // The value of an environment variable that enables optional checks; nullopt when
    // it is absent or empty (the checks it enables are then skipped, not recorded).
    static std::optional<std::string> option(const char* name);

    // Runs the main run loop in steps of `step` seconds until `condition` holds or
    // `limit` seconds have passed; returns the condition read once more at the end.
    // A wait that runs out is a failed check for the caller, never an error here.
    // Under an ns::ManualClock each step moves the clock on by `step` (up to the
    // limit), so unit tests can use the same waits without sleeping; under another
    // clock that only moves when told, the wait runs what is due once and ends.
    static bool waitUntil(const std::function<bool()>& condition, double limit, double step);
    // Runs the main run loop for `duration` seconds in steps of `step`; under a manual
    // clock as waitUntil does.
    static void pause(double duration, double step);

    // One object of type T per run, made on first use, shared by every group that
    // asks (a device, tiles, a fake host that later groups reuse).
    template <class T>
    T& fixture() {
        auto& slot = m_fixtures[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    Run& m_run;
    std::string m_runtimePath;
    std::optional<std::string> m_gpuName;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_fixtures;
};

// A check group: a named function that records its checks through the context.
struct Group {
    const char* name;
    std::function<void(Context& context)> run;
};

// The groups of QXDiagnosticGroups.def, in run order.
const std::vector<Group>& defaultGroups();

}  // namespace qx::diagnostics
