/*
 * Dispatches get_gateway_diagnostics on a state that no life has touched and compares the reply as
 * raw text, since parsing it into nlohmann::json would sort the keys and hide their order.
 */
#include "app/dispatch/command_groups.h"
#include "app/dispatch/state_types.h"
#include "app/dispatch/test_support.h"
#include "gateway/runtime/state.h"

#include <gtest/gtest.h>

namespace {

TEST(GatewayCommands, diagnostics_answer_keeps_the_declared_field_order)
{
    app::CommandTable table = app::build_command_table();
    app::ManagedStates states;
    auto gateway = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [](std::string_view, nlohmann::json const&) -> std::expected<void, std::string> { return {}; });
    states.manage<gateway_runtime::GatewayRuntimeState>(gateway);

    std::string text;
    // The answer comes before dispatch returns, so the responder may hold the local text by
    // reference.
    app::Responder responder { .ok = [&](std::string t) { text = std::move(t); }, .ok_bytes = {}, .fail = {} };
    app::dispatch(table, states, { "get_gateway_diagnostics", app::read_call_payload("{}") }, std::move(responder));

    EXPECT_EQ(text.rfind("{\"status\":\"initializing\",\"runtimeInstanceId\":", 0), 0u) << text;
    auto const at = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\":"); };
    // Sorted keys would put attempt first.
    EXPECT_LT(at("pid"), at("attempt"));
    EXPECT_LT(at("gatewayPath"), at("nodeBinary"));
    EXPECT_LT(at("lastExitReason"), at("updatedAtMs"));
}

} // namespace
