/*
 * Turns requests about a conversation turn into Gateway frames and sends each under a fresh
 * command id. Most functions check their arguments, draw the id, build the frame around it and
 * hand it to a dispatcher. Plain aborts, forced answers, compaction and the computer-use controls
 * end once the frame is queued; sends, steering, recovering aborts and the session calls also pass
 * the id to a dispatcher that waits for the Gateway. Refusals and failures come back as the error
 * side of the result.
 */
#include "gateway_commands/chat_control.h"

#include "base/string_utils.h"
#include "gateway/client/attachments.h"
#include "gateway/client/envelope.h"
#include "gateway/client/session.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"

namespace gateway_commands {

namespace {

using command_state::SessionQueryFailure;
using gateway_client::TurnSendFrameInput;

// The match is exact and case-sensitive, so callers trim first. "cua" is not in the list:
// send_message routes it separately, while steer and force_answer refuse it.
bool is_session_turn_mode(std::string_view mode)
{
    return mode == "chat" || mode == "code" || mode == "cowork";
}

// Absent, empty and whitespace-only text count as the same thing, so a page cannot satisfy a
// required id with spaces.
bool is_blank(std::optional<std::string> const& text)
{
    return !text || string_utils::trim(*text).empty();
}

// What a computer-use turn carries; the session turn's other fields are the
// page's and never reach "cua.send".
TurnSendFrameInput computer_use_turn(TurnSendFrameInput turn)
{
    // Starting from an empty input makes this a list of what is allowed: a field added to
    // TurnSendFrameInput later stays out of computer-use turns until it is named here.
    TurnSendFrameInput kept;
    kept.message = std::move(turn.message);
    kept.attachments = std::move(turn.attachments);
    kept.session_id = std::move(turn.session_id);
    kept.session_turn_id = std::move(turn.session_turn_id);
    kept.chat_history_id = std::move(turn.chat_history_id);
    kept.trace_id = std::move(turn.trace_id);
    kept.display_as = std::move(turn.display_as);
    kept.task_title_snapshot = std::move(turn.task_title_snapshot);
    kept.cua_mode = std::move(turn.cua_mode);
    kept.tool_invocations = std::move(turn.tool_invocations);
    kept.work_dir = std::move(turn.work_dir);
    kept.skill_invocation = std::move(turn.skill_invocation);
    return kept;
}

} // namespace

std::expected<void, GatewaySendFailure> send_message(GatewayRuntimeState& state, TurnSendFrameInput turn,
    runtime::Duration acceptance_deadline)
{
    if (is_blank(turn.session_turn_id)) {
        return std::unexpected(GatewaySendFailure::terminal("runtime-gateway.send.session_turn_id_required",
            "Gateway send requires a non-empty sessionTurnId."));
    }
    // `mode` is a view and is not read once `turn` has been moved into a builder; the bool carries
    // the choice from here on.
    std::string_view const mode = string_utils::trim(turn.mode);
    bool const computer_use = mode == "cua";
    // " code " passes after trimming, "Code" is refused, and the message quotes the mode as it
    // came in.
    if (!computer_use && !is_session_turn_mode(mode)) {
        return std::unexpected(GatewaySendFailure::terminal("runtime-gateway.send.mode_unsupported",
            "Gateway send adapter does not support mode: " + turn.mode));
    }

    auto const command_id = gateway_client::next_gateway_command_id(computer_use ? "desktop_cua_send" : "desktop_send");
    // Done before the branch so that both kinds of frame get attachments in the same form.
    turn.attachments = gateway_client::normalize_gateway_attachments(turn.attachments);
    nlohmann::json frame;
    if (computer_use) {
        frame = gateway_client::build_cua_send_frame(computer_use_turn(std::move(turn)), command_id);
    } else {
        // A session turn must not carry a computer-use mode, even when the page filled one in.
        turn.cua_mode.reset();
        frame = gateway_client::build_session_send_frame(std::move(turn), command_id);
    }
    return gateway_runtime::dispatch_gateway_send_frame(state, command_id, frame, acceptance_deadline);
}

std::expected<nlohmann::json, std::string> steer(GatewayRuntimeState& state, std::string const& message,
    std::string const& mode, std::optional<std::string> const& session_id, runtime::Duration deadline)
{
    std::string_view const word = string_utils::trim(mode);
    // Without this test "cua" would still be refused below, but with the general text that does
    // not point to the separate controls.
    if (word == "cua")
        return std::unexpected(std::string("Gateway steer adapter does not support CUA mode; use CUA-specific controls."));
    if (!is_session_turn_mode(word))
        return std::unexpected("Gateway steer adapter does not support mode: " + mode);

    auto const command_id = gateway_client::next_gateway_command_id("desktop_steer");
    auto const frame = gateway_client::build_turn_steer_frame(message, session_id, command_id);
    // The wait is registered under PENDING_MANAGED_SKILL_RESPONSE with this command id, so a
    // change to that table's handling also affects steering. The last two arguments are the error
    // texts for a time-out and for a channel closed without an answer.
    return await_gateway_reply_or_text(state, command_state::PENDING_MANAGED_SKILL_RESPONSE, command_id, frame, deadline,
        "steer.response_timeout", "steer.response_channel_closed");
}

std::expected<void, std::string> abort_turn(GatewayRuntimeState& state, AbortRequest const& request)
{
    if (is_blank(request.session_id))
        return std::unexpected(std::string("Gateway abort adapter requires a sessionId"));
    if (request.recovery_policy) {
        auto const& policy = *request.recovery_policy;
        // A policy is valid only together with recover_interrupted and only as one of these two
        // exact words. "no_tools" with recover_interrupted false is refused, not quietly reduced
        // to a plain abort.
        if (!request.recover_interrupted || (policy != "verified_tools" && policy != "no_tools"))
            return std::unexpected(std::string("runtime-gateway.turn_recovery.invalid_policy"));
        // Comes before the id is drawn and the frame is built, so a policy meant for another
        // Gateway instance sends nothing.
        if (auto same_life = state.require_runtime_instance(request.runtime_instance_id.value_or("")); !same_life)
            return std::unexpected(std::move(same_life.error()));
    }

    auto const command_id = gateway_client::next_gateway_command_id(
        request.recover_interrupted ? "desktop_workspace_turn_recovery" : "desktop_abort");
    auto frame = gateway_client::build_turn_abort_frame(request.session_id, request.turn_id, command_id);
    // A plain abort ends here once its frame is queued; only a recovery goes on to wait for a
    // reply.
    if (!request.recover_interrupted)
        return gateway_runtime::dispatch_gateway_frame(state, frame);

    // These keys must follow the layout that build_turn_abort_frame produces. operator[] creates a
    // missing key instead of failing, so a level renamed in the builder would not show up as an
    // error here.
    auto& params = frame["payload"]["params"];
    params["recoverInterrupted"] = true;
    // The token travels only with a policy: one given without a policy is not sent, and a missing
    // one goes out as an empty string.
    if (request.recovery_policy) {
        params["recoveryPolicy"] = *request.recovery_policy;
        params["recoveryToken"] = request.recovery_token.value_or("");
    }
    // The recovery's outcome reaches the page as frames; the call only
    // waits until the Gateway has taken it on.
    auto reply = dispatch_workspace_query(state, command_id, frame);
    // Only success or failure matters here; the content of the reply is dropped.
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, std::string> force_answer(GatewayRuntimeState& state, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id)
{
    if (is_blank(session_id))
        return std::unexpected(std::string("Gateway force-answer adapter requires a sessionId"));
    // A blank mode passes this check. The builder receives the mode as given, since the trimmed
    // form is used only for the comparison.
    if (!is_blank(mode) && !is_session_turn_mode(string_utils::trim(*mode)))
        return std::unexpected("Gateway force-answer adapter does not support mode: " + *mode);

    auto const command_id = gateway_client::next_gateway_command_id("desktop_force");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_turn_force_complete_frame(mode, session_id, command_id));
}

std::expected<void, std::string> compact(GatewayRuntimeState& state, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id)
{
    auto id = session_id ? string_utils::non_empty_string(*session_id) : std::nullopt;
    if (!id)
        return std::unexpected(std::string("Gateway compact adapter requires a sessionId"));
    // A blank mode ends up as "chat" in the frame, while a blank session id has already been
    // refused above.
    auto const word = mode ? string_utils::non_empty_string(*mode) : std::nullopt;

    // Taken before the builder checks the mode, like every frame a builder
    // may still refuse.
    auto const command_id = gateway_client::next_gateway_command_id("desktop_compact");
    // The mode is not compared with the session modes here. The builder decides, and its refusal
    // comes back through queue_built_frame as this call's error.
    return queue_built_frame(state, gateway_client::build_session_compact_frame(word.value_or("chat"), id, command_id));
}

std::expected<void, std::string> abort_cua(GatewayRuntimeState& state, std::optional<std::string> const& session_id)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_cua_abort");
    auto params = nlohmann::json::object();
    // In contrast to abort_turn, a missing session id does not refuse the call.
    gateway_client::insert_optional_string(params, "sessionId", session_id);
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_gateway_command_frame("cua.abort", std::move(params), std::nullopt, command_id));
}

std::expected<void, std::string> cua_wait_decision(GatewayRuntimeState& state, std::string const& request_id,
    std::string const& decision)
{
    // Nothing is trimmed or case-folded, so "End" and "end " both become "continue".
    std::string const mapped = decision == "end" ? "end" : "continue";
    auto const command_id = gateway_client::next_gateway_command_id("desktop_cua_wait_decision");
    return queue_built_frame(state, gateway_client::build_cua_wait_decision_frame(request_id, mapped, command_id));
}

command_state::SessionReply new_chat(GatewayRuntimeState& state, NewChatRequest const& request)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_create");
    auto frame = gateway_client::build_session_create_frame(request.mode, request.session_id, request.visibility,
        request.source, request.scope, request.work_dir, command_id);
    // The builder does the argument checks for this call, so the id is already drawn when it
    // refuses, but nothing has been dispatched. Its text is wrapped so that the caller sees the
    // same failure type as for a failed query.
    if (!frame)
        return std::unexpected(SessionQueryFailure { "runtime-gateway.session_create.invalid", frame.error(), false });
    return dispatch_session_query(state, command_id, *frame);
}

command_state::SessionReply reset_session(GatewayRuntimeState& state, std::string const& session_id)
{
    // Checked here and not in the builder, so a refused reset draws no command id, unlike a
    // refused new_chat.
    auto id = string_utils::non_empty_string(session_id);
    if (!id) {
        return std::unexpected(SessionQueryFailure { "runtime-gateway.session_reset.invalid",
            "Gateway reset_session requires a non-empty sessionId", false });
    }
    auto const command_id = gateway_client::next_gateway_command_id("desktop_session_reset");
    return dispatch_session_query(state, command_id, gateway_client::build_session_reset_frame(*id, command_id));
}

} // namespace gateway_commands
