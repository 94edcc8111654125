// SPDX-License-Identifier: Apache-2.0
// One companion application per user. The first process takes a lock in the user's
// runtime folder and answers on a local socket beside it; a later launch finds the
// lock taken, asks the first to show its window and ends, as a second launch of the
// application activates the running one on the platform.
//
// The folder is $XDG_RUNTIME_DIR/quilo-color, or /tmp/quilo-color-<uid> when the
// runtime folder is unset: a real folder of this user that nobody else may enter
// (created 0700; one owned by another user or reached through a link is refused).
// The socket takes connections of this user only (the kernel's peer credentials),
// reads at most one short line within a second and knows one request, "show"; the
// client talks only to a socket of its own user. The listener is a thread of its
// own, stopped and joined when the object goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/QXError.h"

namespace qx::companion {

class QXSingleInstance {
public:
    enum class Role {
        First,        // this process holds the lock
        Second,       // another process of this user holds it
        Unavailable,  // the folder or the lock cannot be used (see the error)
    };

    // `folder` empty: the user's folder described above.
    explicit QXSingleInstance(std::string folder = {});
    ~QXSingleInstance();
    QXSingleInstance(const QXSingleInstance&) = delete;
    QXSingleInstance& operator=(const QXSingleInstance&) = delete;

    // Takes the lock without waiting.
    Role claim(qx::Error* error = nullptr);
    // In the first process: answers "show" requests; `show` runs on the main queue.
    bool listen(std::function<void()> show, qx::Error* error = nullptr);
    // In a later process: asks the first to show its window, waiting at most `wait`
    // seconds for its socket to appear and for its answer; true when it answered.
    bool requestShow(double wait = 3.0, qx::Error* error = nullptr);

    const std::string& folder() const { return m_folder; }
    std::string socketPath() const;
    // The folder for this user (see above).
    static std::string defaultFolder();

    struct Listener;

private:
    std::string m_folder;
    int m_lock = -1;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace qx::companion
