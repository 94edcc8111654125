// SPDX-License-Identifier: Apache-2.0
// The project's colour-management state as a value: the `colorManagement`
// dictionary of the asset state in its three stored forms (version 2 through
// OpenColorIO, version 3 primary colour-space transforms, version 4 the unified
// working domain), their constant defaults and their validation.
//
// It depends on nothing else of the effect, so that the asset state (which refuses
// an invalid state when decoded) and the editors of the state can both use it.
#pragma once

#include <cstdint>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

// Error domain and code of an invalid colour-management state.
inline constexpr const char* QXManagedColorErrorDomain = "com.quilo.color.cms";
inline constexpr std::int64_t QXManagedColorErrorCode = 1;

// The constant states: version 2 with its defaults, version 3 and version 4.
const ns::Value& QXManagedColorDefaults();
const ns::Value& QXPrimaryColorDefaults();
const ns::Value& QXUnifiedColorDefaults();

// A dictionary whose "version" equals 4 and "mode" equals 5.
bool QXUnifiedColorState(const ns::Value& value);
// A unified state, or a dictionary whose "version" equals 3 and "mode" equals 4.
bool QXPrimaryColorState(const ns::Value& value);

// Whether the value is a valid, non-empty state. A unified state must equal the
// version-4 dictionary exactly (no error is produced for it); a primary state the
// version-3 dictionary; anything else must be a complete version-2 state with
// known input space and output transform. Nil fails. The error, when asked for,
// has the domain above and a message the user interface shows.
bool QXManagedColorValid(const ns::Value& value, qx::Error* error);
