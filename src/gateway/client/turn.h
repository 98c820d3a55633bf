#pragma once

// Frames that start, steer and stop a conversation turn: "session.send",
// "cua.send", "cua.wait_decision", "turn.abort", "turn.steer" and
// "turn.force_complete".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// Everything the page supplies for one turn. The caller has checked the
// turn id and the mode, and normalised the attachments; the JSON values are
// the page's own and pass through by their type alone. A field a builder
// does not use is ignored.
struct TurnSendFrameInput {
    std::string message;
    std::string mode;
    std::vector<nlohmann::json> attachments;
    std::optional<std::string> session_id;
    std::optional<std::string> session_turn_id;
    std::optional<std::string> reasoning_model;
    std::optional<std::string> chat_history_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> display_as;
    std::optional<std::string> task_title_snapshot;
    std::optional<std::string> cua_mode;
    std::optional<std::vector<nlohmann::json>> tool_invocations;
    std::optional<std::string> output_language;
    std::optional<std::string> work_dir;
    std::optional<std::string> workspace_root;
    std::optional<std::string> worktree_environment;
    std::optional<std::string> worktree_base_ref;
    std::optional<std::string> worktree_branch_mode;
    std::optional<std::string> worktree_branch_name;
    std::optional<std::string> worktree_base_branch;
    std::optional<std::string> main_checkout_path;
    std::optional<std::string> default_write_target;
    std::optional<std::vector<std::string>> bound_roots;
    std::optional<std::vector<nlohmann::json>> reverted_changes;
    std::optional<nlohmann::json> reasoning_model_snapshot;
    std::optional<nlohmann::json> knowledge_scopes;
    std::optional<nlohmann::json> skill_invocation;
    std::optional<nlohmann::json> presentation;
    std::optional<nlohmann::json> template_dependency_context;
    std::optional<nlohmann::json> question_followup;
    bool requires_vision = false;
};

// A chat, code or cowork turn; carries the record's trace id.
nlohmann::json build_session_send_frame(TurnSendFrameInput input, std::string_view command_id);

// A computer-use turn; carries the record's trace id.
nlohmann::json build_cua_send_frame(TurnSendFrameInput input, std::string_view command_id);

// Sets context "workspaceBinding" from the turn's work directory and worktree
// fields; writes nothing when the work directory is blank.
void insert_workspace_binding(nlohmann::json& context, TurnSendFrameInput const& input);

// The decision, trimmed, must be "continue" or "end".
FrameResult build_cua_wait_decision_frame(std::optional<std::string> const& request_id, std::string const& decision,
    std::string_view command_id);

nlohmann::json build_turn_abort_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& turn_id, std::string_view command_id);

nlohmann::json build_turn_steer_frame(std::string const& message, std::optional<std::string> const& session_id,
    std::string_view command_id);

nlohmann::json build_turn_force_complete_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id);

} // namespace gateway_client
