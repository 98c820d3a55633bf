/*
 * Reads and writes the Gateway's configuration by sending "config.get" and "config.set" commands,
 * each with a fresh command id. The read blocks until a reply or its deadline. The writes return
 * once their frame is queued, so their success does not say that the Gateway has applied the
 * value.
 */
#include "gateway_commands/config_commands.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/pending_tables.h"

namespace gateway_commands {

std::expected<nlohmann::json, std::string> get_config(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_config_get");
    auto const frame = gateway_client::build_gateway_command_frame("config.get", nlohmann::json::object(), std::nullopt,
        command_id);
    return await_gateway_reply_or_text(state, command_state::PENDING_CONFIG_RESPONSE, command_id, frame, deadline,
        "timed out waiting for Gateway config", "Gateway config response channel closed");
}

std::expected<void, std::string> set_config(gateway_runtime::GatewayRuntimeState& state, std::string const& key,
    nlohmann::json value, std::optional<std::string> const& trace_id)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_config");
    // queue_built_frame takes the builder's result with any refusal in it, so a blank key comes
    // back as this call's error.
    return queue_built_frame(state, gateway_client::build_config_set_frame(key, std::move(value), trace_id, command_id));
}

std::expected<void, std::string> set_config_batch(gateway_runtime::GatewayRuntimeState& state, nlohmann::json config,
    std::optional<std::string> const& trace_id)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_config_batch");
    // This builder returns a plain frame and not a result that may hold a refusal, so it goes
    // straight to the queue.
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_config_set_snapshot_frame(std::move(config), trace_id, command_id));
}

} // namespace gateway_commands
