/*
 * Declares the commands a page uses to run and browse chat sessions: sending and stopping turns,
 * answering prompts, paging through history and changing a session's settings. The entries name
 * their inputs and carry no bodies. All of them are Async, belong to one owner and begin with the
 * same gateway state, followed by the page's arguments. Whether an argument has opt decides if a
 * page may leave it out, so dropping an opt can break existing calls.
 */
#include "app/commands/command_groups.h"

#include "app/commands/state_types.h"

namespace app::chat_session_commands {

// A new argument added with opt leaves calls that do not send it valid; without opt, each caller
// has to change with it.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "chat_session";
    // A managed state of the application, not something the page sends. It is built once and
    // copied into each entry's list.
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    // All page arguments are optional, so a bare abort is accepted, without a session, turn or
    // recovery details.
    table.add({ "abort", CommandKind::Async, OWNER, {
        gateway, text("sessionId").opt(), text("turnId").opt(), boolean("recoverInterrupted").opt(),
        text("recoveryPolicy").opt(), text("recoveryToken").opt(), text("runtimeInstanceId").opt()
    } });
    table.add({ "abort_cua", CommandKind::Async, OWNER, { gateway, text("sessionId").opt() } });
    table.add({ "compact", CommandKind::Async, OWNER, { gateway, text("mode").opt(), text("sessionId").opt() } });
    table.add({ "cua_wait_decision", CommandKind::Async, OWNER, { gateway, text("requestId"), text("decision") } });
    table.add({ "delete_session", CommandKind::Async, OWNER, { gateway, text("sessionId") } });
    table.add({ "force_answer", CommandKind::Async, OWNER, { gateway, text("mode").opt(), text("sessionId").opt() } });
    // The two bridges take a method name and its params as plain JSON, so the entry does not
    // describe what a given method expects.
    table.add({ "gateway_cua_legacy_bridge", CommandKind::Async, OWNER, { gateway, text("method"), json("params") } });
    table.add({ "gateway_session_legacy_bridge", CommandKind::Async, OWNER, {
        gateway, text("method"), json("params")
    } });
    // runtimeInstanceId is required here, though abort accepts a call without it.
    table.add({ "get_session_turn_states", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), texts("turnIds"), text("runtimeInstanceId")
    } });
    // A single mode and a list of modes are both accepted, even together; the entry sets no
    // precedence between them.
    table.add({ "list_sessions", CommandKind::Async, OWNER, {
        gateway, text("query").opt(), u32("limit").opt(), text("mode").opt(), texts("modes").opt(),
        text("scopeWorkDir").opt(), boolean("includeAll").opt()
    } });
    // The cursor is optional here, so loading can begin without one, while load_session_content
    // below requires it. The size limits are unsigned 32-bit numbers.
    table.add({ "load_session", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("cursor").opt(), u32("limit").opt(), u32("maxBytes").opt()
    } });
    table.add({ "load_session_content", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("cursor"), u32("maxBytes").opt()
    } });
    // The place is given by a required locator; this entry takes no cursor.
    table.add({ "load_session_display_context", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("locator"), u32("maxBytes").opt()
    } });
    table.add({ "new_chat", CommandKind::Async, OWNER, {
        gateway, text("mode"), text("sessionId").opt(), text("visibility").opt(), text("source").opt(),
        text("scope").opt(), text("workDir").opt()
    } });
    table.add({ "permission_mode_get", CommandKind::Async, OWNER, { gateway } });
    table.add({ "permission_mode_set", CommandKind::Async, OWNER, { gateway, text("mode") } });
    table.add({ "permission_response", CommandKind::Async, OWNER, {
        gateway, text("id"), text("decision"), text("traceId").opt()
    } });
    // The decision is the required approved flag and the id may be missing, whereas
    // permission_response and question_response both require their id.
    table.add({ "plan_response", CommandKind::Async, OWNER, {
        gateway, text("id").opt(), boolean("approved"), text("editedPlan").opt(), texts("userPlan").opt()
    } });
    // answerText is required even when structured answers are sent along.
    table.add({ "question_response", CommandKind::Async, OWNER, {
        gateway, text("id"), text("answerText"), json("answers").opt(), json("questions").opt(),
        json_values("attachments").opt(), json("attachmentAnswers").opt(), text("sessionId").opt(),
        text("turnId").opt()
    } });
    table.add({ "reset_session", CommandKind::Async, OWNER, { gateway, text("sessionId") } });
    // The messages come from the page and are required, but the sessionId is optional, unlike in
    // reset_session above.
    table.add({ "restore_session", CommandKind::Async, OWNER, {
        gateway, text("mode"), text("sessionId").opt(), json_values("messages"), text("workDir").opt(),
        text("scope").opt()
    } });
    // The index is unsigned, so a negative position cannot be expressed.
    table.add({ "revert_to_message", CommandKind::Async, OWNER, { gateway, text("sessionId"), u32("messageIndex") } });
    // limit and maxScanBytes are separate arguments: one concerns the number of results, the other
    // the amount scanned.
    table.add({ "search_session_display", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("query"), text("cursor").opt(), u32("limit").opt(), u32("maxScanBytes").opt()
    } });
    // Of the page's arguments only message, mode and attachments are required. A message without
    // files must therefore still carry the attachments key, although question_response may leave
    // the same key out. The worktree and model details are all optional, so a short call stays
    // valid.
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
    } });
    // The wanted state is passed explicitly, so repeating a call asks for the same state instead
    // of flipping it.
    table.add({ "set_planning_mode", CommandKind::Async, OWNER, {
        gateway, text("sessionId").opt(), boolean("enabled")
    } });
    table.add({ "set_work_dir", CommandKind::Async, OWNER, { gateway, text("path"), text("sessionId").opt() } });
    // Takes the same message and mode as send_message but has no attachments argument.
    table.add({ "steer", CommandKind::Async, OWNER, {
        gateway, text("message"), text("mode"), text("sessionId").opt()
    } });
    table.add({ "switch_model", CommandKind::Async, OWNER, { gateway, text("model") } });
    // The updates are declared with json_object rather than the general json used for params
    // above.
    table.add({ "update_session", CommandKind::Async, OWNER, { gateway, text("sessionId"), json_object("updates") } });
}

} // namespace app::chat_session_commands
