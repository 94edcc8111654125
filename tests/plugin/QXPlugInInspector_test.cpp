// SPDX-License-Identifier: Apache-2.0
// The effect's view of parameter 9000 is the real inspector, and a burst of host
// parameter changes in one run-loop turn refreshes it once.
#include <gtest/gtest.h>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXInspector.h"
#include "plugin/QXPlugIn.h"

namespace {

TEST(QXPlugInInspector, BurstOfParameterChangesRefreshesTheInspectorOnce) {
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXPlugInServices services;
    services.inspectorView = qx::QXInspectorViewFactory();
    QXPlugIn effect(&host, services);
    const auto view = effect.createViewForParameterID(QXInspectorParameterID);
    auto* inspector = dynamic_cast<qx::QXInspector*>(view.get());
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->manager(), &host);
    EXPECT_FALSE(inspector->cards().empty());
    ns::RunLoop::main().runUntil(ns::uptime());
    const std::uint64_t before = inspector->refreshCount();

    const QXDescriptor* exposure = QXDescriptorForKey("exposure");
    for (int i = 0; i < 100; ++i) {
        host.values[exposure->pid] = i * 0.01;
        effect.parameterChanged(exposure->pid, ns::Time::zero(), nullptr);
    }
    EXPECT_EQ(inspector->refreshCount(), before);
    ns::RunLoop::main().runUntil(ns::uptime());
    EXPECT_EQ(inspector->refreshCount(), before + 1);
    // The refresh showed the last value.
    EXPECT_DOUBLE_EQ(inspector->controlForKey("exposure")->slider->doubleValue(), 0.99);
}

}  // namespace
