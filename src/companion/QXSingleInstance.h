// SPDX-License-Identifier: Apache-2.0
// One companion application per user. The first process takes a lock in the user's
// instance folder and answers on a local socket beside it; a later launch finds the
// lock taken, asks the first to show its window and ends, as a second launch of the
// application activates the running one on the platform.
//
// The folder is $XDG_RUNTIME_DIR/quilo-color, or /tmp/quilo-color-<uid> when the
// runtime folder is unset: a real folder of this user that nobody else may enter
// (created 0700). One owned by another user or reached through a link is refused,
// and the next folder is tried: "com.quilo.color/Instance" in the user's cache
// folder, which no other user can take first.
//
// The socket takes connections of this user only (the kernel's peer credentials) and
// knows one request, "show": a line of at most 16 bytes that must arrive whole within
// a second of the connection. It serves its clients side by side on a thread of its
// own, so that a slow or silent one holds up nobody; out of descriptors, it drops its
// oldest client to take the next connection (only when one waits), and with no client
// to drop it rests before trying again. The thread is stopped and joined when
// the object goes, without waiting for any client. A folder too long for a socket's
// address is reached through a descriptor of it. A first process without a
// display answers that it cannot show a window. The client talks only to a socket of
// its own user, and its whole request, connection included, keeps to its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QXError.h"

namespace qx::companion {

class QXSingleInstance {
public:
    enum class Role {
        First,        // this process holds the lock
        Second,       // another process of this user holds it
        Unavailable,  // no folder or lock can be used (see the error)
    };

    // `folder` empty: the user's folders described above.
    explicit QXSingleInstance(std::string folder = {});
    // The folders to try, in order.
    explicit QXSingleInstance(std::vector<std::string> folders);
    ~QXSingleInstance();
    QXSingleInstance(const QXSingleInstance&) = delete;
    QXSingleInstance& operator=(const QXSingleInstance&) = delete;

    // Takes the lock without waiting, in the first folder that can be used. A folder
    // passed over is listed in refusedFolders().
    Role claim(qx::Error* error = nullptr);
    // In the first process: answers "show" requests; `show` runs on the main queue,
    // never more than one waiting there however many requests come.
    // Without `show` (no display) every request is answered that nothing can be shown.
    bool listen(std::function<void()> show, qx::Error* error = nullptr);
    // In a later process: asks the first to show its window, waiting at most `wait`
    // seconds in all (for its socket to appear, to connect and for its answer); true
    // when it showed it. A first process without a display fails with ENXIO.
    bool requestShow(double wait = 3.0, qx::Error* error = nullptr);

    // The folder in use (before claim(), the first to try; after a claim that found
    // none usable, the last tried).
    const std::string& folder() const { return m_folder; }
    // Why each folder that claim() passed over was refused, in order.
    const std::vector<qx::Error>& refusedFolders() const { return m_refused; }
    std::string socketPath() const;
    // The folders for this user (see above), in order.
    static std::vector<std::string> defaultFolders();

    // What the listening thread has done so far, counted as it goes (zeros before
    // listen()): how often it tried to take a connection tells whether it rests,
    // whatever the machine's load, where the time it took would not.
    struct ListenerCounts {
        std::uint64_t waits = 0;           // polls begun: the turns of its loop
        std::uint64_t acceptAttempts = 0;  // calls to accept a connection
        std::uint64_t accepted = 0;        // connections it took
        std::uint64_t dropped = 0;         // clients it dropped to make room for one
    };
    ListenerCounts listenerCounts() const;
    // The clock of the listener's deadlines and rests, in place of the steady clock;
    // set before listen().
    using ListenerClock = std::function<std::chrono::steady_clock::time_point()>;
    void setListenerClock(ListenerClock clock) { m_listenerClock = std::move(clock); }

    struct Listener;

private:
    Role claimIn(const std::string& folder, qx::Error* error);

    std::vector<std::string> m_folders;
    std::string m_folder;
    std::vector<qx::Error> m_refused;
    int m_lock = -1;
    ListenerClock m_listenerClock;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace qx::companion
