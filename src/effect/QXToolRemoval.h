// SPDX-License-Identifier: Apache-2.0
// Removal of base tools: which catalogue parameters and section switches belong to
// each of the 15 base tools, recording a removal in the tool document, applying the
// removals to a frame's uniform record and LUT paths, and resetting the removed
// tool's host parameters.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

// Error of a host parameter that could not be reset.
inline constexpr const char* QXToolResetErrorDomain = "com.quilo.color.ToolReset";
inline constexpr std::int64_t QXToolResetErrorCode = 1;

// The descriptors (catalogue order) of the base tool; empty for an unknown type.
std::span<const QXDescriptor* const> QXBaseToolDescriptors(std::string_view type);
// Byte offsets of the tool's section switches in QXUniforms.
std::span<const std::int32_t> QXBaseToolSwitchOffsets(std::string_view type);

// Whether "removedBase" of the document holds the type.
bool QXBaseToolRemoved(const ns::Value& document, std::string_view type);
// Records (or clears) the removal in the editor's copy; a removed tool loses its
// masks. False, nothing changed, for an invalid document or an unknown type.
bool QXSetBaseToolRemoved(ns::Value& document, std::string_view type, bool removed);
// Turns every removed tool off in the record: its values to their defaults, its
// section switches to 0 (for "primary" also primarySectionEnabled, inputProfile and
// preLUTStrength).
void QXApplyRemovedBaseTools(QXUniforms* record, const ns::Value& document);
// The LUT paths with those of a removed "primary" ("input") or "look" ("look0" ..
// "look4") hidden; the paths themselves when neither is removed.
ns::Value QXVisibleBaseToolPaths(const ns::Value& paths, const ns::Value& document);
// Removes the keyframes of the descriptors' animatable parameters and sets every one
// to its default at the time. Stops at the first host refusal with the host's error,
// or with "com.quilo.color.ToolReset" code 1 naming the parameter.
bool QXResetToolParameters(fx::APIManager* api, std::span<const QXDescriptor* const> descriptors,
                           const ns::Time& time, qx::Error* error);
