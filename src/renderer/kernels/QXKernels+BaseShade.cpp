// SPDX-License-Identifier: Apache-2.0
// The base pass's shared body and mask limit in portable form (see QXBaseShade.h).
#include "renderer/kernels/QXBaseShade.h"

namespace qx::baseshade {

void shadePortable(const Draw& d) { shadeRow(d); }
void limitPortable(const LimitCall& c) { limitStage(c); }

}  // namespace qx::baseshade
