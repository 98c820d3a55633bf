/*
 * Builds the command frames for managing MCP servers. Each builder checks its inputs, gathers them
 * in a params object and hands that on to be wrapped in a frame. A failed check returns its
 * refusal text at once, so no frame is made from partly valid input, and when several inputs are
 * bad the first one checked decides the text.
 */
#include "gateway/client/mcp.h"

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

using support::insert_required;

// Keeps the wording alike across builders: "mcp.add" and "config" give "mcp.add config must be an
// object".
std::string must_be_object(std::string_view command, std::string_view key)
{
    return std::string(command) + " " + std::string(key) + " must be an object";
}

} // namespace

// The name is checked before the config, so a call with both wrong is refused for its name.
FrameResult build_mcp_add_frame(std::optional<std::string> const& name, nlohmann::json config,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", "mcp.add name", name))
        return std::unexpected(std::move(*refusal));
    // This must come before the move below, which takes the value out of config. An empty object
    // passes, since only the type is checked.
    if (!config.is_object())
        return std::unexpected(must_be_object("mcp.add", "config"));
    params["config"] = std::move(config);
    return support::untraced_frame("mcp.add", std::move(params), command_id);
}

// Serves commands whose one parameter is a server name. Note the two names: name is the command
// that goes into the envelope, while server_name is the value sent under "name". The label appears
// only in the refusal, so it should tell the user which command and field were wrong.
FrameResult build_mcp_name_frame(std::string_view name, std::string_view label,
    std::optional<std::string> const& server_name, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", label, server_name))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame(name, std::move(params), command_id);
}

FrameResult build_mcp_which_frame(std::optional<std::string> const& command,
    std::optional<std::string> const& request_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "command", "mcp.which command", command))
        return std::unexpected(std::move(*refusal));
    // Unlike the command, a blank request id is no reason to refuse; the key is simply left out.
    insert_optional_string(params, "requestId", request_id);
    return support::untraced_frame("mcp.which", std::move(params), command_id);
}

// The server name is required and the request id optional, so a missing name refuses the call
// while a missing request id only shortens the params.
FrameResult build_mcp_stderr_frame(std::optional<std::string> const& name,
    std::optional<std::string> const& request_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", "mcp.stderr name", name))
        return std::unexpected(std::move(*refusal));
    insert_optional_string(params, "requestId", request_id);
    return support::untraced_frame("mcp.stderr", std::move(params), command_id);
}

FrameResult build_mcp_dry_run_frame(std::optional<std::string> const& request_id, nlohmann::json config,
    std::string_view command_id)
{
    // The config is the only input that can refuse this command; there is no server name, and the
    // request id may be absent.
    if (!config.is_object())
        return std::unexpected(must_be_object("mcp.dry_run", "config"));
    auto params = nlohmann::json::object();
    params["config"] = std::move(config);
    insert_optional_string(params, "requestId", request_id);
    return support::untraced_frame("mcp.dry_run", std::move(params), command_id);
}

FrameResult build_mcp_set_enabled_frame(std::optional<std::string> const& name, bool enabled,
    std::optional<std::string> const& trace_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", "mcp.set_enabled name", name))
        return std::unexpected(std::move(*refusal));
    // Written in both cases, so switching a server off sends an explicit false and not a missing
    // key.
    params["enabled"] = enabled;
    // This is the one builder here that accepts a trace id, so it calls the envelope builder
    // directly; an absent or blank id still leaves "traceId" out.
    return build_gateway_command_frame("mcp.set_enabled", std::move(params), trace_id, command_id);
}

// Sends the config alone, with neither a server name nor a request id.
FrameResult build_mcp_test_config_frame(nlohmann::json config, std::string_view command_id)
{
    if (!config.is_object())
        return std::unexpected(must_be_object("mcp.test_config", "config"));
    auto params = nlohmann::json::object();
    params["config"] = std::move(config);
    return support::untraced_frame("mcp.test_config", std::move(params), command_id);
}

FrameResult build_mcp_config_upsert_frame(std::optional<std::string> const& name, nlohmann::json config,
    std::optional<nlohmann::json> oauth_client, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", "mcp.config.upsert name", name))
        return std::unexpected(std::move(*refusal));
    if (!config.is_object())
        return std::unexpected(must_be_object("mcp.config.upsert", "config"));
    // Leaving the client out is allowed, but a JSON null that is passed in counts as given and is
    // refused, unlike in insert_optional_value, which would skip it.
    if (oauth_client && !oauth_client->is_object())
        return std::unexpected(must_be_object("mcp.config.upsert", "oauthClient"));
    // Values are moved only after all three checks have passed.
    params["config"] = std::move(config);
    if (oauth_client)
        params["oauthClient"] = std::move(*oauth_client);
    return support::untraced_frame("mcp.config.upsert", std::move(params), command_id);
}

FrameResult build_mcp_approval_respond_frame(std::optional<std::string> const& name, std::string const& decision,
    std::optional<std::string> const& scope, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "name", "mcp.approval.respond name", name))
        return std::unexpected(std::move(*refusal));
    // Surrounding blanks are forgiven but case is not: " allow " is sent as "allow", while "Allow"
    // is refused. The refusal quotes the trimmed text, so a blank decision leaves nothing after
    // the colon.
    std::string_view const checked_decision = string_utils::trim(decision);
    if (checked_decision != "allow" && checked_decision != "deny")
        return std::unexpected("Invalid MCP approval decision: " + std::string(checked_decision));
    params["decision"] = checked_decision;
    // An absent or blank scope omits the key, leaving the command without one. Any other text must
    // be exactly "once" or "always" after trimming; "forever" gives "Invalid MCP approval scope:
    // forever".
    if (scope) {
        std::string_view const checked_scope = string_utils::trim(*scope);
        if (!checked_scope.empty()) {
            if (checked_scope != "once" && checked_scope != "always")
                return std::unexpected("Invalid MCP approval scope: " + std::string(checked_scope));
            params["scope"] = checked_scope;
        }
    }
    return support::untraced_frame("mcp.approval.respond", std::move(params), command_id);
}

} // namespace gateway_client
