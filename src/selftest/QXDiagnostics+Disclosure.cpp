// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the inspector token the host stores for the effect: it
// survives secure archiving, and a token of the first model schema keeps the legacy
// input and black-and-white behaviour of such projects.
#include <optional>

#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXUniforms.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

void QXDiagnosticsDisclosure(Context& context) {
    const ns::Time zero = ns::Time::zero();
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);

    {
        qx::Error error;
        const ns::Value stored = host.custom[QXInspectorParameterID];
        const std::optional<QXInspectorToken> token = QXInspectorToken::unarchive(stored, &error);
        std::optional<QXInspectorToken> restored;
        if (token) {
            if (const auto bytes = ns::writePropertyList(token->archive(), ns::PropertyListFormat::Binary, &error)) {
                if (const auto read = ns::readPropertyList(*bytes, &error))
                    restored = QXInspectorToken::unarchive(*read, &error);
            }
        }
        context.record("secure-disclosure-archive-roundtrip", token && restored && *restored == *token,
                       {{"error", ns::Value(error.localizedDescription.empty() ? std::string(kNoErrorDescription)
                                                                               : error.localizedDescription)}});
    }
    {
        QXInspectorToken legacy;
        legacy.setSchema(1);
        host.custom[QXInspectorParameterID] = legacy.archive();
        QXUniforms record{};
        QXReadUniforms(&host, zero, &record);
        context.record("legacy-inspector-retains-input-and-blackwhite-behavior",
                       record.cm.configured == -1.0f && record.cm.blackWhiteMix == 1.0f);
    }
}

}  // namespace qx::diagnostics
