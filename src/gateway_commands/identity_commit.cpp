/*
 * Commits a configuration to the Gateway as a two-sided transaction. set_config_snapshot derives
 * an identity snapshot, opens a transition on it, sends the configuration through
 * dispatch_identity_control_frame and blocks there for the answer. Acceptance leads to a confirm
 * and a refusal or timeout to an abort, both on that same snapshot. One command id ties the
 * waiter, the frame and the acceptance together.
 */
#include "gateway_commands/identity_commit.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/send_dispatch.h"

namespace gateway_commands {

using gateway_runtime::send_acceptance::GatewaySendFailure;

// Wraps the texts of the local steps, which are parsing, beginning and confirming; failures of the
// exchange with the Gateway carry codes of their own.
GatewaySendFailure identity_state_failure(std::string_view message)
{
    return GatewaySendFailure::terminal("runtime-gateway.identity.state_invalid", std::string(message));
}

std::expected<void, GatewaySendFailure> dispatch_identity_control_frame(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    namespace acceptance = gateway_runtime::send_acceptance;
    // Registered before the frame can reach the Gateway, so an acceptance
    // that comes at once is kept.
    auto waiter = state.register_send_acceptance(command_id);
    // A frame that was not queued can bring no acceptance, so the waiter is dropped at once
    // instead of running out the deadline.
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, frame); !queued) {
        waiter.clear();
        return std::unexpected(gateway_runtime::control_dispatch_failure(queued.error()));
    }
    auto outcome = acceptance::wait_for_send_acceptance(waiter, deadline);
    waiter.clear();
    // Two results are nested here: the outer one says whether an answer came before the wait
    // ended, the inner one whether the Gateway accepted. An outer value holding an inner error is
    // therefore a refusal by the Gateway, not a timeout.
    if (outcome && *outcome)
        return {};
    if (outcome)
        return std::unexpected(acceptance::as_identity_control_failure(std::move(outcome->error())));
    if (outcome.error() == acceptance::AcceptanceWaitEnd::Closed) {
        return std::unexpected(GatewaySendFailure::retryable_failure("runtime-gateway.identity.channel_closed",
            "Runtime Gateway identity confirmation channel closed before the matching result."));
    }
    return std::unexpected(GatewaySendFailure::retryable_failure("runtime-gateway.identity.acceptance_timeout",
        "Runtime Gateway did not commit the identity snapshot before the deadline."));
}

std::expected<void, GatewaySendFailure> set_config_snapshot(gateway_runtime::GatewayRuntimeState& state,
    nlohmann::json config, std::optional<std::string> const& trace_id, runtime::Duration deadline)
{
    // Parsing has to come before the frame is built, because building it moves `config` away.
    auto snapshot = mcp_editable_config::parse_cloud_identity_snapshot(config);
    if (!snapshot)
        return std::unexpected(identity_state_failure(snapshot.error()));
    // Up to this point no transition is open, so these two early returns need no abort; each later
    // failure does.
    if (auto begun = mcp_editable_config::begin_cloud_identity_transition(*snapshot); !begun)
        return std::unexpected(identity_state_failure(begun.error()));

    auto const command_id = gateway_client::next_gateway_command_id("desktop_config_snapshot");
    auto const frame = gateway_client::build_config_set_snapshot_frame(std::move(config), trace_id, command_id);
    if (auto accepted = dispatch_identity_control_frame(state, command_id, frame, deadline); !accepted) {
        // Another commit may have replaced the pending snapshot; its abort
        // failing then is expected.
        (void)mcp_editable_config::abort_cloud_identity_transition(*snapshot);
        return std::unexpected(std::move(accepted.error()));
    }
    // When confirming fails, the caller gets the confirm's error; the result of the abort that
    // follows is dropped.
    if (auto confirmed = mcp_editable_config::confirm_cloud_identity_transition(*snapshot); !confirmed) {
        (void)mcp_editable_config::abort_cloud_identity_transition(*snapshot);
        return std::unexpected(identity_state_failure(confirmed.error()));
    }
    return {};
}

} // namespace gateway_commands
