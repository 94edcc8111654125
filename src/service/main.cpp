// SPDX-License-Identifier: Apache-2.0
// Entry point of the plug-in service. Exactly one argument "--self-test" runs the
// self-test and returns its status; anything else (a second argument included)
// starts telemetry and hands the process to the plug-in runtime.
#include "fxplug/FxPrincipal.h"
#include "inspector/QXInspector.h"
#include "plugin/QXPlugIn.h"
#include "selftest/QXDiagnostics.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "workspace/QXColorWorkspaceService.h"

#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The effect's custom parameter view is the inspector, with its workspace window.
    QXPlugInServices services = QXDefaultPlugInServices();
    services.inspectorView = QXWorkspaceInspectorViewFactory(qx::QXInspectorViewFactory());
    QXSetDefaultPlugInServices(std::move(services));
    if (argc == 2 && std::strcmp(argv[1], "--self-test") == 0) return QXRunDiagnostics();
    QXBetaSetProcessIdentity("com.quilo.color.XPC", std::vector<std::string>(argv + 1, argv + argc));
    QXBetaStart();
    fx::FxPrincipal::startServicePrincipal();
    QXBetaStop();
    return 0;
}
