// SPDX-License-Identifier: Apache-2.0
// Tool-layer blend kernels. qxToolBlend: not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxToolBlend)
