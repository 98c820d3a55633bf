/*
 * Builds one configuration-set frame per call, for the workspace or the model, and queues it under
 * a freshly generated command id. A failure to queue is the returned error.
 */
#include "gateway_commands/session_settings.h"

#include "gateway/client/configuration.h"
#include "gateway_commands/query_dispatch.h"

namespace gateway_commands {

std::expected<void, std::string> set_work_dir(gateway_runtime::GatewayRuntimeState& state, std::string const& path,
    std::optional<std::string> const& session_id)
{
    auto value = nlohmann::json::object();
    value["path"] = path;
    // An absent session becomes an explicit JSON null, so the key is present either way; an empty
    // string would still be sent as text.
    value["sessionId"] = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
    auto const command_id = gateway_client::next_gateway_command_id("desktop_set_work_dir");
    return queue_built_frame(state,
        gateway_client::build_config_set_frame("workspace.current", std::move(value), std::nullopt, command_id));
}

std::expected<void, std::string> switch_model(gateway_runtime::GatewayRuntimeState& state, std::string const& model)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_switch_model");
    return queue_built_frame(state, gateway_client::build_config_set_frame("model", model, std::nullopt, command_id));
}

} // namespace gateway_commands
