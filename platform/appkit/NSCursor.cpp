// SPDX-License-Identifier: Apache-2.0
// The shared system cursors and the record of the one last set.
#include "appkit/NSCursor.h"

#include <atomic>

namespace ns {

namespace {
std::atomic<const Cursor*> g_current{nullptr};
}  // namespace

#define QX_SYSTEM_CURSOR(fn)            \
    const Cursor* Cursor::fn() {        \
        static const Cursor cursor(#fn); \
        return &cursor;                 \
    }
QX_SYSTEM_CURSOR(arrow)
QX_SYSTEM_CURSOR(pointingHand)
QX_SYSTEM_CURSOR(openHand)
QX_SYSTEM_CURSOR(closedHand)
QX_SYSTEM_CURSOR(crosshair)
QX_SYSTEM_CURSOR(IBeam)
QX_SYSTEM_CURSOR(resizeLeftRight)
QX_SYSTEM_CURSOR(resizeUpDown)
#undef QX_SYSTEM_CURSOR

const Cursor* Cursor::current() {
    const Cursor* c = g_current.load(std::memory_order_acquire);
    return c ? c : arrow();
}

void Cursor::set() const { g_current.store(this, std::memory_order_release); }

}  // namespace ns
