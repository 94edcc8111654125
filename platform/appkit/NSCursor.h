// SPDX-License-Identifier: Apache-2.0
// ns::Cursor: the system cursors as identity objects. There is no pointer to change
// on a headless machine; what matters to callers is which cursor was asked for, and
// that is told by comparing the shared instances (Cursor::pointingHand() == c).
#pragma once

#include <string_view>

namespace ns {

class Cursor {
public:
    static const Cursor* arrow();
    static const Cursor* pointingHand();
    static const Cursor* openHand();
    static const Cursor* closedHand();
    static const Cursor* crosshair();
    static const Cursor* IBeam();
    static const Cursor* resizeLeftRight();
    static const Cursor* resizeUpDown();

    // The platform's class-method name without "Cursor" ("arrow", "pointingHand").
    std::string_view name() const { return m_name; }

    // The cursor most recently set, for tests of code that sets one (arrow at start).
    static const Cursor* current();
    void set() const;

    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

private:
    explicit constexpr Cursor(std::string_view name) : m_name(name) {}
    std::string_view m_name;
};

}  // namespace ns
