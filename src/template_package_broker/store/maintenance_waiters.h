#pragma once

// The one request and reply channel between the template subsystems and the
// Gateway core: a control frame {"name","params","requestId","type"} on the
// Gateway's stdin, answered by one "template.maintenance.result" frame that
// the stdout router hands to resolve_template_maintenance_frame. Requests
// meet the resolver only in the waiter table, whose lock is held for one
// insert or removal; the resolver runs on the Gateway's pump and never waits.
// Every failure of the channel itself is MAINTENANCE_RECOVERY_REQUIRED; the
// Gateway core's own codes pass through.

#include "gateway/runtime/waiter_table.h"
#include "template_package_broker/store/reply_clock.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

inline constexpr std::string_view MAINTENANCE_RESULT = "template.maintenance.result";
inline constexpr std::chrono::seconds CONTROL_REPLY_LIMIT { 30 };

namespace maintenance_waiters {

using Outcome = Result<nlohmann::json>;
using Table = gateway_runtime::WaiterTable<Outcome>;

// Process-wide, made empty on first use.
Table& waiters();

} // namespace maintenance_waiters

// Held from the moment a request's waiter is registered: whichever way the
// request ends, its entry goes with it.
using MaintenanceRequestCleanup = maintenance_waiters::Table::Wait;

// Blocks the calling thread until the reply, the deadline (30 s from the
// call on `clock`, shortened in a test build) or a closed waiter; no state
// (null) or a frame that cannot be queued fails at once. The frame is queued
// on the calling thread, so a caller on any pool needs no other thread. The
// reply's "result" (null when absent), or the mapped error text.
[[nodiscard]] Result<nlohmann::json> request_template_control(gateway_runtime::GatewayRuntimeState* state,
    std::string_view name, nlohmann::json params, ReplyClock const& clock = steady_reply_clock());

// The same under the calling thread's cancellation scope: a scope cancelled
// already sends nothing, and a cancel while waiting ends the wait with
// CANCELLED at once and takes the waiter's entry with it, so a later reply
// finds none and is dropped.
[[nodiscard]] Result<nlohmann::json> request_template_control_cancellable(gateway_runtime::GatewayRuntimeState* state,
    std::string_view name, nlohmann::json params, ReplyClock const& clock = steady_reply_clock());

// What a failed reply means for the requester, by the error's code and
// details (exposed for the tables and the fuzz target).
std::string maintenance_reply_error(nlohmann::json const& frame);

// True when the frame is a maintenance result, whether or not a waiter took
// it (one that none takes is logged and dropped); false, and nothing
// changed, for any other frame.
bool resolve_template_maintenance_frame(nlohmann::json const& frame);

} // namespace template_package_broker
