#pragma once

// Frames that answer what the Gateway asks while a turn runs: a plan, a
// question, a permission; and the planning and permission-mode switches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// "plan.respond": the request id is required; plan entries are trimmed and
// blank ones dropped.
FrameResult build_plan_respond_frame(std::optional<std::string> const& request_id, bool approved,
    std::optional<std::string> const& edited_plan, std::optional<std::vector<std::string>> const& user_plan,
    std::string_view command_id);

nlohmann::json build_planning_set_frame(std::optional<std::string> const& session_id, bool enabled,
    std::string_view command_id);

// "question.respond": the request id is required; attachments are normalised
// and non-objects dropped; attachment answers are sent only as a non-empty
// array or object.
FrameResult build_question_respond_frame(std::optional<std::string> const& request_id, std::string const& answer_text,
    std::optional<nlohmann::json> answers, std::optional<nlohmann::json> questions,
    std::optional<std::vector<nlohmann::json>> const& attachments, std::optional<nlohmann::json> attachment_answers,
    std::optional<std::string> const& session_id, std::optional<std::string> const& turn_id,
    std::string_view command_id);

// "permission.respond": the page's decision ("deny", "allow", "always",
// "allow_session", exactly) becomes the Gateway's decision and scope.
FrameResult build_permission_respond_frame(std::string const& request_id, std::string const& decision,
    std::optional<std::string> const& trace_id, std::string_view command_id);

// "permission.mode.set": the mode must be exactly "default" or "full_access".
FrameResult build_permission_mode_set_frame(std::string const& mode, std::string_view command_id);

} // namespace gateway_client
