// SPDX-License-Identifier: Apache-2.0
// Clone-stamp kernels. qxCloneStamps: not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxCloneStamps)
