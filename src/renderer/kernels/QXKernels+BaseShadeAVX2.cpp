// SPDX-License-Identifier: Apache-2.0
// The base pass's shared body and mask limit for AVX2 with FMA and F16C (see
// QXBaseShade.h): everything they call is inlined into them for that target.
#include "renderer/kernels/QXBaseShade.h"

namespace qx::base {

namespace {
// The draw's grade, made once per draw (DrawState calls it out of line: it is
// compiled for the target here in its own function).
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void prepareFast(const Draw& d, DrawGrade& grade) {
    prepareGrade(d, true, grade);
}
}  // namespace

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void shadeFast(const FragmentRow& row, const Draw& d, DrawState& draw) {
    shadeRow<true>(row, d, draw.get<DrawGrade>([&](DrawGrade& grade) { prepareFast(d, grade); }));
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void limitFast(const LimitCall& c) { limitStage(c); }

}  // namespace qx::base
