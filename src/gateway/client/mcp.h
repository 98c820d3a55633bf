#pragma once

// Frames of the MCP server commands. Names and texts are sent trimmed;
// configuration objects pass through uninspected.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

FrameResult build_mcp_add_frame(std::optional<std::string> const& name, nlohmann::json config,
    std::string_view command_id);

// "mcp.remove", "mcp.reconnect", "mcp.oauth.start", "mcp.oauth.cancel",
// "mcp.config.editable_path": only a required server name, refused under
// the caller's label ("<command> name").
FrameResult build_mcp_name_frame(std::string_view name, std::string_view label,
    std::optional<std::string> const& server_name, std::string_view command_id);

FrameResult build_mcp_which_frame(std::optional<std::string> const& command,
    std::optional<std::string> const& request_id, std::string_view command_id);

FrameResult build_mcp_stderr_frame(std::optional<std::string> const& name,
    std::optional<std::string> const& request_id, std::string_view command_id);

FrameResult build_mcp_dry_run_frame(std::optional<std::string> const& request_id, nlohmann::json config,
    std::string_view command_id);

// The only MCP frame that carries the caller's trace id.
FrameResult build_mcp_set_enabled_frame(std::optional<std::string> const& name, bool enabled,
    std::optional<std::string> const& trace_id, std::string_view command_id);

FrameResult build_mcp_test_config_frame(nlohmann::json config, std::string_view command_id);

// `oauth_client`, when given, must be an object.
FrameResult build_mcp_config_upsert_frame(std::optional<std::string> const& name, nlohmann::json config,
    std::optional<nlohmann::json> oauth_client, std::string_view command_id);

// Decision "allow" or "deny", scope "once" or "always" (blank: none), both
// compared after trimming.
FrameResult build_mcp_approval_respond_frame(std::optional<std::string> const& name, std::string const& decision,
    std::optional<std::string> const& scope, std::string_view command_id);

} // namespace gateway_client
