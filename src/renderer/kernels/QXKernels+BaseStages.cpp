// SPDX-License-Identifier: Apache-2.0
// The base pass's arithmetic stages in portable form (see QXBaseShade.h).
#include "renderer/kernels/QXBaseShade.h"

namespace qx::baseshade {

void stagesPortable(const StagesCall& c) { runStages(c); }

}  // namespace qx::baseshade
