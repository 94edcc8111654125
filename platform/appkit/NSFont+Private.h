// SPDX-License-Identifier: Apache-2.0
// Inside the text layer: the private font configuration and each thread's Pango
// context, which NSFont.cpp keeps. Only the layer's own sources and its tests
// include it.
#pragma once

#include "appkit/NSFont.h"

#include <pango/pangocairo.h>

#include <string>
#include <vector>

typedef struct _FcConfig FcConfig;

namespace ns {

// The font files the text layer uses, in fallback order.
const std::vector<std::string>& TextFontFiles();

// A fontconfig configuration holding exactly `files` and no rules (so nothing hints,
// substitutes or synthesises). Names each file that could not be added in `missing`
// and returns null when any is missing.
FcConfig* BuildFontConfiguration(const std::vector<std::string>& files, std::vector<std::string>* missing);

// The process's configuration: built once from TextFontFiles(); when a file is
// missing, that is logged once and the system's configuration is used instead.
FcConfig* SharedFontConfiguration();

// The calling thread's Pango context (its own font map on the shared configuration):
// 72 dpi, no hinting, no metric hinting, grey antialiasing, unrounded positions.
PangoContext* ThreadPangoContext();

// A description of the font with its fallback families.
PangoFontDescription* CreateFontDescription(const Font& font);
// "tnum" for the monospaced-digit design, else empty.
const char* FontFeatures(const Font& font);

}  // namespace ns
