#pragma once

// Action suggestions and the understand-the-user job: relays done once their
// frame is queued; the suggestions and the job's progress reach the page as
// Gateway frames.

#include "gateway/runtime/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

struct SuggestActions {
    std::optional<std::string> workspace;
    nlohmann::json profession;
    std::string lang;
    std::uint32_t count = 0;
    std::string request_id;
    bool force = false;
    std::optional<std::string> mode;
    std::optional<std::string> session_id;
};

// The builder's refusal (request id, language, count, mode, in that order)
// or the queue's text.
std::expected<void, std::string> suggest_actions(gateway_runtime::GatewayRuntimeState& state,
    SuggestActions const& request);

struct UnderstandUser {
    std::string request_id;
    nlohmann::json profession;
    std::optional<std::string> workspace;
    std::string scan_scope;
    bool include_workspace = false;
    std::optional<bool> allow_copy;
};

// Copy mode is refused with "desktop.profile.understand_user.copy_not_supported"
// before an id is taken; otherwise the values go as given.
std::expected<void, std::string> run_understand_user(gateway_runtime::GatewayRuntimeState& state,
    UnderstandUser request);

std::expected<void, std::string> cancel_understand_user(gateway_runtime::GatewayRuntimeState& state,
    std::string const& request_id);

} // namespace gateway_commands
