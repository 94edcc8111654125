// SPDX-License-Identifier: Apache-2.0
// The base pass's shared body and mask limit in portable form (see QXBaseShade.h).
#include "renderer/kernels/QXBaseShade.h"

namespace qx::base {

void shadePortable(const FragmentRow& row, const Draw& d, DrawState& draw) {
    shadeRow<false>(row, d, draw.get<DrawGrade>([&](DrawGrade& grade) { prepareGrade(d, false, grade); }));
}
void limitPortable(const LimitCall& c) { limitStage(c); }

}  // namespace qx::base
