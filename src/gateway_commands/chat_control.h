#pragma once

// The bodies of the page commands that send and control a conversation turn:
// the chat send, steering, aborting, forcing an answer, compacting, the
// computer-use controls, and creating and resetting a session. Each checks
// its own arguments before it takes a command id, so a refused call sends
// nothing and leaves the id counter as it was. Every call blocks its task
// until the frame is queued, and the waiting ones until their reply.

#include "gateway/client/turn.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/send_dispatch.h"
#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;
using gateway_runtime::send_acceptance::GatewaySendFailure;

inline constexpr std::chrono::seconds STEER_REPLY_DEADLINE { 30 };

// One turn: "session.send" for the modes "chat", "code" and "cowork",
// "cua.send" for "cua" (compared after trimming). `turn.attachments` holds
// the page's attachments as given; they are normalised here. Done once the
// Gateway has accepted the turn.
std::expected<void, GatewaySendFailure> send_message(GatewayRuntimeState& state,
    gateway_client::TurnSendFrameInput turn,
    runtime::Duration acceptance_deadline = gateway_runtime::SEND_ACCEPTANCE_DEADLINE);

// Adds a user message to the running turn; the Gateway's answer.
std::expected<nlohmann::json, std::string> steer(GatewayRuntimeState& state, std::string const& message,
    std::string const& mode, std::optional<std::string> const& session_id,
    runtime::Duration deadline = STEER_REPLY_DEADLINE);

struct AbortRequest {
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    bool recover_interrupted = false;
    std::optional<std::string> recovery_policy;
    std::optional<std::string> recovery_token;
    std::optional<std::string> runtime_instance_id;
};

// Stops the running turn. With `recover_interrupted` the Gateway also
// recovers an interrupted turn, and the call waits until it says it has
// started; a recovery policy binds the call to the Gateway life the page saw.
std::expected<void, std::string> abort_turn(GatewayRuntimeState& state, AbortRequest const& request);

// Makes the Gateway finish the running turn now; no mode means "chat".
std::expected<void, std::string> force_answer(GatewayRuntimeState& state, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id);

// Asks the Gateway to compact the session's context; no mode means "chat".
std::expected<void, std::string> compact(GatewayRuntimeState& state, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id);

// "cua.abort", with the session id when one is given.
std::expected<void, std::string> abort_cua(GatewayRuntimeState& state, std::optional<std::string> const& session_id);

// Only the exact word "end" ends the waiting computer-use run; anything else
// lets it continue.
std::expected<void, std::string> cua_wait_decision(GatewayRuntimeState& state, std::string const& request_id,
    std::string const& decision);

struct NewChatRequest {
    std::string mode;
    std::optional<std::string> session_id;
    std::optional<std::string> visibility;
    std::optional<std::string> source;
    std::optional<std::string> scope;
    std::optional<std::string> work_dir;
};

// "session.create"; the Gateway's answer. A refusal of the frame is
// "runtime-gateway.session_create.invalid".
command_state::SessionReply new_chat(GatewayRuntimeState& state, NewChatRequest const& request);

// "session.reset"; the Gateway's answer. A blank session id is
// "runtime-gateway.session_reset.invalid".
command_state::SessionReply reset_session(GatewayRuntimeState& state, std::string const& session_id);

} // namespace gateway_commands
