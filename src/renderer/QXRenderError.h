// SPDX-License-Identifier: Apache-2.0
// The renderer's errors: domain "com.quilo.color", code 1, a message for the user
// ("Metal 调色失败" when the failing step gives none). Its own unit, so that stages
// outside the renderer object (the local-contrast planes) fail the same way
// without knowing the renderer.
#pragma once

#include <exception>
#include <string_view>

#include "foundation/QXError.h"

namespace mtl {
class CommandBuffer;
}  // namespace mtl

inline constexpr const char* QXRendererErrorDomain = "com.quilo.color";
inline constexpr const char* QXRendererDefaultFailure = "Metal 调色失败";

// Stores a renderer error (domain "com.quilo.color", code 1) with `message`, or
// "Metal 调色失败" when it is empty. Returns false for `return QXRenderFail(...)`.
bool QXRenderFail(qx::Error* error, std::string_view message);
// Empties *error, where the caller asked for one: a step that succeeds leaves
// no earlier failure behind.
inline void QXRenderClearError(qx::Error* error) {
    if (error) *error = qx::Error();
}
// Commits `commands`, waits, and fails with the buffer's error text (or the default
// message) unless it completed.
bool QXFinishCommands(mtl::CommandBuffer& commands, qx::Error* error);
// Runs `body` and returns its result; an exception escaping it becomes a renderer
// error with the exception's reason ("渲染异常" when it has none) and false, so
// that no exception leaves the renderer toward the host.
template <class Body> bool QXRenderGuarded(qx::Error* error, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return QXRenderFail(error, *e.what() ? e.what() : "渲染异常");
    } catch (...) {
        return QXRenderFail(error, "渲染异常");
    }
}
