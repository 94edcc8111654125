// SPDX-License-Identifier: Apache-2.0
// Which finishing tools still change the image after the primary colour-space
// path has graded it. The primary path hands the rest of the grade to the
// unmanaged render in a display domain; a tool only counts when it would change
// something there. Switched-off rows, sections and looks are folded into values
// first (normalisation), so that a row whose switch is off but whose value is
// not neutral never counts as a change, and a look at strength 0 or with its
// section off is no finishing tool.
#pragma once

#include <string>
#include <vector>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"

// The finishing tools of a version-2 managed render that still change the image
// (a type may appear more than once); defined with the version-2 managed path
// (QXRenderer+Managed.cpp), declared here too so this unit needs no renderer header.
std::vector<std::string> QXManagedActiveFinishing(QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                                                  const ns::Value& document);

// The record with its switches folded into the values: each of the thirteen
// basic rows (exposure .. dehaze) becomes 0 when its own switch or its section
// (colour for temperature, tint, saturation and vibrance; base for the others)
// is off, and its switch 1; every row with a switch of its own takes its default
// when that switch is off, and the switch its default; the look strengths and
// the extra look switches become 1.
QXUniforms QXNormalizedUniforms(QXUniforms uniforms);

// The LUT paths without the looks ("look0" .. "look4") that apply nothing under
// `uniforms`: every look while the look section is off, and a look whose
// strength is 0 or less (an extra look's strength counts only while its switch
// is on). Anything that is not a dictionary reads as an empty one.
ns::Value QXActiveLookPaths(const ns::Value& paths, const QXUniforms& uniforms);

// What the finishing selection of the primary path sees: the normalised record,
// the reduced paths, and the document whose layers carry their normalised values
// and their reduced look paths.
struct QXPrimaryFinishingInputs {
    QXUniforms uniforms;
    ns::Value paths;
    ns::Value document;
};
QXPrimaryFinishingInputs QXPrimaryFinishingSelection(const QXUniforms& uniforms, const ns::Value& paths,
                                                     const ns::Value& document);

// The finishing tools of the primary path that still change the image.
std::vector<std::string> QXPrimaryActiveFinishing(QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                                                  const ns::Value& document);
