// SPDX-License-Identifier: Apache-2.0
// Kernels of the base-stage pass around its fragment functions: un-premultiplication, the whites statistic and the preview capture. Not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxUnpremultiply)
QX_REGISTER_KERNEL_PLACEHOLDER(qxWhitesSceneStatistics)
QX_REGISTER_KERNEL_PLACEHOLDER(qxInputAnalysis)
