#pragma once

// How the Gateway's error objects become what a waiting command receives: a
// text, a session failure record, or a managed-skill error text. The
// Gateway's own messages pass through unchanged.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace command_state {

// The rejection value of the session queries and session commands.
struct SessionQueryFailure {
    std::string code;
    std::string message;
    bool retryable = false;

    bool operator==(SessionQueryFailure const&) const = default;
};

// {"code","message","retryable"} in that order.
nlohmann::ordered_json to_json(SessionQueryFailure const& failure);

} // namespace command_state

namespace gateway_runtime {

// The error's "message" (or `fallback`), prefixed with "<code>: " for the
// template-dependency conflicts and the "agent-core.turn_recovery." codes.
// `error` may be anything; null when the frame had none.
std::string error_message(nlohmann::json const& error, std::string_view fallback);

// The Gateway's code (or "gateway.session_query.failed"), its message, and
// its "retryable" flag or, without one, whether the code is one of the
// transient ones.
command_state::SessionQueryFailure session_query_failure(nlohmann::json const& error);

// "managed_skill.error.<code>::<message>", followed by
// "::validation:<base64 of compact JSON>" when the error carries a
// validation the page can show.
std::string managed_skill_error_message(nlohmann::json const& error);

namespace managed_skill_validation {

// The part of `details.validation` the page may see, or none.
std::optional<nlohmann::json> project_validation(nlohmann::json const& error);

} // namespace managed_skill_validation

} // namespace gateway_runtime
