#pragma once

// Turn acceptance: a chat send registers a one-shot waiter under its command
// id before its frame is queued, and the stdout router answers it with
// "accepted" or a failure. Failures travel as GatewaySendFailure records, the
// rejection value the page sees.

#include "gateway/runtime/waiter_table.h"
#include "runtime/clock.h"

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime::send_acceptance {

struct GatewaySendFailure {
    std::string code;
    std::string message;
    // The caller may try again; on the send path it also asks for a restart.
    bool retryable = false;

    static GatewaySendFailure terminal(std::string code, std::string message);
    static GatewaySendFailure retryable_failure(std::string code, std::string message);

    bool operator==(GatewaySendFailure const&) const = default;
};

// {"code","message","retryable"} in that order.
nlohmann::ordered_json to_json(GatewaySendFailure const& failure);

// Accepted, or the failure the waiter was answered with.
using AcceptanceOutcome = std::expected<void, GatewaySendFailure>;

using AcceptanceWaiter = WaiterTable<AcceptanceOutcome>::Wait;

class GatewaySendAcceptanceRegistry {
public:
    // A new waiter under the id; an older one under the same id is answered
    // "runtime-gateway.send.superseded". The entry goes when the waiter does.
    AcceptanceWaiter register_waiter(std::string command_id);

    // Answers the waiter of the id after releasing the lock; an id without a
    // waiter, or a waiter that gave up, drops the outcome.
    void resolve(std::string_view command_id, AcceptanceOutcome outcome);

    // Empties the registry and then answers every waiter with `failure`.
    void fail_all(GatewaySendFailure const& failure);

    std::size_t size() const { return m_waiters.size(); }

private:
    WaiterTable<AcceptanceOutcome> m_waiters;
};

enum class AcceptanceWaitEnd {
    Closed,   // the waiter was dropped unanswered
    TimedOut, // nothing came before the deadline
};

// Waits at most `deadline` for the outcome delivered to the waiter.
std::expected<AcceptanceOutcome, AcceptanceWaitEnd> wait_for_send_acceptance(AcceptanceWaiter& waiter,
    runtime::Duration deadline);

// A "runtime-gateway.send." code relabelled "runtime-gateway.identity.";
// every other failure unchanged.
GatewaySendFailure as_identity_control_failure(GatewaySendFailure failure);

} // namespace gateway_runtime::send_acceptance
