// SPDX-License-Identifier: Apache-2.0
// ns::RunLoop: the main run loop, which drains the main queue and fires its timers on
// the main thread.
//
// The service runs it with runUntilStopped() until a signal asks it to stop; the
// self-test and unit tests step it with runUntil(deadline), deadlines being times of
// ns::clock() (NSDispatch.h). Work queued to the main queue runs only here, never
// inline in the caller of async().
//
// Work that throws: the exception leaves runUntil() / runOnce() / runUntilStopped()
// for their caller (as an exception raised by a timer leaves NSRunLoop's
// runMode:beforeDate:), but only after the loop has put itself back in order: the
// work that was due with it and has not run stays queued, ahead of anything newer,
// for the next step; the main queue is no longer current; a repeating timer whose
// callback threw is scheduled again as after a normal firing. The caller decides
// what the failure means (the self-test records it and stops; a test sees it).
#pragma once

#include "foundation/NSDispatch.h"

namespace ns {

class RunLoop {
public:
    static RunLoop& main();

    // Runs main-queue work and due timers until the clock reaches `deadline`, then
    // returns; while nothing is due it sleeps until work arrives, a timer falls due or
    // the deadline passes. A deadline that has already passed runs what is due now
    // (including work queued by that work) and returns. Under a manual clock time
    // moves only when the test advances it, so tests step with
    // `runUntil(ns::uptime())` after advancing. Returns early after stop().
    // Returns whether any work ran. Called off the main thread it does nothing.
    bool runUntil(double deadline);
    // One step as NSRunLoop's runMode:beforeDate: — waits until something is due or
    // the deadline passes, runs what is due at that moment, and returns whether
    // anything ran.
    bool runOnce(double deadline);
    // Runs until stop() (from any thread, also from a signal-handling thread).
    void runUntilStopped();
    // Ends runUntilStopped() / the current runUntil() at the next step. A stop that
    // arrives while the loop is not running is kept and ends the next run at once, so
    // a stop racing with the start of a run is never lost. Safe from any thread; not
    // async-signal-safe (a signal handler wakes a thread that calls it).
    void stop();

    // Main-queue timers (the same as ns::mainQueue().scheduleTimer).
    Timer scheduleTimer(double firstDelay, double interval, Task task);

private:
    RunLoop() = default;
};

}  // namespace ns
