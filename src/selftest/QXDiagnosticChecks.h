// SPDX-License-Identifier: Apache-2.0
// Check groups whose subject can be handed in, so that a unit test can break one
// thing on purpose (a catalogue row, a default of the record, a rule of the tool
// document) and see the matching check fail. The suite runs them on the system's
// own catalogue, record and validator.
#pragma once

#include <span>

#include "effect/QXModel.h"
#include "renderer/QXCMRender.h"
#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "selftest/QXDiagnosticRun.h"

class QXRenderer;

namespace qx::diagnostics {

struct CatalogueSubject {
    std::span<const QXDescriptor> descriptors = QXDescriptors();
    std::span<const QXSection> sections = QXSections();
    // The record a new effect starts from; QXDefaultUniforms when not given.
    const QXUniforms* defaults = nullptr;
};
void QXDiagnosticsCatalogueOf(Context& context, const CatalogueSubject& subject);

// The tool-document checks with the validator they judge.
using ToolDocumentValidator = bool (*)(const ns::Value& document);
void QXDiagnosticsToolDocumentsWith(Context& context, ToolDocumentValidator valid);

// The primary-basis checks with the builder of the colour-management block.
using BasisBlockBuilder = QXCMRenderBlock (*)(const QXCMSettings& settings);
void QXDiagnosticsPrimaryBasisOf(Context& context, BasisBlockBuilder build);

// The lens-repair checks on the renderer they judge (the suite makes a new one).
void QXDiagnosticsLensWith(Context& context, QXRenderer& renderer);

// The level-rotation checks on the renderer they judge (the suite makes a new one).
void QXDiagnosticsLevelRotationWith(Context& context, QXRenderer& renderer);

// The primary and unified path checks, the primary family on the renderer it
// judges (the suite makes a new one; the unified family always makes its own).
void QXDiagnosticsPrimaryPathsWith(Context& context, QXRenderer& primaryRenderer);

}  // namespace qx::diagnostics
