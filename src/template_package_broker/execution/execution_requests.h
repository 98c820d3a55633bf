#pragma once

// The native side of the Gateway's template-execution requests. The stdout
// router hands over each "template.execution.request" and
// "template.execution.cancel" frame of the current Gateway process; an
// admitted request gets a task of its own that runs the operation on a
// worker inside the request's cancellation scope, cancels it at the
// deadline and then waits for the worker one deadline more, so no result
// leaves while the operation may still change files unless it ignores the
// cancel that long. The result goes to the
// process that asked and to no other; what cannot be delivered is dropped.
//
// Active requests live in one process-wide table keyed by (Gateway pid,
// request id), its lock held for one lookup, insert, removal or pass.

#include "gateway/runtime/state.h"
#include "runtime/clock.h"
#include "runtime/thread_pool.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace template_package_broker::execution {

inline constexpr std::chrono::seconds REQUEST_DEADLINE { 30 };

struct ActiveRequest {
    nlohmann::json profile_id; // null when the member was absent
    nlohmann::json company_id;
    execution_cancel::Cancellation cancellation;
};

// What admitted requests run with.
struct ExecutionHost {
    // The operation, called on the worker thread inside the scope.
    std::function<Result<nlohmann::json>(nlohmann::json const& frame)> execute;
    // Null while the runtime state is not registered: frames are ignored.
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway;
    // Each request's task waits on its worker, so the two never share a
    // pool: a full pool of waiting tasks would starve their workers.
    runtime::ThreadPool* tasks = nullptr;
    runtime::ThreadPool* workers = nullptr;
    runtime::Duration deadline = REQUEST_DEADLINE;
};

// "texec_" and 32 hex digits of either case, 38 bytes in all.
bool valid_request_id(nlohmann::json const& frame);

// Admits the request (a task of its own starts) or ignores it; never answers
// directly. A duplicate of an active request is ignored.
void admit_request(ExecutionHost const& host, std::uint32_t pid, nlohmann::json const& frame);

// Cancels the active request when its profileId and companyId are the
// frame's (JSON-equal, absent as null); the entry stays for its task.
void cancel_request(gateway_runtime::GatewayRuntimeState const* gateway, std::uint32_t pid, nlohmann::json const& frame);

// Cancels every active request of one Gateway process, removing none.
void cancel_process(std::uint32_t pid);

// The compact result frame, keys sorted; a failure's code is the text itself
// only for CANCELLED and IDENTITY_CHANGED.
nlohmann::json result_frame(std::string const& request_id, Result<nlohmann::json> const& outcome);

// The pool request tasks wait on, made on first use.
runtime::ThreadPool& request_task_pool();

// The pool the operations run on, made on first use: a worker waits for the
// Gateway core, so it keeps off the blocking pool, where file work (an
// import, a listing) would queue behind it.
runtime::ThreadPool& request_worker_pool();

// Requests in the table now (for tests and benchmarks).
std::size_t active_request_count();

} // namespace template_package_broker::execution
