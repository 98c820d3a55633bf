/*
 * Turns page commands about sessions, plans, questions and permissions into Gateway frames. The
 * usual path is to check the required texts, draw a fresh command id, build the frame with that id
 * and hand both on. The id's prefix matters: the session forms and "desktop_workspace_..." lead
 * the reply to the table where the waiter is parked. Commands that do not wait succeed as soon as
 * the queue takes the frame, so their success says nothing about what the Gateway did with it.
 */
#include "gateway_commands/responses_sessions_tasks.h"

#include "base/string_utils.h"
#include "gateway/client/responses.h"
#include "gateway/client/session.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/json_members.h"

namespace gateway_commands {

namespace {

using command_state::SessionQueryFailure;
using gateway_runtime::member;
using gateway_runtime::object_member;
using gateway_runtime::text_member;

// The trimmed text, or the refusal a session query answers a blank one with.
std::expected<std::string, SessionQueryFailure> required_query_text(std::string const& text, std::string_view command,
    std::string_view field)
{
    // Callers must go on with the returned text, not their own argument: " abc " becomes "abc"
    // here, and only that form should reach the frame.
    if (auto trimmed = string_utils::non_empty_string(text))
        return std::move(*trimmed);
    // The final false marks it as not retryable, since the same blank text would be refused again.
    // A blank id given to load_session reads "Gateway load_session requires a non-empty
    // sessionId".
    return std::unexpected(SessionQueryFailure { "runtime-gateway.session_query.invalid",
        "Gateway " + std::string(command) + " requires a non-empty " + std::string(field), false });
}

// The trimmed text, or the plain refusal of a fire-and-forget command.
std::expected<std::string, std::string> required_text(std::optional<std::string> const& text, std::string_view command,
    std::string_view field)
{
    // A missing text and a blank one get the same refusal. Callers holding a plain string may pass
    // it as it is; it converts to a filled optional for the length of the call.
    if (auto trimmed = text ? string_utils::non_empty_string(*text) : std::nullopt)
        return std::move(*trimmed);
    return std::unexpected("Gateway " + std::string(command) + " requires a non-empty " + std::string(field));
}

} // namespace

// No filter is required, so nothing is checked here and absent ones go to the builder as absent.
command_state::SessionReply list_sessions(GatewayRuntimeState& state, SessionListQuery const& query)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_list");
    // The same id goes to the dispatcher, which parks the waiter under it, and into the frame,
    // which the reply is matched by. Two different ids would leave the wait to run into its
    // deadline.
    return dispatch_session_query(state, command_id,
        gateway_client::build_session_list_frame(query.query, query.limit, query.mode, query.modes,
            query.scope_work_dir, query.include_all, command_id));
}

// Only the session id is required. The cursor may be absent, unlike in load_session_content, and
// it is passed on untrimmed together with the two limits.
command_state::SessionReply load_session(GatewayRuntimeState& state, std::string const& session_id,
    std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_bytes)
{
    auto id = required_query_text(session_id, "load_session", "sessionId");
    // The refusal comes before an id is drawn or a waiter parked, so a blank id costs no wait and
    // leaves nothing to clear up.
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_display_page");
    return dispatch_session_query(state, command_id,
        gateway_client::build_session_display_page_frame(*id, cursor, limit, max_bytes, command_id));
}

// The cursor is required as well. The checks run in order, so when both texts are blank the
// failure names sessionId.
command_state::SessionReply load_session_content(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& cursor, std::optional<std::uint32_t> max_bytes)
{
    auto id = required_query_text(session_id, "load_session_content", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto at = required_query_text(cursor, "load_session_content", "cursor");
    if (!at)
        return std::unexpected(std::move(at.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_display_content");
    return dispatch_session_query(state, command_id,
        gateway_client::build_session_display_content_frame(*id, *at, max_bytes, command_id));
}

// Needs a locator where load_session_content needs a cursor; the order of checks and the refusals
// are otherwise the same.
command_state::SessionReply load_session_display_context(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& locator, std::optional<std::uint32_t> max_bytes)
{
    auto id = required_query_text(session_id, "load_session_display_context", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto around = required_query_text(locator, "load_session_display_context", "locator");
    if (!around)
        return std::unexpected(std::move(around.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_display_context");
    return dispatch_session_query(state, command_id,
        gateway_client::build_session_display_context_frame(*id, *around, max_bytes, command_id));
}

// The session id and the search text are trimmed and required. The cursor is optional and
// unchecked, so a blank one reaches the builder as given.
command_state::SessionReply search_session_display(GatewayRuntimeState& state, std::string const& session_id,
    std::string const& query, std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> max_scan_bytes)
{
    auto id = required_query_text(session_id, "search_session_display", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto text = required_query_text(query, "search_session_display", "query");
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_display_search");
    return dispatch_session_query(state, command_id,
        gateway_client::build_session_display_search_frame(*id, *text, cursor, limit, max_scan_bytes, command_id));
}

// Although it concerns a session, this query uses a workspace prefix and the workspace wait, which
// is why it fails with texts and has the shorter default deadline. The session id and turn ids go
// to the builder unchecked.
std::expected<nlohmann::json, std::string> get_session_turn_states(GatewayRuntimeState& state,
    std::string const& session_id, std::vector<std::string> const& turn_ids, std::string const& runtime_instance_id)
{
    // Checked first so that a page still naming an ended Gateway life is refused without a frame
    // being sent.
    if (auto same_life = state.require_runtime_instance(runtime_instance_id); !same_life)
        return std::unexpected(std::move(same_life.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_turn_states");
    auto data = dispatch_workspace_query(state, command_id,
        gateway_client::build_session_turn_states_frame(session_id, turn_ids, command_id));
    // A failed query is reported with its own text, even if the Gateway life also changed during
    // the wait; the second check guards only data that arrived.
    if (!data)
        return data;
    // States read from a Gateway life that has since ended describe turns
    // the page can no longer act on.
    if (auto same_life = state.require_runtime_instance(runtime_instance_id); !same_life)
        return std::unexpected(std::move(same_life.error()));
    return data;
}

// Kept apart from update_session so that the frame can be built and checked without a queue or a
// waiter.
gateway_client::FrameResult build_session_update_frame_from_updates(std::string const& session_id,
    nlohmann::json const& updates, std::string_view command_id)
{
    std::optional<std::string> scope;
    // A null scope counts the same as a missing one: both leave `scope` empty. A number such as 5
    // is refused instead of being converted.
    if (auto const* value = member(updates, "scope"); value && !value->is_null()) {
        if (!value->is_string())
            return std::unexpected(std::string("session.update scope must be a string"));
        scope = value->get<std::string>();
    }
    // Keeps "absent" apart from "present but null": a missing key gives an empty optional, while a
    // null value gives an optional holding JSON null. Folding the two together would hide from the
    // builder that the page sent the key.
    auto present = [&](std::string_view key) -> std::optional<nlohmann::json> {
        if (auto const* value = member(updates, key))
            return *value;
        return std::nullopt;
    };
    return gateway_client::build_session_update_frame(session_id, scope, present("workDir"), present("workspaceRoute"),
        command_id);
}

// Two kinds of failure leave here: a frame that could not be built, which is not retryable, and
// whatever the session wait reports. The session id is not trimmed on this path.
command_state::SessionReply update_session(GatewayRuntimeState& state, std::string const& session_id,
    nlohmann::json const& updates)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_update");
    auto frame = build_session_update_frame_from_updates(session_id, updates, command_id);
    // Must come before the dispatch, which needs a real frame; no waiter has been parked at this
    // point.
    if (!frame)
        return std::unexpected(SessionQueryFailure { "runtime-gateway.session_update.invalid", frame.error(), false });
    return dispatch_session_query(state, command_id, *frame);
}

// The error is a refusal or the queue's text. A deletion the Gateway itself turns down does not
// show in this result.
std::expected<void, std::string> delete_session(GatewayRuntimeState& state, std::string const& session_id)
{
    auto id = required_text(session_id, "delete_session", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_delete");
    return gateway_runtime::dispatch_gateway_frame(state, gateway_client::build_session_delete_frame(*id, command_id));
}

// The session id is optional in the signature but required in effect: an absent one is refused
// just like a blank one. The mode is checked before it, so it is named first when both are
// missing. The messages are taken by value so that a long conversation can be moved into the
// builder.
std::expected<void, std::string> restore_session(GatewayRuntimeState& state, std::string const& mode,
    std::optional<std::string> const& session_id, std::vector<nlohmann::json> messages,
    std::optional<std::string> const& work_dir, std::optional<std::string> const& scope)
{
    auto checked_mode = required_text(mode, "restore_session", "mode");
    if (!checked_mode)
        return std::unexpected(std::move(checked_mode.error()));
    auto id = required_text(session_id, "restore_session", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_restore");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_session_restore_frame(*checked_mode, *id, std::move(messages), work_dir, scope,
            command_id));
}

// The index goes out as given. No message count is known here, so no range is checked.
std::expected<void, std::string> revert_to_message(GatewayRuntimeState& state, std::string const& session_id,
    std::uint32_t message_index)
{
    auto id = required_text(session_id, "revert_to_message", "sessionId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_revert");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_session_revert_frame(*id, message_index, command_id));
}

// Nothing is checked here, not even a missing request id. If the builder refuses the frame,
// queue_built_frame returns that refusal as this command's error.
std::expected<void, std::string> plan_response(GatewayRuntimeState& state, std::optional<std::string> const& request_id,
    bool approved, std::optional<std::string> const& edited_plan, std::optional<std::vector<std::string>> const& user_plan)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_plan");
    return queue_built_frame(state, gateway_client::build_plan_respond_frame(request_id, approved, edited_plan, user_plan, command_id));
}

// Takes the answer by value because its JSON parts are moved into the builder. Each member is used
// once in that call, so the moves cannot empty something still to be read.
std::expected<void, std::string> question_response(GatewayRuntimeState& state, QuestionAnswer answer)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_question");
    return queue_built_frame(state,
        gateway_client::build_question_respond_frame(answer.request_id, answer.answer_text, std::move(answer.answers),
            std::move(answer.questions), answer.attachments, std::move(answer.attachment_answers), answer.session_id,
            answer.turn_id, command_id));
}

// An absent session id is allowed through to the builder.
std::expected<void, std::string> set_planning_mode(GatewayRuntimeState& state,
    std::optional<std::string> const& session_id, bool enabled)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_planning");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_planning_set_frame(session_id, enabled, command_id));
}

// Unlike the plan and question answers, this one waits for the reply, because the page must learn
// whether the decision took effect. The id therefore needs its workspace prefix.
std::expected<void, std::string> permission_response(GatewayRuntimeState& state, std::string const& request_id,
    std::string const& decision, std::optional<std::string> const& trace_id)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_permission");
    auto frame = gateway_client::build_permission_respond_frame(request_id, decision, trace_id, command_id);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    // An error here means that no usable reply came or that the Gateway answered with an error. A
    // reply with data still has to pass the test below.
    auto data = dispatch_workspace_query(state, command_id, *frame);
    if (!data)
        return std::unexpected(std::move(data.error()));
    // Only a JSON true counts as accepted. A missing field, the text "true" or the number 1 all
    // fall through to the error.
    auto const* accepted = member(*data, "accepted");
    if (accepted && accepted->is_boolean() && accepted->get<bool>())
        return {};
    // With {"accepted": false, "error": {"message": "expired"}} the caller gets "expired". Without
    // an error object, or without a text in its message, the fixed text below is used.
    auto const* error = object_member(*data, "error");
    if (auto const* message = error ? text_member(*error, "message") : nullptr)
        return std::unexpected(*message);
    return std::unexpected(std::string("Permission response was not accepted"));
}

std::expected<nlohmann::json, std::string> permission_mode_get(GatewayRuntimeState& state)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_permission_mode_get");
    return dispatch_workspace_query(state, command_id,
        gateway_client::build_gateway_command_frame("permission.mode.get", nlohmann::json::object(), std::nullopt,
            command_id));
}

// The mode is judged by the builder alone; its refusal is returned before anything is queued or
// parked.
std::expected<nlohmann::json, std::string> permission_mode_set(GatewayRuntimeState& state, std::string const& mode)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_workspace_permission_mode_set");
    auto frame = gateway_client::build_permission_mode_set_frame(mode, command_id);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    return dispatch_workspace_query(state, command_id, *frame);
}

} // namespace gateway_commands
