// SPDX-License-Identifier: Apache-2.0
// Primary colour-space transform kernels. qxColorManagement: not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxColorManagement)
