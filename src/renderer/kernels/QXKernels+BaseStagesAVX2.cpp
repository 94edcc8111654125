// SPDX-License-Identifier: Apache-2.0
// The base pass's arithmetic stages for AVX2 with FMA and F16C (see
// QXBaseShade.h): the stage maths is inlined into them for that target.
#include "renderer/kernels/QXBaseShade.h"

namespace qx::baseshade {

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void stagesFast(const StagesCall& c) { runStages(c); }

}  // namespace qx::baseshade
