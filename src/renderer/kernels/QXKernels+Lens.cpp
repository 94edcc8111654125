// SPDX-License-Identifier: Apache-2.0
// Lens-repair kernels. qxLensRepair: not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxLensRepair)
