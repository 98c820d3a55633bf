/*
 * Admits execution requests from the running Gateway process, runs them off the calling thread and
 * reports each outcome as a result frame. admit_request() enters a request in a mutex-guarded
 * table and spawns a task; that task starts a worker, applies the deadline, removes the entry and
 * sends the result. Cancels reach running work through the Cancellation stored in the table, which
 * relies on its copies sharing one state. The mutex covers table access only and is not held while
 * work runs.
 */
#include "template_package_broker/execution/execution_requests.h"

#include "gateway/runtime/command_queue.h"
#include "template_package_broker/connectors/skill_verification.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace template_package_broker::execution {

namespace {

using nlohmann::json;
using RequestKey = std::pair<std::uint32_t, std::string>;

constexpr std::string_view REQUEST_ID_PREFIX = "texec_";
// A name not listed here is dropped at admission without an answer, so a new operation must be
// added here as well as in execute().
constexpr std::array<std::string_view, 5> OPERATIONS { "verify", "inspect", "prepare", "capabilities", "stage-connector" };

// The process id is part of the key, so the same request id from another Gateway process is a
// separate request.
struct RequestTable {
    std::mutex mutex;
    std::map<RequestKey, ActiveRequest> entries;
};

// Never deleted, so tasks still running at process exit do not meet a destroyed table.
RequestTable& requests()
{
    static auto* table = new RequestTable;
    return *table;
}

// Absent members read as null, so a member missing from both the request and its cancel compares
// equal.
json member_or_null(json const& frame, char const* key)
{
    auto const found = frame.find(key);
    return found != frame.end() ? *found : json();
}

// Frames from an earlier Gateway process fail this test, as does any frame when no process id is
// known.
bool from_running_gateway(gateway_runtime::GatewayRuntimeState const* gateway, std::uint32_t pid)
{
    if (!gateway)
        return false;
    auto const current = gateway->snapshot().pid;
    return current && *current == pid;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void remove_request(RequestKey const& key)
{
    auto& table = requests();
    std::lock_guard lock(table.mutex);
    table.entries.erase(key);
}

// The request from worker to result frame.
void handle_request(ExecutionHost const& host, json const& frame, std::uint32_t pid,
    execution_cancel::Cancellation const& cancellation)
{
    // The worker gets its own copies of the function and frame, because it may still be running
    // when this function returns after the second timeout.
    auto worker = execution_cancel::run_worker(*host.workers, cancellation,
        [execute = host.execute, frame]() -> Result<json> { return execute(frame); });
    // With a deadline of 30 s, work that never ends is answered after about 60 s: one wait before
    // the cancel and one after it.
    auto ended = worker.join_for(host.deadline);
    if (!ended && ended.error() == runtime::JoinError::TimedOut) {
        // The deadline asks the work to stop, and its answer waits for it:
        // every wait of the work ends on the cancel and its file steps stop
        // within a chunk. Work that still runs a deadline later is answered
        // as cancelled, so this task never waits without a limit.
        cancellation.cancel();
        ended = worker.join_for(host.deadline);
    }
    // Work that ends during the second wait still reports its own result. A join that fails for a
    // reason other than time becomes STAGE_FAILED.
    Result<json> outcome = ended ? std::move(*ended)
        : ended.error() == runtime::JoinError::TimedOut ? Result<json>(fail(CANCELLED))
                                                         : Result<json>(fail(STAGE_FAILED));
    auto const request_id = frame.at("requestId").get<std::string>();
    // Removed before the result is sent, so the id is free again by the time the Gateway can react
    // to the answer.
    remove_request({ pid, request_id });
    if (host.gateway)
        (void)gateway_runtime::dispatch_template_execution_result(*host.gateway, pid, result_frame(request_id, outcome));
}

} // namespace

bool valid_request_id(json const& frame)
{
    auto const found = frame.find("requestId");
    if (found == frame.end() || !found->is_string())
        return false;
    auto const& id = found->get_ref<std::string const&>();
    // The prefix has 6 characters, so a valid id has 6 + 32 = 38; hex digits of either case pass.
    return id.size() == REQUEST_ID_PREFIX.size() + 32 && id.starts_with(REQUEST_ID_PREFIX)
        && std::ranges::all_of(std::string_view(id).substr(REQUEST_ID_PREFIX.size()), is_hex_digit);
}

// Frames that fail these checks are dropped silently, with no result frame.
void admit_request(ExecutionHost const& host, std::uint32_t pid, json const& frame)
{
    if (!frame.is_object() || !from_running_gateway(host.gateway.get(), pid) || !valid_request_id(frame))
        return;
    auto const operation = frame.find("operation");
    if (operation == frame.end() || !operation->is_string()
        || std::ranges::find(OPERATIONS, operation->get_ref<std::string const&>()) == OPERATIONS.end())
        return;
    RequestKey key { pid, frame.at("requestId").get<std::string>() };
    execution_cancel::Cancellation cancellation;
    {
        // The entry must exist before the task is spawned: a cancel arriving at once then finds
        // it, and the task cannot remove it before it is inserted.
        auto& table = requests();
        std::lock_guard lock(table.mutex);
        // A duplicate gets no answer of its own; the first goes on.
        if (!table.entries
                 .try_emplace(key, ActiveRequest { member_or_null(frame, "profileId"), member_or_null(frame, "companyId"),
                                        cancellation })
                 .second)
            return;
    }
    (void)host.tasks->spawn([host, frame, pid, cancellation] { handle_request(host, frame, pid, cancellation); });
}

void cancel_request(gateway_runtime::GatewayRuntimeState const* gateway, std::uint32_t pid, json const& frame)
{
    if (!frame.is_object() || !from_running_gateway(gateway, pid) || !valid_request_id(frame))
        return;
    auto& table = requests();
    std::lock_guard lock(table.mutex);
    auto const found = table.entries.find({ pid, frame.at("requestId").get<std::string>() });
    if (found == table.entries.end())
        return;
    // A cancel must name the same profile and company as the request, or it is ignored. The entry
    // stays until the request's own task removes it.
    if (found->second.profile_id == member_or_null(frame, "profileId")
        && found->second.company_id == member_or_null(frame, "companyId"))
        found->second.cancellation.cancel();
}

// Only signals the requests; their tasks still end and erase their entries themselves.
void cancel_process(std::uint32_t pid)
{
    auto& table = requests();
    std::lock_guard lock(table.mutex);
    for (auto& [key, request] : table.entries) {
        if (key.first == pid)
            request.cancellation.cancel();
    }
}

json result_frame(std::string const& request_id, Result<json> const& outcome)
{
    json frame { { "name", "template.execution.result" }, { "requestId", request_id }, { "type", "control" },
        { "ok", outcome.has_value() } };
    if (outcome) {
        frame["data"] = *outcome;
    } else {
        // The Gateway learns only these two causes; the rest stay here.
        bool const passed = outcome.error() == CANCELLED || outcome.error() == IDENTITY_CHANGED;
        // Takes the error's text only when it is one of the two; STAGE_FAILED, for example, goes
        // out as the general prepare failure.
        frame["error"] = { { "code", passed ? outcome.error() : std::string("template.package.prepare_failed") } };
    }
    return frame;
}

runtime::ThreadPool& request_task_pool()
{
    static auto* pool = new runtime::ThreadPool(runtime::ThreadPool::growing("texec-request", 256));
    return *pool;
}

// Kept apart from the task pool because each task blocks while its worker runs; in a shared pool,
// waiting tasks could hold the threads their workers need.
runtime::ThreadPool& request_worker_pool()
{
    static auto* pool = new runtime::ThreadPool(runtime::ThreadPool::growing("texec-worker", 256));
    return *pool;
}

std::size_t active_request_count()
{
    auto& table = requests();
    std::lock_guard lock(table.mutex);
    return table.entries.size();
}

} // namespace template_package_broker::execution
