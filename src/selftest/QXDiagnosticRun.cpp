// SPDX-License-Identifier: Apache-2.0
// The check recorder and the run-loop waits.
#include "selftest/QXDiagnosticRun.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"

namespace qx::diagnostics {

std::string errorText(const qx::Error& error) {
    return error.localizedDescription.empty() ? std::string(kNoErrorDescription) : error.localizedDescription;
}

bool Comparisons::compare(const std::string& label, bool held, ns::Dictionary operands) {
    operands["held"] = ns::Value(held);
    m_details[label] = ns::Value(std::move(operands));
    m_pass = m_pass && held;
    return held;
}

bool Comparisons::equal(const std::string& label, const ns::Value& actual, const ns::Value& expected) {
    return compare(label, actual == expected, {{"actual", actual}, {"expected", expected}});
}

bool Comparisons::near(const std::string& label, double actual, double expected, double tolerance) {
    const bool held = std::isfinite(actual) && std::isfinite(expected) && std::fabs(actual - expected) <= tolerance;
    return compare(label, held,
                {{"actual", ns::Value(actual)}, {"expected", ns::Value(expected)}, {"tolerance", ns::Value(tolerance)}});
}

bool Comparisons::atLeast(const std::string& label, double actual, double minimum) {
    return compare(label, actual >= minimum, {{"actual", ns::Value(actual)}, {"minimum", ns::Value(minimum)}});
}

bool Comparisons::atMost(const std::string& label, double actual, double maximum) {
    return compare(label, actual <= maximum, {{"actual", ns::Value(actual)}, {"maximum", ns::Value(maximum)}});
}

ns::Value Comparisons::finiteOrName(double value) {
    if (std::isnan(value)) return ns::Value("NaN");
    if (std::isinf(value)) return ns::Value(value > 0 ? "Infinity" : "-Infinity");
    return ns::Value(value);
}

ns::Value Comparisons::carried(const ns::Value& value) {
    switch (value.kind()) {
        case ns::Kind::Data:
        case ns::Kind::Date:
            return {};
        case ns::Kind::Real:
            return finiteOrName(value.doubleValue());
        case ns::Kind::Array:
            for (const ns::Value& element : value.array())
                if (carried(element) != element) return {};
            return value;
        case ns::Kind::Dictionary:
            for (const auto& [key, element] : value.dictionary())
                if (carried(element) != element) return {};
            return value;
        default:
            return value;
    }
}

bool Comparisons::holds(const std::string& label, bool condition) {
    m_details[label] = ns::Value(condition);
    m_pass = m_pass && condition;
    return condition;
}

namespace {

// The comparisons noted since the last check recorded on this thread.
ns::Array& notedComparisons() {
    thread_local ns::Array noted;
    return noted;
}

}  // namespace

void noteComparison(const char* what, bool held, ns::Dictionary operands) {
    operands["what"] = ns::Value(what);
    operands["held"] = ns::Value(held);
    notedComparisons().push_back(ns::Value(std::move(operands)));
}

void Run::record(const std::string& name, bool pass, ns::Dictionary details) {
    ns::Array& noted = notedComparisons();
    if (!noted.empty() && !details.contains("compared")) details["compared"] = ns::Value(std::move(noted));
    noted.clear();
    // Looked up on every call: whoever watches a long run may rely on the variable
    // being honoured from the check it was set for.
    if (m_progress && std::getenv("QUILO_DIAGNOSTICS_PROGRESS") != nullptr) {
        std::fprintf(m_progress, "%s %s\n", pass ? "PASS" : "FAIL", name.c_str());
    }
    details["name"] = ns::Value(name);
    details["pass"] = ns::Value(pass);
    m_results.push_back(std::move(details));
    if (!pass) m_pass = false;
}

void Run::need(const std::string& name, bool pass, ns::Dictionary details) {
    record(name, pass, std::move(details));
    if (!pass) throw DiagnosticException(kDiagnosticStop, name);
}

std::optional<std::string> Context::option(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

namespace {

// One step of a wait. On the system clock: run the main run loop until something has
// run or `step` seconds have passed. On a manual clock nothing would ever fall due by
// waiting, so the step moves the clock on by `step` itself (never past `deadline`)
// and runs what is due then, which lets unit tests reuse the self-test's waits
// without sleeping; time moves in every step, so work that queues itself again
// cannot hold the wait for ever. A manual clock that cannot be moved from here ends
// the wait after running what is due.
bool stepMainRunLoop(double deadline, double step) {
    ns::Clock& clock = ns::clock();
    if (!clock.isManual()) {
        ns::RunLoop::main().runOnce(ns::uptime() + step);
        return true;
    }
    auto* manual = dynamic_cast<ns::ManualClock*>(&clock);
    if (!manual) {
        ns::RunLoop::main().runOnce(ns::uptime());
        return false;
    }
    const double now = manual->now();
    manual->advance(step > 0 ? std::min(step, deadline - now) : deadline - now);
    const bool moved = manual->now() > now;  // a step too small to move the clock ends the wait
    ns::RunLoop::main().runOnce(ns::uptime());
    return moved;
}

}  // namespace

bool Context::waitUntil(const std::function<bool()>& condition, double limit, double step) {
    const double deadline = ns::uptime() + limit;
    while (!condition() && ns::uptime() < deadline && stepMainRunLoop(deadline, step)) {
    }
    return condition();
}

void Context::pause(double duration, double step) {
    const double deadline = ns::uptime() + duration;
    while (ns::uptime() < deadline && stepMainRunLoop(deadline, step)) {
    }
}

}  // namespace qx::diagnostics
