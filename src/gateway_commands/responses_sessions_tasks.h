#pragma once

// The bodies of the page commands that read and change conversation
// sessions and answer what the Gateway asks while a turn runs. The session
// queries and "update_session" wait for the Gateway's answer and fail with
// session failure records; "get_session_turn_states" and the permission
// commands wait and fail with texts; the rest are done once their frame is
// queued, and the Gateway's answer reaches the page only as frames.

#include "gateway/client/envelope.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

struct SessionListQuery {
    std::optional<std::string> query;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> modes;
    std::optional<std::string> scope_work_dir;
    std::optional<bool> include_all;
};

// Each answers the data of the Gateway's result unchanged. A blank required
// text is refused with "runtime-gateway.session_query.invalid", naming the
// command and the field.
command_state::SessionReply list_sessions(GatewayRuntimeState& state, SessionListQuery const& query);
command_state::SessionReply load_session(GatewayRuntimeState& state, std::string const& session_id,
    std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> max_bytes);
command_state::SessionReply load_session_content(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& cursor, std::optional<std::uint32_t> max_bytes);
command_state::SessionReply load_session_display_context(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& locator, std::optional<std::uint32_t> max_bytes);
command_state::SessionReply search_session_display(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& query, std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> max_scan_bytes);

// The turn states as the Gateway gave them, only while the Gateway life the
// page names is still the ready one, before and after the wait; otherwise
// "runtime-gateway.turn_recovery.instance_changed".
std::expected<nlohmann::json, std::string> get_session_turn_states(GatewayRuntimeState& state,
    std::string const& session_id, std::vector<std::string> const& turn_ids, std::string const& runtime_instance_id);

// "session.update" from the page's updates object: its "scope" (a text or
// null), and its "workDir" and "workspaceRoute" when present, whatever they
// hold; other keys are ignored.
gateway_client::FrameResult build_session_update_frame_from_updates(std::string const& session_id,
    nlohmann::json const& updates, std::string_view command_id);

// The Gateway's answer; a refused frame is "runtime-gateway.session_update.invalid".
command_state::SessionReply update_session(GatewayRuntimeState& state, std::string const& session_id,
    nlohmann::json const& updates);

std::expected<void, std::string> delete_session(GatewayRuntimeState& state, std::string const& session_id);
std::expected<void, std::string> restore_session(GatewayRuntimeState& state, std::string const& mode,
    std::optional<std::string> const& session_id, std::vector<nlohmann::json> messages,
    std::optional<std::string> const& work_dir, std::optional<std::string> const& scope);
std::expected<void, std::string> revert_to_message(GatewayRuntimeState& state, std::string const& session_id,
    std::uint32_t message_index);

// `request_id` is the id of the Gateway's plan request.
std::expected<void, std::string> plan_response(GatewayRuntimeState& state,
    std::optional<std::string> const& request_id, bool approved, std::optional<std::string> const& edited_plan,
    std::optional<std::vector<std::string>> const& user_plan);

struct QuestionAnswer {
    std::string request_id;
    std::string answer_text;
    std::optional<nlohmann::json> answers;
    std::optional<nlohmann::json> questions;
    std::optional<std::vector<nlohmann::json>> attachments;
    std::optional<nlohmann::json> attachment_answers;
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
};

std::expected<void, std::string> question_response(GatewayRuntimeState& state, QuestionAnswer answer);

std::expected<void, std::string> set_planning_mode(GatewayRuntimeState& state,
    std::optional<std::string> const& session_id, bool enabled);

// Done once the Gateway reports the answer accepted; otherwise its error
// message, or "Permission response was not accepted".
std::expected<void, std::string> permission_response(GatewayRuntimeState& state, std::string const& request_id,
    std::string const& decision, std::optional<std::string> const& trace_id);

// The data of the Gateway's reply, unchanged.
std::expected<nlohmann::json, std::string> permission_mode_get(GatewayRuntimeState& state);
std::expected<nlohmann::json, std::string> permission_mode_set(GatewayRuntimeState& state, std::string const& mode);

} // namespace gateway_commands
