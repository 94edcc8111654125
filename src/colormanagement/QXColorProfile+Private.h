// SPDX-License-Identifier: Apache-2.0
// Helpers the colour-profile conversions on the CPU and on the software GPU share.
#pragma once

#include <atomic>
#include <string>

#include "colormanagement/QXColorProfile.h"
#include "foundation/QXError.h"

namespace qxcm::profile {

// A profile error with `message`.
inline qx::Error failure(const std::string& message) { return qx::Error(kQXColorProfileErrorDomain, 1, message); }

inline bool isCancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

}  // namespace qxcm::profile
