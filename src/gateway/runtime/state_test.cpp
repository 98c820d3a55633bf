#include "gateway/runtime/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

TEST(GatewayDiagnostics, FreshStateAnswersInDeclaredKeyOrderWithNulls)
{
    GatewayRuntimeState state;
    auto snapshot = state.snapshot();
    EXPECT_GT(snapshot.updated_at_ms, 0u);
    snapshot.updated_at_ms = 42;
    EXPECT_EQ(to_json(snapshot).dump(),
        R"({"status":"initializing","runtimeInstanceId":null,"pid":null,"attempt":0,"disabled":false,)"
        R"("gatewayPath":null,"nodeBinary":null,"retryDelayMs":null,"version":null,"schema":null,"health":null,)"
        R"("capability":null,"lastError":null,"lastExitReason":null,"updatedAtMs":42})");
}

} // namespace
} // namespace gateway_runtime
