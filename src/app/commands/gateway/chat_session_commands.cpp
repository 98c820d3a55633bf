/*
 * Connects the chat and session commands to the functions in gateway_commands. The table at the
 * end declares the name, inputs and body of each command. When a command runs, its body reads the
 * arguments from the CommandCall by key, passes them on with the shared GatewayRuntimeState and
 * turns the outcome into a CommandResult. The key strings and value types are written in both
 * places, so a change to an input has to be made in the table and in the body together.
 */
#include "app/dispatch/command_groups.h"

#include <optional>
#include <utility>

#include "app/dispatch/body_support.h"
#include "app/dispatch/command_call.h"
#include "app/dispatch/state_types.h"
#include "gateway_commands/chat_control.h"
#include "gateway_commands/failure_replies.h"
#include "gateway_commands/legacy_bridges.h"
#include "gateway_commands/responses_sessions_tasks.h"
#include "gateway_commands/session_settings.h"
#include "gateway/runtime/state.h"

namespace app::chat_session_commands {

// Bodies live in a namespace of their own so that the input builders the
// table uses (arg::text, arg::json, ...) are never hidden by them.
namespace {
namespace bodies {

namespace gc = ::gateway_commands;
using nlohmann::json;
using gateway_runtime::GatewayRuntimeState;

// Finds the state by its type, not by a key. The bodies get a reference to state they do not own,
// which is why each one can call this anew.
GatewayRuntimeState& gateway(CommandCall& call)
{
    return call.state<GatewayRuntimeState>();
}

using body_support::optional_arg;
using body_support::optional_text;

// Reads a required text. The std::move lets the string leave the call without a copy, so a key
// should be read only once per call.
std::string text(CommandCall& call, std::string_view key)
{
    return std::move(call.get<std::string>(key));
}

// Keeps an absent number apart from zero: a missing limit becomes std::nullopt, while 0 is passed
// on as 0.
std::optional<std::uint32_t> optional_u32(CommandCall& call, std::string_view key)
{
    return optional_arg<std::uint32_t>(call, key);
}

// A list of JSON values arrives as one JSON array.
std::vector<json> values(json&& array)
{
    // Takes over the array's storage, so the elements are not copied and the source must not be
    // read again. get_ref throws when the value is not an array, so inputs read this way are
    // declared with json_values in the table. An empty array gives an empty vector.
    return std::move(array.get_ref<json::array_t&>());
}

// An absent key gives std::nullopt, but an empty array gives a vector with no elements, so the
// function called can tell "not given" from "given as empty".
std::optional<std::vector<json>> optional_values(CommandCall& call, std::string_view key)
{
    // find yields a null pointer for a missing key, so the array is moved out only when there is
    // one.
    if (json* array = call.find<json>(key))
        return values(std::move(*array));
    return std::nullopt;
}

using body_support::null_or_text;
using body_support::value_or_text;

// Ends the session commands whose failure goes through session_failure_reply. That call leaves
// either a value to return or an error, which must be wrapped in std::unexpected so that the
// dispatcher sees a failure and not a successful reply with the error as its value.
CommandResult value_or_record(command_state::SessionReply reply)
{
    auto answer = gc::session_failure_reply(std::move(reply));
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return std::move(*answer);
}

// Copies the page's arguments into one turn and waits for the gateway to accept it. Success is a
// JSON null: the reply says only that the turn was taken on, and the turn's own output does not
// come back through this call.
CommandResult send_message(CommandCall& call)
{
    gateway_client::TurnSendFrameInput turn;
    turn.message = text(call, "message");
    turn.mode = text(call, "mode");
    turn.session_id = optional_text(call, "sessionId");
    // Optional here and in the table, although the send refuses a turn without it. A missing id
    // thus reaches gc::send_message and comes back as a coded record, not as the argument reader's
    // plain text.
    turn.session_turn_id = optional_text(call, "sessionTurnId");
    turn.reasoning_model = optional_text(call, "reasoningModel");
    turn.reasoning_model_snapshot = optional_arg<json>(call, "reasoningModelSnapshot");
    // The only required list of the turn. An empty array is accepted, whereas a missing key is
    // refused by the argument reader before this body runs.
    turn.attachments = values(std::move(call.get<json>("attachments")));
    turn.chat_history_id = optional_text(call, "chatHistoryId");
    turn.trace_id = optional_text(call, "traceId");
    turn.display_as = optional_text(call, "displayAs");
    turn.task_title_snapshot = optional_text(call, "taskTitleSnapshot");
    turn.knowledge_scopes = optional_arg<json>(call, "knowledgeScopes");
    turn.cua_mode = optional_text(call, "cuaMode");
    turn.skill_invocation = optional_arg<json>(call, "skillInvocation");
    // Read as a list of separate JSON values, unlike the single JSON values around it such as
    // skillInvocation and presentation.
    turn.tool_invocations = optional_values(call, "toolInvocations");
    turn.presentation = optional_arg<json>(call, "presentation");
    turn.template_dependency_context = optional_arg<json>(call, "templateDependencyContext");
    turn.output_language = optional_text(call, "outputLanguage");
    turn.question_followup = optional_arg<json>(call, "questionFollowup");
    // Absent and false become the same here, which is enough because a session turn carries the
    // flag only when it is true.
    turn.requires_vision = optional_arg<bool>(call, "requiresVision").value_or(false);
    turn.work_dir = optional_text(call, "workDir");
    turn.workspace_root = optional_text(call, "workspaceRoot");
    turn.worktree_environment = optional_text(call, "worktreeEnvironment");
    turn.worktree_base_ref = optional_text(call, "worktreeBaseRef");
    turn.worktree_branch_mode = optional_text(call, "worktreeBranchMode");
    turn.worktree_branch_name = optional_text(call, "worktreeBranchName");
    turn.worktree_base_branch = optional_text(call, "worktreeBaseBranch");
    turn.main_checkout_path = optional_text(call, "mainCheckoutPath");
    turn.default_write_target = optional_text(call, "defaultWriteTarget");
    turn.bound_roots = optional_arg<std::vector<std::string>>(call, "boundRoots");
    turn.reverted_changes = optional_values(call, "revertedChanges");
    // The turn is moved away, so nothing may read it after this line.
    auto accepted = gc::send_message(gateway(call), std::move(turn));
    // The failure becomes a record with code, message and retryable, so the page can tell a lost
    // channel, which may be retried, from an acceptance time-out, which may not.
    if (!accepted)
        return std::unexpected(gc::send_failure_reply(accepted.error()));
    return json(nullptr);
}

// Returns the value that the gateway gives back, not null. The mode is required, whereas
// force_answer and compact accept a call without one.
CommandResult steer(CommandCall& call)
{
    return value_or_text(gc::steer(gateway(call), call.get<std::string>("message"), call.get<std::string>("mode"),
        optional_text(call, "sessionId")));
}

// Every argument is optional, so a bare abort is a valid call and the choice of turn is left to
// gc::abort_turn. A missing recoverInterrupted means false. The designated initialisers must
// follow the order in which the struct declares its members, or the code does not compile.
CommandResult abort(CommandCall& call)
{
    return null_or_text(gc::abort_turn(gateway(call), {
        .session_id = optional_text(call, "sessionId"),
        .turn_id = optional_text(call, "turnId"),
        .recover_interrupted = optional_arg<bool>(call, "recoverInterrupted").value_or(false),
        .recovery_policy = optional_text(call, "recoveryPolicy"),
        .recovery_token = optional_text(call, "recoveryToken"),
        .runtime_instance_id = optional_text(call, "runtimeInstanceId"),
    }));
}

// A missing mode or session is handed on as std::nullopt. No default is chosen here.
CommandResult force_answer(CommandCall& call)
{
    return null_or_text(gc::force_answer(gateway(call), optional_text(call, "mode"), optional_text(call, "sessionId")));
}

CommandResult compact(CommandCall& call)
{
    return null_or_text(gc::compact(gateway(call), optional_text(call, "mode"), optional_text(call, "sessionId")));
}

CommandResult abort_cua(CommandCall& call)
{
    return null_or_text(gc::abort_cua(gateway(call), optional_text(call, "sessionId")));
}

// The decision travels as free text. Its wording is not checked in this body.
CommandResult cua_wait_decision(CommandCall& call)
{
    return null_or_text(gc::cua_wait_decision(gateway(call), call.get<std::string>("requestId"),
        call.get<std::string>("decision")));
}

// includeAll stays optional instead of falling back to false, so gc::list_sessions can see whether
// the caller said anything. mode and modes may both be given, and both are passed on without
// choosing between them.
CommandResult list_sessions(CommandCall& call)
{
    return value_or_record(gc::list_sessions(gateway(call), {
        .query = optional_text(call, "query"),
        .limit = optional_u32(call, "limit"),
        .mode = optional_text(call, "mode"),
        .modes = optional_arg<std::vector<std::string>>(call, "modes"),
        .scope_work_dir = optional_text(call, "scopeWorkDir"),
        .include_all = optional_arg<bool>(call, "includeAll"),
    }));
}

// Needs only the session id. The cursor may be missing, unlike in load_session_content, which
// cannot be called without one.
CommandResult load_session(CommandCall& call)
{
    return value_or_record(gc::load_session(gateway(call), call.get<std::string>("sessionId"),
        optional_text(call, "cursor"), optional_u32(call, "limit"), optional_u32(call, "maxBytes")));
}

CommandResult load_session_content(CommandCall& call)
{
    return value_or_record(gc::load_session_content(gateway(call), call.get<std::string>("sessionId"),
        call.get<std::string>("cursor"), optional_u32(call, "maxBytes")));
}

// The locator takes the place that the cursor has in load_session_content and is just as
// mandatory.
CommandResult load_session_display_context(CommandCall& call)
{
    return value_or_record(gc::load_session_display_context(gateway(call), call.get<std::string>("sessionId"),
        call.get<std::string>("locator"), optional_u32(call, "maxBytes")));
}

// The limit and maxScanBytes are separate bounds, and either may be left out without affecting the
// other.
CommandResult search_session_display(CommandCall& call)
{
    return value_or_record(gc::search_session_display(gateway(call), call.get<std::string>("sessionId"),
        call.get<std::string>("query"), optional_text(call, "cursor"), optional_u32(call, "limit"),
        optional_u32(call, "maxScanBytes")));
}

// All three inputs are required, including runtimeInstanceId, which abort treats as optional.
// Failures go through value_or_text, not through the session record used by the load commands.
CommandResult get_session_turn_states(CommandCall& call)
{
    return value_or_text(gc::get_session_turn_states(gateway(call), call.get<std::string>("sessionId"),
        call.get<std::vector<std::string>>("turnIds"), call.get<std::string>("runtimeInstanceId")));
}

// Only the mode must be given. The other fields stay empty when absent, so any defaults are up to
// gc::new_chat.
CommandResult new_chat(CommandCall& call)
{
    return value_or_record(gc::new_chat(gateway(call), {
        .mode = text(call, "mode"),
        .session_id = optional_text(call, "sessionId"),
        .visibility = optional_text(call, "visibility"),
        .source = optional_text(call, "source"),
        .scope = optional_text(call, "scope"),
        .work_dir = optional_text(call, "workDir"),
    }));
}

// The table declares updates with json_object, while this body reads it as plain json and passes
// it on whole, without looking at its keys.
CommandResult update_session(CommandCall& call)
{
    return value_or_record(
        gc::update_session(gateway(call), call.get<std::string>("sessionId"), call.get<json>("updates")));
}

// Hands the gateway's value back to the page, whereas delete_session and restore_session answer
// with null on success.
CommandResult reset_session(CommandCall& call)
{
    return value_or_record(gc::reset_session(gateway(call), call.get<std::string>("sessionId")));
}

CommandResult delete_session(CommandCall& call)
{
    return null_or_text(gc::delete_session(gateway(call), call.get<std::string>("sessionId")));
}

// The order in which C++ evaluates these arguments is not fixed. That does no harm as long as each
// key is read once, since messages is moved out of the call.
CommandResult restore_session(CommandCall& call)
{
    return null_or_text(gc::restore_session(gateway(call), call.get<std::string>("mode"), optional_text(call, "sessionId"),
        values(std::move(call.get<json>("messages"))), optional_text(call, "workDir"), optional_text(call, "scope")));
}

// The index is an unsigned 32-bit number, so a negative position cannot be expressed. Whether the
// session has such a message is not checked here.
CommandResult revert_to_message(CommandCall& call)
{
    return null_or_text(gc::revert_to_message(gateway(call), call.get<std::string>("sessionId"),
        call.get<std::uint32_t>("messageIndex")));
}

// Approval must be stated outright and has no default. The edited plan is a single text, while
// userPlan is a list of texts.
CommandResult plan_response(CommandCall& call)
{
    return null_or_text(gc::plan_response(gateway(call), optional_text(call, "id"), call.get<bool>("approved"),
        optional_text(call, "editedPlan"), optional_arg<std::vector<std::string>>(call, "userPlan")));
}

// The page's "id" becomes request_id. answerText is required even when structured answers are
// given. The attachments are unpacked into a list, but attachmentAnswers stays one JSON value.
CommandResult question_response(CommandCall& call)
{
    return null_or_text(gc::question_response(gateway(call), {
        .request_id = text(call, "id"),
        .answer_text = text(call, "answerText"),
        .answers = optional_arg<json>(call, "answers"),
        .questions = optional_arg<json>(call, "questions"),
        .attachments = optional_values(call, "attachments"),
        .attachment_answers = optional_arg<json>(call, "attachmentAnswers"),
        .session_id = optional_text(call, "sessionId"),
        .turn_id = optional_text(call, "turnId"),
    }));
}

// The switch is required, so a call that leaves out enabled is refused and is not read as "off".
CommandResult set_planning_mode(CommandCall& call)
{
    return null_or_text(gc::set_planning_mode(gateway(call), optional_text(call, "sessionId"), call.get<bool>("enabled")));
}

CommandResult permission_response(CommandCall& call)
{
    return null_or_text(gc::permission_response(gateway(call), call.get<std::string>("id"),
        call.get<std::string>("decision"), optional_text(call, "traceId")));
}

CommandResult permission_mode_get(CommandCall& call)
{
    return value_or_text(gc::permission_mode_get(gateway(call)));
}

// Replies with the gateway's value, as permission_mode_get does, so the page gets an answer in
// place of a bare null.
CommandResult permission_mode_set(CommandCall& call)
{
    return value_or_text(gc::permission_mode_set(gateway(call), call.get<std::string>("mode")));
}

CommandResult set_work_dir(CommandCall& call)
{
    return null_or_text(gc::set_work_dir(gateway(call), call.get<std::string>("path"), optional_text(call, "sessionId")));
}

CommandResult switch_model(CommandCall& call)
{
    return null_or_text(gc::switch_model(gateway(call), call.get<std::string>("model")));
}

// Gives what the bridge returns to fail_text, unlike steer, which uses value_or_text. Neither the
// method name nor the params are examined here.
CommandResult gateway_session_legacy_bridge(CommandCall& call)
{
    return fail_text(gc::session_legacy_bridge(gateway(call), call.get<std::string>("method"), call.get<json>("params")));
}

CommandResult gateway_cua_legacy_bridge(CommandCall& call)
{
    return fail_text(gc::cua_legacy_bridge(gateway(call), call.get<std::string>("method"), call.get<json>("params")));
}

} // namespace bodies
} // namespace

// Declares the inputs and bodies of the chat and session commands. An input that its body reads
// with call.get must not be marked opt() here, and one that may be absent must be read with an
// optional helper.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "chat_session";
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    // Everything but the state is optional, matching the body, which reads each of these through
    // optional_text or optional_arg.
    table.add({ "abort", CommandKind::Async, OWNER, {
        gateway, text("sessionId").opt(), text("turnId").opt(), boolean("recoverInterrupted").opt(),
        text("recoveryPolicy").opt(), text("recoveryToken").opt(), text("runtimeInstanceId").opt()
    }, bodies::abort });
    table.add({ "abort_cua", CommandKind::Async, OWNER, { gateway, text("sessionId").opt() }, bodies::abort_cua });
    table.add({ "compact", CommandKind::Async, OWNER, { gateway, text("mode").opt(), text("sessionId").opt() }, bodies::compact });
    table.add({ "cua_wait_decision", CommandKind::Async, OWNER, { gateway, text("requestId"), text("decision") }, bodies::cua_wait_decision });
    table.add({ "delete_session", CommandKind::Async, OWNER, { gateway, text("sessionId") }, bodies::delete_session });
    table.add({ "force_answer", CommandKind::Async, OWNER, { gateway, text("mode").opt(), text("sessionId").opt() }, bodies::force_answer });
    table.add({ "gateway_cua_legacy_bridge", CommandKind::Async, OWNER, { gateway, text("method"), json("params") }, bodies::gateway_cua_legacy_bridge });
    table.add({ "gateway_session_legacy_bridge", CommandKind::Async, OWNER, {
        gateway, text("method"), json("params")
    }, bodies::gateway_session_legacy_bridge });
    table.add({ "get_session_turn_states", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), texts("turnIds"), text("runtimeInstanceId")
    }, bodies::get_session_turn_states });
    // limit is declared as u32 to agree with optional_u32 in the body. A wider type here would no
    // longer match what is read.
    table.add({ "list_sessions", CommandKind::Async, OWNER, {
        gateway, text("query").opt(), u32("limit").opt(), text("mode").opt(), texts("modes").opt(),
        text("scopeWorkDir").opt(), boolean("includeAll").opt()
    }, bodies::list_sessions });
    table.add({ "load_session", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("cursor").opt(), u32("limit").opt(), u32("maxBytes").opt()
    }, bodies::load_session });
    table.add({ "load_session_content", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("cursor"), u32("maxBytes").opt()
    }, bodies::load_session_content });
    table.add({ "load_session_display_context", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("locator"), u32("maxBytes").opt()
    }, bodies::load_session_display_context });
    table.add({ "new_chat", CommandKind::Async, OWNER, {
        gateway, text("mode"), text("sessionId").opt(), text("visibility").opt(), text("source").opt(),
        text("scope").opt(), text("workDir").opt()
    }, bodies::new_chat });
    table.add({ "permission_mode_get", CommandKind::Async, OWNER, { gateway }, bodies::permission_mode_get });
    table.add({ "permission_mode_set", CommandKind::Async, OWNER, { gateway, text("mode") }, bodies::permission_mode_set });
    table.add({ "permission_response", CommandKind::Async, OWNER, {
        gateway, text("id"), text("decision"), text("traceId").opt()
    }, bodies::permission_response });
    table.add({ "plan_response", CommandKind::Async, OWNER, {
        gateway, text("id").opt(), boolean("approved"), text("editedPlan").opt(), texts("userPlan").opt()
    }, bodies::plan_response });
    // The different declarations of the JSON inputs matter: attachments uses json_values because
    // the body splits it into a vector, while answers, questions and attachmentAnswers are passed
    // on whole.
    table.add({ "question_response", CommandKind::Async, OWNER, {
        gateway, text("id"), text("answerText"), json("answers").opt(), json("questions").opt(),
        json_values("attachments").opt(), json("attachmentAnswers").opt(), text("sessionId").opt(),
        text("turnId").opt()
    }, bodies::question_response });
    table.add({ "reset_session", CommandKind::Async, OWNER, { gateway, text("sessionId") }, bodies::reset_session });
    // messages is a required list, so a caller with nothing to restore still has to send an empty
    // array.
    table.add({ "restore_session", CommandKind::Async, OWNER, {
        gateway, text("mode"), text("sessionId").opt(), json_values("messages"), text("workDir").opt(),
        text("scope").opt()
    }, bodies::restore_session });
    table.add({ "revert_to_message", CommandKind::Async, OWNER, { gateway, text("sessionId"), u32("messageIndex") }, bodies::revert_to_message });
    table.add({ "search_session_display", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("query"), text("cursor").opt(), u32("limit").opt(), u32("maxScanBytes").opt()
    }, bodies::search_session_display });
    // Only message, mode and attachments are required. A new field of the turn needs an entry here
    // and a matching read in bodies::send_message.
    table.add({ "send_message", CommandKind::Async, OWNER, {
        gateway, text("message"), text("mode"), text("sessionId").opt(), text("sessionTurnId").opt(),
        text("reasoningModel").opt(), json("reasoningModelSnapshot").opt(), json_values("attachments"),
        text("chatHistoryId").opt(), text("traceId").opt(), text("displayAs").opt(), text("taskTitleSnapshot").opt(),
        json("knowledgeScopes").opt(), text("cuaMode").opt(), json("skillInvocation").opt(),
        json_values("toolInvocations").opt(), json("presentation").opt(), json("templateDependencyContext").opt(),
        text("outputLanguage").opt(), json("questionFollowup").opt(), boolean("requiresVision").opt(),
        text("workDir").opt(), text("workspaceRoot").opt(), text("worktreeEnvironment").opt(),
        text("worktreeBaseRef").opt(), text("worktreeBranchMode").opt(), text("worktreeBranchName").opt(),
        text("worktreeBaseBranch").opt(), text("mainCheckoutPath").opt(), text("defaultWriteTarget").opt(),
        texts("boundRoots").opt(), json_values("revertedChanges").opt()
    }, bodies::send_message });
    table.add({ "set_planning_mode", CommandKind::Async, OWNER, {
        gateway, text("sessionId").opt(), boolean("enabled")
    }, bodies::set_planning_mode });
    table.add({ "set_work_dir", CommandKind::Async, OWNER, { gateway, text("path"), text("sessionId").opt() }, bodies::set_work_dir });
    table.add({ "steer", CommandKind::Async, OWNER, {
        gateway, text("message"), text("mode"), text("sessionId").opt()
    }, bodies::steer });
    table.add({ "switch_model", CommandKind::Async, OWNER, { gateway, text("model") }, bodies::switch_model });
    // The one input declared with json_object, which asks for an object where the json inputs of
    // the bridges leave the shape open.
    table.add({ "update_session", CommandKind::Async, OWNER, { gateway, text("sessionId"), json_object("updates") }, bodies::update_session });
}

} // namespace app::chat_session_commands
