/*
 * Keeps the one-shot waiters of sends in flight and builds the failure records they can be
 * answered with. A waiter is registered under its command id; resolve then answers that one id, or
 * fail_all answers them all, while the sending side blocks in wait_for_send_acceptance. Answering
 * takes the sender out of the table, so a registration gets at most one outcome.
 */
#include "gateway/runtime/send_acceptance.h"

#include <utility>

namespace gateway_runtime::send_acceptance {

namespace {

constexpr std::string_view SEND_PREFIX = "runtime-gateway.send.";
constexpr std::string_view IDENTITY_PREFIX = "runtime-gateway.identity.";

} // namespace

GatewaySendFailure GatewaySendFailure::terminal(std::string code, std::string message)
{
    return { std::move(code), std::move(message), false };
}

GatewaySendFailure GatewaySendFailure::retryable_failure(std::string code, std::string message)
{
    return { std::move(code), std::move(message), true };
}

nlohmann::ordered_json to_json(GatewaySendFailure const& failure)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = failure.code;
    out["message"] = failure.message;
    out["retryable"] = failure.retryable;
    return out;
}

AcceptanceWaiter GatewaySendAcceptanceRegistry::register_waiter(std::string command_id)
{
    // The callback gets the sender already held under this id, so the displaced waiter reads a
    // retryable failure.
    return m_waiters.insert(std::move(command_id), [](WaiterTable<AcceptanceOutcome>::Sender& older) {
        (void)older.send(std::unexpected(GatewaySendFailure::retryable_failure("runtime-gateway.send.superseded",
            "A newer acceptance waiter replaced the previous command waiter.")));
    });
}

void GatewaySendAcceptanceRegistry::resolve(std::string_view command_id, AcceptanceOutcome outcome)
{
    if (auto sender = m_waiters.take(command_id))
        (void)sender->send(std::move(outcome));
}

void GatewaySendAcceptanceRegistry::fail_all(GatewaySendFailure const& failure)
{
    for (auto& sender : m_waiters.take_all())
        (void)sender.send(std::unexpected(failure));
}

std::expected<AcceptanceOutcome, AcceptanceWaitEnd> wait_for_send_acceptance(AcceptanceWaiter& waiter,
    runtime::Duration deadline)
{
    // Two layers: the outer result tells whether an answer came, the inner one whether it was an
    // acceptance or a failure.
    auto received = waiter.receive_for(deadline);
    if (received)
        return std::move(*received);
    if (received.error() == runtime::ReceiveError::TimedOut)
        return std::unexpected(AcceptanceWaitEnd::TimedOut);
    return std::unexpected(AcceptanceWaitEnd::Closed);
}

GatewaySendFailure as_identity_control_failure(GatewaySendFailure failure)
{
    // The prefix ends in a dot, so the 20-character "runtime-gateway.send" stays as it is, while
    // "runtime-gateway.send.x" becomes "runtime-gateway.identity.x".
    if (failure.code.size() > 20 && failure.code.starts_with(SEND_PREFIX))
        failure.code = std::string(IDENTITY_PREFIX) + failure.code.substr(SEND_PREFIX.size());
    return failure;
}

} // namespace gateway_runtime::send_acceptance
