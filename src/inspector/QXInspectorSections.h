// SPDX-License-Identifier: Apache-2.0
// QXInspectorSections: what the inspector's cards are made of, and the rules that
// decide which of a card's rows show and how tall they are. The presentation
// sections are derived from the parameter catalogue: the colour-management sections
// are merged into one primary card under headings, the base card gathers the white
// balance and tone rows, and the output section stands alone only when asked. The
// row rules are pure functions of the inspector's display state, so that they can be
// checked without views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXModel.h"

namespace qx {

// A row of a card: a parameter row (with its descriptor), a heading
// ("heading:" + section key) or the balance puck ("primaryBalance").
struct QXPresentationRow {
    std::string key;
    std::string title;
    const QXDescriptor* descriptor = nullptr;
    // "float", "bool", "popup", "heading" or "balanceWheel".
    std::string kind;
};

struct QXPresentationSection {
    std::string key;
    std::string title;
    std::optional<std::uint32_t> enabled;  // pid of the section switch
    double defaultEnabled = 1;
    std::vector<QXPresentationRow> rows;
    std::optional<std::uint32_t> extraEnabled;       // a second switch written with the first
    std::vector<std::uint32_t> enableParameters;     // further switches (the primary card's)
};

// The sections of an inspector in card order: the primary card (input, primary grade
// and, unless separate, output under their headings), "spider", the base card,
// "skin", "look", "hsl", "curve", "grading", "primaries", "levels", "blackwhite",
// "balance", "mixer", "film", "lens", then "output" when separate. With a CST starter
// tool the primary card holds only the input rows and is titled "CST 色彩空间转换".
std::vector<QXPresentationSection> QXPresentationSections(bool cstStarter, bool separateOutput);

// Whether a value is a strength shown and typed as a percentage: its key ends in
// "Strength" and its maximum is at most 1.
bool QXStrengthUsesUnitRange(const QXDescriptor& descriptor);

// The display state the row rules read.
struct QXRowRuleState {
    bool workspaceEditor = false;
    bool embedded = false;
    bool unified = false;
    // The "skin" card exists and is removed / exists at all.
    bool hasSkinCard = false;
    bool skinRemoved = false;
    bool legacyInput = false;
    bool managedColor = false;
    bool primaryCMS = false;
    // The selected page of the section's tabs (0 when none).
    std::int64_t tab = 0;
    std::int64_t visibleLooks = 5;
    // The content height of the card's mask panel.
    double maskContentHeight = 0;
};

// Whether the row with the identifier shows in the card of the section now.
bool QXShowRow(const QXRowRuleState& state, std::string_view identifier, std::string_view sectionKey);

// The height of a row by its identifier; panels ("toolMasks", the colour-management
// panel) are as tall as their content, given by the caller.
double QXRowHeight(std::string_view identifier, double panelContentHeight = 0);

// Whether a card starts expanded: always in an embedded layer editor or a workspace
// editor; the only card that is neither removed nor the output card; otherwise
// "primary", "base" and "spider". `soleCard` is the key of that only card, if any.
bool QXInitiallyExpandedSection(std::string_view key, bool embeddedOrWorkspace,
                                const std::optional<std::string>& soleCard);

}  // namespace qx
