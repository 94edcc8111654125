// SPDX-License-Identifier: Apache-2.0
// Print-film emulation kernels. Not written yet (registered so that device entries build).
#include "renderer/kernels/QXKernelPlaceholder.h"

QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmPoint)
QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmNoise)
QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmSparseBlur)
QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmBloomEdges)
QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmMix)
QX_REGISTER_KERNEL_PLACEHOLDER(qxFilmPrint)
