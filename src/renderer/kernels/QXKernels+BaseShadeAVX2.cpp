// SPDX-License-Identifier: Apache-2.0
// The base pass's shared body and mask limit for AVX2 with FMA and F16C (see
// QXBaseShade.h): everything they call is inlined into them for that target.
#include "renderer/kernels/QXBaseShade.h"

namespace qx::baseshade {

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void shadeFast(const Draw& d) { shadeRow(d); }
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void limitFast(const LimitCall& c) { limitStage(c); }

}  // namespace qx::baseshade
