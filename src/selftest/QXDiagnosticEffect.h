// SPDX-License-Identifier: Apache-2.0
// The effect fixture of the viewer-side check groups: a parameter host M with the
// effect's parameters, a canvas host P over it (the effect's API manager and the
// object of every viewer notification), and the effect E made on P, registered for
// the canvas and asked once for its plug-in state at time 0, then a run-loop wait.
#pragma once

#include <memory>

#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "plugin/QXPlugIn.h"

namespace qx::diagnostics {

struct QXDiagnosticEffect {
    fx::testing::QXDiagnosticManager host;
    fx::testing::QXToolCanvasProbe canvas{&host};
    std::unique_ptr<QXPlugIn> effect;

    // Null effect when the parameters cannot be created or the state not packed.
    static std::unique_ptr<QXDiagnosticEffect> make(double wait);
};

}  // namespace qx::diagnostics
