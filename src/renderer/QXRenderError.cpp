// SPDX-License-Identifier: Apache-2.0
#include "renderer/QXRenderError.h"

#include <string>

#include "metal/MTLCommandBuffer.h"

bool QXRenderFail(qx::Error* error, std::string_view message) {
    return qx::fail(error, QXRendererErrorDomain, 1, message.empty() ? QXRendererDefaultFailure : std::string(message));
}

bool QXFinishCommands(mtl::CommandBuffer& commands, qx::Error* error) {
    commands.commit();
    // The status and error are read only after this wait, which blocks the calling thread until
    // the GPU is done.
    commands.waitUntilCompleted();
    if (commands.status() == mtl::CommandBufferStatus::Completed) return true;
    const qx::Error* failure = commands.error();
    // Without an error object the empty text selects the default message.
    return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
}
