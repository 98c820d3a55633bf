#pragma once

// The MCP server relays, and the one MCP command that waits: the editable
// configuration, which the Gateway answers before the signed-in identity's
// pre-registered OAuth client is looked at. The relays are done once their
// frame is queued; their replies reach the page as frames. Failures are the
// builders' texts, the queue's, or the editable configuration's own.

#include "fs/fs.h"
#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using McpRelayed = std::expected<void, std::string>;

inline constexpr std::chrono::seconds MCP_EDITABLE_DEADLINE { 15 };

McpRelayed mcp_list(gateway_runtime::GatewayRuntimeState& state);
McpRelayed mcp_add(gateway_runtime::GatewayRuntimeState& state, std::string const& name, nlohmann::json config);
McpRelayed mcp_remove(gateway_runtime::GatewayRuntimeState& state, std::string const& name);
McpRelayed mcp_reconnect(gateway_runtime::GatewayRuntimeState& state, std::string const& name);
// The only MCP relay whose frame carries the page's trace id.
McpRelayed mcp_set_enabled(gateway_runtime::GatewayRuntimeState& state, std::string const& name, bool enabled,
    std::optional<std::string> const& trace_id);
McpRelayed mcp_config_upsert(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json config, std::optional<nlohmann::json> oauth_client);
McpRelayed mcp_test_config(gateway_runtime::GatewayRuntimeState& state, nlohmann::json config);
McpRelayed mcp_dry_run(gateway_runtime::GatewayRuntimeState& state, nlohmann::json config,
    std::optional<std::string> const& request_id);
McpRelayed mcp_which(gateway_runtime::GatewayRuntimeState& state, std::string const& command,
    std::optional<std::string> const& request_id);
McpRelayed mcp_get_stderr(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    std::optional<std::string> const& request_id);
McpRelayed mcp_oauth_start(gateway_runtime::GatewayRuntimeState& state, std::string const& name);
McpRelayed mcp_oauth_cancel(gateway_runtime::GatewayRuntimeState& state, std::string const& name);
// No scope: "once"; a blank one: none; otherwise "once" or "always" exactly.
McpRelayed mcp_approve(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    std::optional<std::string> const& scope);
// Never a scope.
McpRelayed mcp_deny(gateway_runtime::GatewayRuntimeState& state, std::string const& name);

// Where the editable configuration looks once the Gateway has answered.
struct McpEditableSources {
    // None: "Unable to resolve the local Orvex data directory.".
    std::optional<std::filesystem::path> data_dir;
    file_io::Fs* fs = nullptr; // the default seam when null
    runtime::Duration deadline = MCP_EDITABLE_DEADLINE;
};

// The Gateway's answer for the trimmed name, with "oauthClient" set to the
// identity's pre-registered client summary when the answer is an object and
// a summary exists. The secret never leaves the settings file. A late reply
// finds no waiter and reaches the page in no form.
std::expected<nlohmann::json, std::string> mcp_get_editable_config(gateway_runtime::GatewayRuntimeState& state,
    std::string const& name, McpEditableSources const& sources);

} // namespace gateway_commands
