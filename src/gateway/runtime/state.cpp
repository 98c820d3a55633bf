/*
 * Keeps the status of a child process and the handles used to reach it, for several threads at
 * once. Every mark_ method edits the diagnostics through transition, which holds the lock and
 * stamps the time; those that end a life go through end_transition, which first empties the pid
 * and sender slots. Readers get copies, which to_json turns into the JSON answer. mark_starting
 * has to come before mark_ready, because it makes the instance id that require_runtime_instance
 * compares. Events take another path and go straight to the sink, with no slot lock taken.
 */
#include "gateway/runtime/state.h"

#include "logging/log.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <unistd.h>

namespace gateway_runtime {

namespace {

template <typename T>
nlohmann::ordered_json optional_json(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    // Parentheses matter here: with braces the library could take the value as a one-element
    // array.
    return nlohmann::ordered_json(*value);
}

// No retry pending and no outcome of an earlier step.
void clear_outcome(GatewayDiagnosticsSnapshot& d)
{
    d.retry_delay_ms.reset();
    d.last_error.reset();
    d.last_exit_reason.reset();
}

std::string new_runtime_instance_id()
{
    // Kept here so every start takes the next number, the first one 0.
    static std::atomic<std::uint64_t> NEXT_INSTANCE { 0 };
    // fetch_add hands back the old number, so two threads starting at once still get different
    // ones.
    auto const instance = NEXT_INSTANCE.fetch_add(1);
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives 0, since a minus sign would add a dash to an id whose parts
    // are split by dashes. Process 7 at 100 ns with number 0 gives "7-100-0".
    return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(instance);
}

} // namespace

std::string_view status_text(GatewayStatus status)
{
    // There is no default label, so a compiler can warn when a new status is left out. Disabled
    // leaves the switch to share the final return.
    switch (status) {
    case GatewayStatus::Initializing:
        return "initializing";
    case GatewayStatus::Starting:
        return "starting";
    case GatewayStatus::Ready:
        return "ready";
    case GatewayStatus::Restarting:
        return "restarting";
    case GatewayStatus::Unavailable:
        return "unavailable";
    case GatewayStatus::Exited:
        return "exited";
    case GatewayStatus::Disabled:
        break;
    }
    return "disabled";
}

nlohmann::ordered_json to_json(GatewayDiagnosticsSnapshot const& s)
{
    // An ordered object prints its keys in the order they are first assigned, so moving one of
    // these lines changes the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = status_text(s.status);
    out["runtimeInstanceId"] = optional_json(s.runtime_instance_id);
    out["pid"] = optional_json(s.pid);
    out["attempt"] = s.attempt;
    out["disabled"] = s.disabled;
    out["gatewayPath"] = optional_json(s.gateway_path);
    out["nodeBinary"] = optional_json(s.node_binary);
    out["retryDelayMs"] = optional_json(s.retry_delay_ms);
    out["version"] = optional_json(s.version);
    out["schema"] = optional_json(s.schema);
    // A stored JSON null and an empty slot both come out as null; only the snapshot itself tells
    // them apart.
    out["health"] = optional_json(s.health);
    out["capability"] = optional_json(s.capability);
    out["lastError"] = optional_json(s.last_error);
    out["lastExitReason"] = optional_json(s.last_exit_reason);
    out["updatedAtMs"] = s.updated_at_ms;
    return out;
}

std::uint64_t unix_time_ms()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would wrap to a huge time.
    if (since_epoch.count() < 0)
        return 0;
    // The clock's own count is signed 64-bit nanoseconds, so its milliseconds
    // always fit.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

GatewayRuntimeState::GatewayRuntimeState(EventSink sink, EncodedEventSink encoded_sink)
    : m_sink(std::move(sink))
    , m_encoded_sink(std::move(encoded_sink))
{
    m_diagnostics.updated_at_ms = unix_time_ms();
}

GatewayDiagnosticsSnapshot GatewayRuntimeState::snapshot() const
{
    // The copy is made under the lock, so its fields belong to one moment, though it may be out of
    // date once returned.
    std::lock_guard lock(m_diagnostics_mutex);
    return m_diagnostics;
}

std::optional<CommandSender> GatewayRuntimeState::command_tx() const
{
    std::lock_guard lock(m_command_mutex);
    return m_command_tx;
}

std::optional<RestartSender> GatewayRuntimeState::restart_tx() const
{
    std::lock_guard lock(m_restart_mutex);
    return m_restart_tx;
}

void GatewayRuntimeState::set_command_tx(std::optional<CommandSender> sender)
{
    std::unique_lock lock(m_command_mutex);
    std::swap(m_command_tx, sender);
    lock.unlock();
    // `sender` now holds the previous one; it goes outside the lock.
}

void GatewayRuntimeState::set_restart_tx(std::optional<RestartSender> sender)
{
    std::unique_lock lock(m_restart_mutex);
    std::swap(m_restart_tx, sender);
    lock.unlock();
}

std::optional<std::uint32_t> GatewayRuntimeState::take_pid()
{
    // Reading and clearing are one step under the lock, so of two callers only one gets the id. A
    // stored 0 comes back as 0, not as none.
    std::lock_guard lock(m_pid_mutex);
    return std::exchange(m_pid, std::nullopt);
}

template <typename Change>
void GatewayRuntimeState::transition(Change&& change)
{
    // The mutex is not recursive: a change that calls snapshot() or a mark_ method on this state
    // would deadlock. The stamp comes last and overwrites whatever the change wrote to
    // updated_at_ms.
    std::lock_guard lock(m_diagnostics_mutex);
    change(m_diagnostics);
    m_diagnostics.updated_at_ms = unix_time_ms();
}

void GatewayRuntimeState::with_diagnostics_mut(std::function<void(GatewayDiagnosticsSnapshot&)> const& change)
{
    transition(change);
}

void GatewayRuntimeState::clear_process_and_senders()
{
    // The locks are taken one after the other, so another thread can see the pid gone while a
    // sender is still there.
    set_gateway_pid(*this, std::nullopt);
    set_command_tx(std::nullopt);
    set_restart_tx(std::nullopt);
}

template <typename Change>
void GatewayRuntimeState::end_transition(GatewayStatus status, Change&& change)
{
    clear_process_and_senders();
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = status;
        d.pid.reset();
        d.retry_delay_ms.reset();
        // Runs after the resets, so the caller's change has the last word on every field but the
        // stamp.
        change(d);
    });
}

void GatewayRuntimeState::mark_starting(std::uint32_t attempt)
{
    // Built before the lock is taken, which keeps the clock and string work out of it.
    auto id = new_runtime_instance_id();
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = GatewayStatus::Starting;
        d.runtime_instance_id = std::move(id);
        d.attempt = attempt;
        d.disabled = false;
        // The diagnostics pid, the paths and the stored answers are not touched, so they show the
        // previous life until new ones arrive.
        clear_outcome(d);
    });
}

void GatewayRuntimeState::mark_control_plane_data(std::string_view method, nlohmann::json data)
{
    // The data is moved only in the branch that matches. No other mark_ method clears these slots,
    // so an answer outlasts a restart until the next one overwrites it.
    transition([&](GatewayDiagnosticsSnapshot& d) {
        if (method == "runtime.version.get")
            d.version = std::move(data);
        else if (method == "runtime.schema.get")
            d.schema = std::move(data);
        else if (method == "runtime.health.get")
            d.health = std::move(data);
        else if (method == "capability.list")
            d.capability = std::move(data);
    });
}

void GatewayRuntimeState::mark_ready(std::uint32_t pid, std::string node_binary, std::string gateway_path)
{
    // The attempt and the instance id stay as they were. The pid set here is only the diagnostics
    // copy; take_pid reads the slot that set_gateway_pid fills.
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = GatewayStatus::Ready;
        d.pid = pid;
        d.disabled = false;
        d.gateway_path = std::move(gateway_path);
        d.node_binary = std::move(node_binary);
        clear_outcome(d);
    });
}

// The attempt is left as it is: rewriting a value read under an earlier lock
// would undo an attempt another thread stored in between.
void GatewayRuntimeState::mark_runtime_error(std::string reason)
{
    // Unlike mark_unavailable, this leaves the pid and both sender slots alone.
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = GatewayStatus::Unavailable;
        d.retry_delay_ms.reset();
        d.last_error = std::move(reason);
    });
}

void GatewayRuntimeState::mark_send_restarting(std::string reason)
{
    // Only the command slot is emptied; the restart sender, the pid and any retry delay stay.
    set_command_tx(std::nullopt);
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = GatewayStatus::Restarting;
        d.last_error = std::move(reason);
    });
}

void GatewayRuntimeState::mark_lifecycle_closed()
{
    end_transition(GatewayStatus::Exited,
        [](GatewayDiagnosticsSnapshot& d) { d.last_exit_reason = "gateway lifecycle closed"; });
}

void GatewayRuntimeState::mark_unavailable(std::uint32_t attempt, std::string message)
{
    // An earlier last_exit_reason stays and can be read beside the new error.
    end_transition(GatewayStatus::Unavailable, [&](GatewayDiagnosticsSnapshot& d) {
        d.attempt = attempt;
        d.last_error = std::move(message);
    });
}

void GatewayRuntimeState::mark_exited(std::uint32_t attempt, std::string reason)
{
    // Here it is last_error that stays, next to the new exit reason.
    end_transition(GatewayStatus::Exited, [&](GatewayDiagnosticsSnapshot& d) {
        d.attempt = attempt;
        d.last_exit_reason = std::move(reason);
    });
}

void GatewayRuntimeState::mark_restart_scheduled(std::uint32_t attempt, std::uint64_t delay_ms)
{
    // Earlier texts stay, so they can still be read during the wait. Arguments 4 and 2000 show
    // attempt 4 with a delay of 2000 ms.
    transition([&](GatewayDiagnosticsSnapshot& d) {
        d.status = GatewayStatus::Restarting;
        d.attempt = attempt;
        d.retry_delay_ms = delay_ms;
    });
}

void GatewayRuntimeState::mark_disabled()
{
    end_transition(GatewayStatus::Disabled, [](GatewayDiagnosticsSnapshot& d) {
        d.disabled = true;
        clear_outcome(d);
    });
}

void GatewayRuntimeState::close_runtime_channels()
{
    // Senders go first: whoever asks for one from now on gets none, and then the waiters already
    // registered are failed. The pid slot and the diagnostics are not changed.
    set_command_tx(std::nullopt);
    set_restart_tx(std::nullopt);
    m_acceptance.fail_all(send_acceptance::GatewaySendFailure::retryable_failure(
        "runtime-gateway.send.process_restarting", "Runtime Gateway process stopped before accepting the turn."));
}

send_acceptance::AcceptanceWaiter GatewayRuntimeState::register_send_acceptance(std::string command_id)
{
    return m_acceptance.register_waiter(std::move(command_id));
}

std::expected<void, std::string> GatewayRuntimeState::require_runtime_instance(
    std::string_view runtime_instance_id) const
{
    // One snapshot gives status and id from the same moment; two reads could pair a ready status
    // with another life's id.
    auto const s = snapshot();
    if (s.status == GatewayStatus::Ready && s.runtime_instance_id && *s.runtime_instance_id == runtime_instance_id)
        return {};
    return std::unexpected(std::string("runtime-gateway.turn_recovery.instance_changed"));
}

void set_gateway_pid(GatewayRuntimeState& state, std::optional<std::uint32_t> pid)
{
    std::lock_guard lock(state.m_pid_mutex);
    state.m_pid = pid;
}

void emit_gateway_event(GatewayRuntimeState const& state, std::string_view name, nlohmann::json const& payload)
{
    auto const& sink = state.event_sink();
    // Calling an empty std::function would throw, so a state built without a sink drops its events
    // here.
    if (!sink)
        return;
    auto sent = sink(name, payload);
    if (!sent) {
        logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
            "failed to emit " + std::string(name) + ": " + sent.error());
    }
}

void emit_gateway_data_event(GatewayRuntimeState const& state, std::string_view name, std::uint32_t pid,
    nlohmann::json data)
{
    // The status text is fixed, not read from the diagnostics.
    emit_gateway_event(state, name,
        nlohmann::json { { "data", std::move(data) }, { "pid", pid }, { "status", "ready" } });
}

} // namespace gateway_runtime
