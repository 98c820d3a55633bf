/*
 * Sends MCP server commands to the Gateway. Most functions pass a small lambda to relay_mcp_frame,
 * which makes the command id, lets the lambda build the frame and returns once it is queued.
 * Commands that carry just a server name share relay_mcp_name. mcp_get_editable_config stands
 * apart: it waits for the Gateway's answer, then reads the current user's local configuration and
 * merges an OAuth client summary into that answer.
 */
#include "gateway_commands/mcp_commands.h"

#include "base/string_utils.h"
#include "gateway/client/envelope.h"
#include "gateway/client/mcp.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/mcp_editable_config/oauth_client_summary.h"
#include "gateway/runtime/pending_tables.h"

#include <string_view>
#include <utility>

namespace gateway_commands {

namespace {

namespace client = gateway_client;
using gateway_runtime::GatewayRuntimeState;

// The id is spent before the builder can refuse.
template <typename Build>
McpRelayed relay_mcp_frame(GatewayRuntimeState& state, std::string_view prefix, Build&& build)
{
    // One id is made per call and handed to the builder, so repeated calls for the same server
    // stay distinguishable.
    auto const command_id = client::next_gateway_command_id(prefix);
    // The builder's result is passed on unopened; a refusal by the builder and a failure of the
    // queue thus come back through the same return value.
    return queue_built_frame(state, build(command_id));
}

McpRelayed relay_mcp_name(GatewayRuntimeState& state, std::string_view prefix, std::string_view gateway_name,
    std::string const& name)
{
    // The label follows from the command, so "mcp.remove" becomes "mcp.remove name".
    std::string const label = std::string(gateway_name) + " name";
    // Capturing by reference is sound because relay_mcp_frame runs the lambda before it returns
    // and does not keep it.
    return relay_mcp_frame(state, prefix, [&](std::string const& id) {
        return client::build_mcp_name_frame(gateway_name, label, name, id);
    });
}

} // namespace

McpRelayed mcp_list(GatewayRuntimeState& state)
{
    // The trailing return type wraps the frame in a FrameResult, the form queue_built_frame is
    // given by the other relays, whose builders can refuse.
    return relay_mcp_frame(state, "desktop_mcp_list", [](std::string const& id) -> client::FrameResult {
        return client::build_gateway_command_frame("mcp.list", nlohmann::json::object(), std::nullopt, id);
    });
}

McpRelayed mcp_add(GatewayRuntimeState& state, std::string const& name, nlohmann::json config)
{
    // `config` is moved out inside the lambda, which works because relay_mcp_frame calls it
    // exactly once; a second call would build from an emptied value. The other relays that move a
    // config depend on this too.
    return relay_mcp_frame(state, "desktop_mcp_add", [&](std::string const& id) {
        return client::build_mcp_add_frame(name, std::move(config), id);
    });
}

McpRelayed mcp_remove(GatewayRuntimeState& state, std::string const& name)
{
    return relay_mcp_name(state, "desktop_mcp_remove", "mcp.remove", name);
}

McpRelayed mcp_reconnect(GatewayRuntimeState& state, std::string const& name)
{
    return relay_mcp_name(state, "desktop_mcp_reconnect", "mcp.reconnect", name);
}

McpRelayed mcp_set_enabled(GatewayRuntimeState& state, std::string const& name, bool enabled,
    std::optional<std::string> const& trace_id)
{
    return relay_mcp_frame(state, "desktop_mcp_set_enabled", [&](std::string const& id) {
        return client::build_mcp_set_enabled_frame(name, enabled, trace_id, id);
    });
}

// An absent `oauth_client` stays an empty optional up to the builder, so the builder can tell "not
// given" from a given JSON null.
McpRelayed mcp_config_upsert(GatewayRuntimeState& state, std::string const& name, nlohmann::json config,
    std::optional<nlohmann::json> oauth_client)
{
    return relay_mcp_frame(state, "desktop_mcp_config_upsert", [&](std::string const& id) {
        return client::build_mcp_config_upsert_frame(name, std::move(config), std::move(oauth_client), id);
    });
}

McpRelayed mcp_test_config(GatewayRuntimeState& state, nlohmann::json config)
{
    return relay_mcp_frame(state, "desktop_mcp_test_config", [&](std::string const& id) {
        return client::build_mcp_test_config_frame(std::move(config), id);
    });
}

// `request_id` comes from the caller and goes to the builder beside the command id made here. The
// builder takes it before the config, whereas those for mcp_which and mcp_get_stderr take it after
// their text argument.
McpRelayed mcp_dry_run(GatewayRuntimeState& state, nlohmann::json config, std::optional<std::string> const& request_id)
{
    return relay_mcp_frame(state, "desktop_mcp_dry_run", [&](std::string const& id) {
        return client::build_mcp_dry_run_frame(request_id, std::move(config), id);
    });
}

McpRelayed mcp_which(GatewayRuntimeState& state, std::string const& command,
    std::optional<std::string> const& request_id)
{
    return relay_mcp_frame(state, "desktop_mcp_which", [&](std::string const& id) {
        return client::build_mcp_which_frame(command, request_id, id);
    });
}

McpRelayed mcp_get_stderr(GatewayRuntimeState& state, std::string const& name,
    std::optional<std::string> const& request_id)
{
    return relay_mcp_frame(state, "desktop_mcp_stderr", [&](std::string const& id) {
        return client::build_mcp_stderr_frame(name, request_id, id);
    });
}

McpRelayed mcp_oauth_start(GatewayRuntimeState& state, std::string const& name)
{
    return relay_mcp_name(state, "desktop_mcp_oauth_start", "mcp.oauth.start", name);
}

McpRelayed mcp_oauth_cancel(GatewayRuntimeState& state, std::string const& name)
{
    return relay_mcp_name(state, "desktop_mcp_oauth_cancel", "mcp.oauth.cancel", name);
}

McpRelayed mcp_approve(GatewayRuntimeState& state, std::string const& name, std::optional<std::string> const& scope)
{
    return relay_mcp_frame(state, "desktop_mcp_approval", [&](std::string const& id) {
        // Just a missing scope turns into "once". A scope that is present, even an empty one,
        // reaches the builder as it is.
        return client::build_mcp_approval_respond_frame(name, "allow", scope ? scope : std::optional<std::string>("once"),
            id);
    });
}

McpRelayed mcp_deny(GatewayRuntimeState& state, std::string const& name)
{
    // Denying uses the same response frame as approving, with "deny" as the decision and the scope
    // left empty.
    return relay_mcp_frame(state, "desktop_mcp_deny", [&](std::string const& id) {
        return client::build_mcp_approval_respond_frame(name, "deny", std::nullopt, id);
    });
}

std::expected<nlohmann::json, std::string> mcp_get_editable_config(GatewayRuntimeState& state, std::string const& name,
    McpEditableSources const& sources)
{
    // Trimming comes first, so a name of blanks is refused before an id is spent. For " files ",
    // both the Gateway request and the later local lookup use "files".
    std::string const server(string_utils::trim(name));
    if (server.empty())
        return std::unexpected(std::string("MCP server name is required."));
    auto const command_id = client::next_gateway_command_id("desktop_mcp_editable");
    auto frame = client::build_mcp_name_frame("mcp.config.editable_path", "mcp.config.editable_path name", server,
        command_id);
    // The builder's result is opened here, unlike in the relays, because the wait below needs the
    // frame itself.
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    auto answer = await_gateway_reply_or_text(state, command_state::PENDING_MCP_EDITABLE_RESPONSE, command_id, *frame,
        sources.deadline, "timed out waiting for MCP editable configuration",
        "MCP editable configuration response channel closed");
    // A timeout, a closed channel or a Gateway error ends the call here, before any local file is
    // looked at.
    if (!answer)
        return answer;
    // The identity is judged only now, so a signed-out page still asked the
    // Gateway and learns nothing of its answer.
    if (!sources.data_dir)
        return std::unexpected(std::string("Unable to resolve the local Orvex data directory."));
    auto const config_path = mcp_editable_config::current_user_mcp_config_path(*sources.data_dir);
    if (!config_path)
        return std::unexpected(config_path.error());
    auto summary = mcp_editable_config::read_pre_registered_oauth_client_summary(*config_path, server,
        sources.fs ? *sources.fs : file_io::default_fs());
    // A failed local read fails the whole call, even though the Gateway has already answered.
    if (!summary)
        return std::unexpected(std::move(summary.error()));
    // The outer result reports the read, the inner optional whether a client is registered; with
    // none, the answer passes through unchanged. The object check matters because indexing by key
    // throws on an array or a string and would turn a null answer into an object. An "oauthClient"
    // already in the answer is overwritten.
    if (*summary && answer->is_object())
        (*answer)["oauthClient"] = nlohmann::json(mcp_editable_config::summary_json(**summary));
    return answer;
}

} // namespace gateway_commands
