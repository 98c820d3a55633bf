#pragma once

// The two settings a conversation changes in the Gateway's configuration:
// the current workspace and the model. Both are one "config.set" frame, done
// once it is queued; whether the Gateway applied it reaches the page only as
// a frame. Nothing is trimmed or checked: the texts go as the page gave them.

#include "gateway/runtime/state.h"

#include <expected>
#include <optional>
#include <string>

namespace gateway_commands {

// "workspace.current" = {"path", "sessionId" (null without one)}.
std::expected<void, std::string> set_work_dir(gateway_runtime::GatewayRuntimeState& state, std::string const& path,
    std::optional<std::string> const& session_id);

// "model" = the model text.
std::expected<void, std::string> switch_model(gateway_runtime::GatewayRuntimeState& state, std::string const& model);

} // namespace gateway_commands
