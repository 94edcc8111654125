// SPDX-License-Identifier: Apache-2.0
// Final-output scope kernels. qxScopeSample: not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxScopeSample)
