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

// Checks that run inside another family's sequence: the run keeps every family's
// checks in their own order, and these belong between two checks of a family whose
// code lives elsewhere. Each builds its own fixture.
// The inserted-card layout in the inserted-tool family (InspectorStack).
void QXDiagnosticsInspectorCardPlacement(Context& context);
// The primary card and the added primary layer in the primary family (InspectorStack).
void QXDiagnosticsPrimaryInspector(Context& context);
// The output card and its arrow at the end of the unified family (InspectorStack).
void QXDiagnosticsUnifiedInspector(Context& context);
// The scope pane's checks between the window checks of the workspace family
// (WorkspaceScopes): the four plots, the scope shortcut, the tracking panel, and a
// new scope session after the host closed the window.
void QXDiagnosticsWorkspaceScopePlots(Context& context);
void QXDiagnosticsWorkspaceScopeShortcut(Context& context);
void QXDiagnosticsWorkspaceTrackingPreview(Context& context);
void QXDiagnosticsWorkspaceScopeSession(Context& context);
// The workspace's six mask editors in the shared-mask family (Workspace).
void QXDiagnosticsWorkspaceMaskEditors(Context& context);
// The stored preset of the shared trajectory, last of the shared-mask family, and
// the preset of the primary chain in the primary family (Presets).
void QXDiagnosticsSharedMaskPreset(Context& context);
void QXDiagnosticsPrimaryPreset(Context& context);
// The burst of host parameter changes between the pen family's two closes
// (ParameterBurst).
void QXDiagnosticsParameterBurst(Context& context);
// The theme checks between the inspector's own theme checks (Themes): the choices
// and the light contrast, the dark contrast, and the removed themes with the dark
// pull-down. They leave the theme index as they set it; the caller restores it.
void QXDiagnosticsThemeChoices(Context& context);
void QXDiagnosticsDarkThemeContrast(Context& context);
void QXDiagnosticsThemeRemovals(Context& context);

}  // namespace qx::diagnostics
