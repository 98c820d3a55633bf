/*
 * Builds the frames that start a turn, in the general or the cua form, and those that steer, abort
 * or finish it or answer a cua wait. The two send builders consume a TurnSendFrameInput and sort
 * its fields into params, a metadata object and a context object, adding the last two only when
 * something was put in them. Only the wait decision can be refused; the others return JSON
 * directly. No state is shared between calls.
 */
#include "gateway/client/turn.h"

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

// The page composes these values for the Gateway; anything but an object is
// not meant for it.
void insert_object_only(nlohmann::json& params, std::string_view key, std::optional<nlohmann::json> value)
{
    // A JSON null, string or array is dropped without an error, so the key is either an object or
    // absent.
    if (value && value->is_object())
        params[key] = std::move(*value);
}

// Filters reverted changes: an entry whose filePath is missing or blank does not count as a change
// to report.
bool has_file_path(nlohmann::json const& change)
{
    return support::non_blank_member(change, "filePath").has_value();
}

} // namespace

// Adds nothing when the work directory is absent or blank, so the caller's context can stay empty.
// It only reads the input, which the caller still needs afterwards.
void insert_workspace_binding(nlohmann::json& context, TurnSendFrameInput const& input)
{
    auto root = input.work_dir ? string_utils::non_empty_string(*input.work_dir) : std::nullopt;
    if (!root)
        return;
    // Only the exact word, as the page sent it, puts the turn in a worktree.
    bool const worktree = input.worktree_environment == "worktree";
    auto binding = nlohmann::json::object();
    binding["rootPath"] = std::move(*root);
    insert_optional_string(binding, "workspaceRoot", input.workspace_root);
    // Mode and lifecycleOwner are chosen by the same flag and must change together: a local
    // binding has "none" as its owner, and a worktree never does.
    binding["mode"] = worktree ? "worktree" : "local";
    binding["lifecycleOwner"] = worktree ? "orvex" : "none";
    insert_optional_string(binding, "mainCheckoutPath", input.main_checkout_path);
    insert_optional_string(binding, "defaultWriteTarget", input.default_write_target);
    if (input.bound_roots) {
        // Blank roots are removed before the emptiness test, so a list of only blanks leaves
        // boundRoots out.
        auto roots = support::trimmed_string_list(*input.bound_roots);
        if (!roots.empty())
            binding["boundRoots"] = std::move(roots);
    }
    context["workspaceBinding"] = std::move(binding);
}

// Takes the input by value so that large members can be moved into the frame. Fields read twice,
// session_turn_id and work_dir, are passed without std::move, since the second read must still
// find them.
nlohmann::json build_session_send_frame(TurnSendFrameInput input, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["message"] = std::move(input.message);
    params["mode"] = std::move(input.mode);
    insert_optional_string(params, "sessionId", input.session_id);
    insert_optional_string(params, "turnId", input.session_turn_id);
    insert_optional_string(params, "reasoningModel", input.reasoning_model);
    insert_object_only(params, "reasoningModelSnapshot", std::move(input.reasoning_model_snapshot));
    insert_optional_string(params, "outputLanguage", input.output_language);
    insert_optional_value(params, "questionFollowup", std::move(input.question_followup));
    insert_optional_string(params, "worktreeEnvironment", input.worktree_environment);
    insert_optional_string(params, "worktreeBaseRef", input.worktree_base_ref);
    insert_optional_string(params, "worktreeBranchMode", input.worktree_branch_mode);
    insert_optional_string(params, "worktreeBranchName", input.worktree_branch_name);
    insert_optional_string(params, "worktreeBaseBranch", input.worktree_base_branch);
    // Written even when there are no attachments, giving an empty array, unlike the optional keys
    // around it.
    params["attachments"] = nlohmann::json::array_t(std::move(input.attachments));
    // The key appears only with the value true; otherwise it is left out, not sent as false.
    if (input.requires_vision)
        params["requiresVision"] = true;
    insert_optional_value(params, "skillInvocation", std::move(input.skill_invocation));
    insert_tool_invocations(params, input.tool_invocations);
    insert_object_only(params, "presentation", std::move(input.presentation));
    insert_object_only(params, "templateDependencyContext", std::move(input.template_dependency_context));

    auto metadata = nlohmann::json::object();
    insert_optional_string(metadata, "chatHistoryId", input.chat_history_id);
    insert_optional_string(metadata, "displayAs", input.display_as);
    insert_optional_string(metadata, "taskTitleSnapshot", input.task_title_snapshot);
    // The same id that went out as turnId above, repeated here under another key.
    insert_optional_string(metadata, "sessionTurnId", input.session_turn_id);
    insert_optional_value(metadata, "knowledgeScopes", std::move(input.knowledge_scopes));
    if (!metadata.empty())
        params["metadata"] = std::move(metadata);

    auto context = nlohmann::json::object();
    insert_optional_string(context, "workDir", input.work_dir);
    // Must run before the emptiness test on context below, or a binding would be lost.
    insert_workspace_binding(context, input);
    if (input.reverted_changes) {
        auto kept = nlohmann::json::array();
        for (auto& change : *input.reverted_changes) {
            // The path is checked before the move, because a moved-from JSON value no longer has
            // its members. Kept entries stay in their original order.
            if (has_file_path(change))
                kept.push_back(std::move(change));
        }
        // If every entry was filtered out, the key is omitted, so the receiver does not see an
        // empty list.
        if (!kept.empty())
            context["revertedChanges"] = std::move(kept);
    }
    if (!context.empty())
        params["context"] = std::move(context);

    // The send frames pass the caller's trace id, where the other builders here pass nullopt.
    return build_gateway_command_frame("session.send", std::move(params), input.trace_id, command_id);
}

// Uses a subset of the same input: mode, reasoning model, worktree and presentation fields are
// ignored, and the context holds workDir without a workspace binding. In return, cuaMode is added
// to the metadata, which the general send leaves out.
nlohmann::json build_cua_send_frame(TurnSendFrameInput input, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["message"] = std::move(input.message);
    insert_optional_string(params, "sessionId", input.session_id);
    insert_optional_string(params, "turnId", input.session_turn_id);
    params["attachments"] = nlohmann::json::array_t(std::move(input.attachments));
    insert_optional_value(params, "skillInvocation", std::move(input.skill_invocation));
    insert_tool_invocations(params, input.tool_invocations);

    auto metadata = nlohmann::json::object();
    insert_optional_string(metadata, "chatHistoryId", input.chat_history_id);
    insert_optional_string(metadata, "displayAs", input.display_as);
    insert_optional_string(metadata, "taskTitleSnapshot", input.task_title_snapshot);
    insert_optional_string(metadata, "sessionTurnId", input.session_turn_id);
    insert_optional_string(metadata, "cuaMode", input.cua_mode);
    if (!metadata.empty())
        params["metadata"] = std::move(metadata);

    auto context = nlohmann::json::object();
    insert_optional_string(context, "workDir", input.work_dir);
    if (!context.empty())
        params["context"] = std::move(context);

    return build_gateway_command_frame("cua.send", std::move(params), input.trace_id, command_id);
}

// The request id is checked before the decision, so a call with both wrong reports the id.
FrameResult build_cua_wait_decision_frame(std::optional<std::string> const& request_id, std::string const& decision,
    std::string_view command_id)
{
    auto id = normalize_required_string("cua.wait_decision requestId", request_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    std::string_view const word = string_utils::trim(decision);
    // Case-sensitive after trimming: " end " passes, "End" is refused. A blank decision is refused
    // as well, with nothing after the colon.
    if (word != "continue" && word != "end")
        return std::unexpected("Invalid CUA wait decision: " + std::string(word));
    auto params = nlohmann::json::object();
    params["requestId"] = std::move(*id);
    // Assigning the view copies its text into the JSON value, so the frame does not depend on the
    // decision argument staying alive.
    params["decision"] = word;
    return build_gateway_command_frame("cua.wait_decision", std::move(params), std::nullopt, command_id);
}

// Both ids are optional and dropped when blank; with neither, the params hold just the reason.
nlohmann::json build_turn_abort_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& turn_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "turnId", turn_id);
    params["reason"] = "user_abort";
    return build_gateway_command_frame("turn.abort", std::move(params), std::nullopt, command_id);
}

// The message is copied untrimmed and unchecked, so even an empty one is sent.
nlohmann::json build_turn_steer_frame(std::string const& message, std::optional<std::string> const& session_id,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["message"] = message;
    insert_optional_string(params, "sessionId", session_id);
    return build_gateway_command_frame("turn.steer", std::move(params), std::nullopt, command_id);
}

nlohmann::json build_turn_force_complete_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "mode", mode);
    // Differs from the abort reason, which keeps the two ways of ending a turn apart in the params
    // as well as in the command name.
    params["reason"] = "user_force_answer";
    return build_gateway_command_frame("turn.force_complete", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
