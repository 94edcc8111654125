// SPDX-License-Identifier: Apache-2.0
// QXWorkspaceDiagnosticRenderer: the renderer of the workspace's self-test fixtures and
// tests. Everything is the real renderer's except LUT preparation, which it holds
// until the driver releases it: prepareLUTPath prepares nothing and keeps the
// completion (dropping one still held, uncalled), and completePreparation calls the
// kept completion once with no error. This lets a driver move the playhead or change
// the colour state between a LUT choice and its result. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "foundation/NSProgress.h"
#include "renderer/QXRenderer.h"

class QXWorkspaceDiagnosticRenderer : public QXRenderer {
public:
    std::shared_ptr<ns::Progress> prepareLUTPath(const std::string&, PrepareCompletion completion) override {
        m_preparedTask = std::make_shared<ns::Progress>(1);
        m_preparedReply = std::move(completion);
        return m_preparedTask;
    }
    // Calls the held completion, if any, with no error; the renderer no longer holds it.
    void completePreparation() {
        PrepareCompletion reply = std::exchange(m_preparedReply, nullptr);
        if (reply) reply(nullptr);
    }
    bool holdsPreparation() const { return static_cast<bool>(m_preparedReply); }
    ns::Progress* preparedTask() const { return m_preparedTask.get(); }

private:
    std::shared_ptr<ns::Progress> m_preparedTask;
    PrepareCompletion m_preparedReply;
};
