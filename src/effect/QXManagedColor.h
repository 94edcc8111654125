// SPDX-License-Identifier: Apache-2.0
// The project's colour-management state beyond its validation (QXManagedColorState.h):
// the spaces offered, primary layers that follow the working space, and the colour
// spaces of the host's tiles. Every writer validates before writing, and decoding
// an asset state refuses an invalid state.
#pragma once

#include <cstdint>
#include <string_view>

#include "effect/QXManagedColorState.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"
#include "fxplug/FxImageTile.h"

// ---------------------------------------------------------------------------
// Spaces offered, primary layers following the working space, host tile spaces.

// {"id": integer, "name": label} for each colour space (21) and output transform (10)
// of the colour-management core, in table order.
const ns::Value& QXManagedInputSpaces();
const ns::Value& QXManagedOutputSpaces();

// Seeds a "primary" layer (the editor's copy, replaced in place): every colour-space
// slot (input, working, output) that holds neither its transfer nor its gamut key
// starts following the project's working space (its bit 1, 2 or 4 in
// "primaryFollow"); each missing key is set to the given transfer or gamut. Other
// layers are left alone.
void QXSeedPrimaryWorkingSpace(ns::Value& layer, float transfer, float gamut);
// Sets the transfer and gamut of every following slot of every primary layer of the
// document (the editor's copy).
void QXFollowPrimaryWorkingSpace(ns::Value& document, float transfer, float gamut);
// After a write of one parameter by catalogue key: when the project is in a primary
// state and the key is the working transfer or gamut, the primary layers that follow
// it take the new working space (one write of the tool document; the caller holds
// the host action). YES without doing anything on a tool layer's manager; NO when
// nothing applied or the write was refused.
bool QXPrimaryControlChanged(fx::APIManager* api, const ns::Time& time, std::string_view key);

// The colour space of a host tile: its own when it is an RGB space other than the
// device space, else extended linear Rec.2020 for host primaries 1, extended linear
// sRGB for 0, and null otherwise.
fx::ColorSpaceRef QXManagedTileSpace(const fx::ImageTile* tile, std::int64_t hostPrimaries);
// The host colour context shown to the user: host primaries, labels and keys of the
// source and destination tiles' spaces, the processing space and alpha.
ns::Value QXHostColorContext(const fx::ImageTile* source, const fx::ImageTile* destination,
                             std::int64_t hostPrimaries);
