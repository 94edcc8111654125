// SPDX-License-Identifier: Apache-2.0
// Kernels of the renderer kernel set that the stage which dispatches them has not
// written yet. Every device entry builds the whole set, so each name must exist in
// the shader library; until its stage replaces it, the name is registered with a
// body that cannot run: its one buffer parameter is a type no binding can be long
// enough for, so a dispatch fails its command buffer with a binding error instead
// of leaving a texture unwritten.
#pragma once

#include <cstddef>

#include "metal/MTLLibrary.h"

struct QXKernelNotWritten {
    unsigned char bytes[std::size_t(1) << 40];
};

inline void qxKernelNotWritten(const QXKernelNotWritten&) {}

#define QX_REGISTER_KERNEL_PLACEHOLDER(name) QX_REGISTER_FUNCTION_AS(name, qxKernelNotWritten)
