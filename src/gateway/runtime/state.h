#pragma once

// The one managed state through which the application reaches the Gateway
// child: five slots (acceptance registry, process id, command queue sender,
// restart queue sender, diagnostics), each behind its own lock, held for one
// slot operation and never two at once. Page events leave through the sink
// the shell hands in.

#include "gateway/runtime/frame_consumers.h"
#include "gateway/runtime/send_acceptance.h"
#include "runtime/bounded_queue.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 64;
inline constexpr std::size_t RESTART_QUEUE_CAPACITY = 4;

// Items are serialized command frames (no newline) and restart reasons.
using CommandSender = runtime::QueueSender<std::string>;
using RestartSender = runtime::QueueSender<std::string>;

// Delivers one page event to every window, or says why it could not.
using EventSink = std::function<std::expected<void, std::string>(std::string_view name, nlohmann::json const& payload)>;
// The same with the payload already JSON text, which the sink passes on as
// it is: a frame read from the child reaches the page without being written
// out again.
using EncodedEventSink = std::function<std::expected<void, std::string>(std::string_view name, std::string payload_json)>;

enum class GatewayStatus { Initializing, Starting, Ready, Restarting, Unavailable, Exited, Disabled };

// "initializing", "starting", "ready", ...
std::string_view status_text(GatewayStatus status);

struct GatewayDiagnosticsSnapshot {
    GatewayStatus status = GatewayStatus::Initializing;
    // "<own pid>-<unix ns>-<instance counter>", new for every start.
    std::optional<std::string> runtime_instance_id;
    std::optional<std::uint32_t> pid;
    std::uint32_t attempt = 0;
    bool disabled = false;
    std::optional<std::string> gateway_path;
    std::optional<std::string> node_binary;
    std::optional<std::uint64_t> retry_delay_ms;
    std::optional<nlohmann::json> version;
    std::optional<nlohmann::json> schema;
    std::optional<nlohmann::json> health;
    std::optional<nlohmann::json> capability;
    std::optional<std::string> last_error;
    std::optional<std::string> last_exit_reason;
    std::uint64_t updated_at_ms = 0;
};

// The answer of "get_gateway_diagnostics": keys in field order, absent
// values as null.
nlohmann::ordered_json to_json(GatewayDiagnosticsSnapshot const& snapshot);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms();

struct GatewayRuntimeState {
    explicit GatewayRuntimeState(EventSink sink = {}, EncodedEventSink encoded_sink = {});
    GatewayRuntimeState(GatewayRuntimeState const&) = delete;
    GatewayRuntimeState& operator=(GatewayRuntimeState const&) = delete;

    GatewayDiagnosticsSnapshot snapshot() const;

    // Clones of the current senders, or none while no life is ready.
    std::optional<CommandSender> command_tx() const;
    std::optional<RestartSender> restart_tx() const;
    // Replace the slot; the previous sender is dropped, which closes its
    // queue once no clone is left.
    void set_command_tx(std::optional<CommandSender> sender);
    void set_restart_tx(std::optional<RestartSender> sender);

    // The stored id, cleared; the exit handler stops the child with it.
    std::optional<std::uint32_t> take_pid();

    // Runs `change` under the diagnostics lock, then stamps updatedAtMs.
    void with_diagnostics_mut(std::function<void(GatewayDiagnosticsSnapshot&)> const& change);

    // Diagnostics transitions; each stamps updatedAtMs.
    void mark_starting(std::uint32_t attempt);
    // "runtime.version.get", "runtime.schema.get", "runtime.health.get" and
    // "capability.list" fill their slot; other methods only stamp.
    void mark_control_plane_data(std::string_view method, nlohmann::json data);
    void mark_ready(std::uint32_t pid, std::string node_binary, std::string gateway_path);
    void mark_runtime_error(std::string reason);
    // Clears the command sender at once, so sends fail until the next life.
    void mark_send_restarting(std::string reason);
    void mark_lifecycle_closed();
    void mark_unavailable(std::uint32_t attempt, std::string message);
    void mark_exited(std::uint32_t attempt, std::string reason);
    void mark_restart_scheduled(std::uint32_t attempt, std::uint64_t delay_ms);
    void mark_disabled();
    // A ready life ends: both senders dropped, then every acceptance waiter
    // answered "runtime-gateway.send.process_restarting".
    void close_runtime_channels();

    // A waiter for the turn sent under `command_id`; registered before the
    // frame is queued. Leaving the waiter removes its entry.
    send_acceptance::AcceptanceWaiter register_send_acceptance(std::string command_id);
    send_acceptance::GatewaySendAcceptanceRegistry& send_acceptance_registry() { return m_acceptance; }

    // Ok only while ready with exactly this instance id; otherwise
    // "runtime-gateway.turn_recovery.instance_changed".
    std::expected<void, std::string> require_runtime_instance(std::string_view runtime_instance_id) const;

    EventSink const& event_sink() const { return m_sink; }
    EncodedEventSink const& encoded_event_sink() const { return m_encoded_sink; }
    // The router's hand-off points for control frames (not a slot: set at
    // setup, read by the router).
    FrameConsumers& frame_consumers() { return m_consumers; }

private:
    friend void set_gateway_pid(GatewayRuntimeState& state, std::optional<std::uint32_t> pid);

    void clear_process_and_senders();
    template <typename Change>
    void transition(Change&& change);
    // A transition that ends a life: the process id and both senders are
    // cleared first, then the status is set, the pid and any pending retry
    // dropped, and `change` applied, all under one lock.
    template <typename Change>
    void end_transition(GatewayStatus status, Change&& change);

    send_acceptance::GatewaySendAcceptanceRegistry m_acceptance;

    mutable std::mutex m_pid_mutex;
    std::optional<std::uint32_t> m_pid;

    mutable std::mutex m_command_mutex;
    std::optional<CommandSender> m_command_tx;

    mutable std::mutex m_restart_mutex;
    std::optional<RestartSender> m_restart_tx;

    mutable std::mutex m_diagnostics_mutex;
    GatewayDiagnosticsSnapshot m_diagnostics;

    EventSink m_sink;
    EncodedEventSink m_encoded_sink;
    FrameConsumers m_consumers;
};

// Stores or clears the process id slot: the Gateway child's id while it runs
// (0 when the platform gave none); the diagnostics pid is separate.
void set_gateway_pid(GatewayRuntimeState& state, std::optional<std::uint32_t> pid);

// Sends one "gateway:" event to every window; a failure is logged once as
// "gateway.warn" and otherwise ignored.
void emit_gateway_event(GatewayRuntimeState const& state, std::string_view name, nlohmann::json const& payload);

// `name` with {"data", "pid", "status": "ready"}.
void emit_gateway_data_event(GatewayRuntimeState const& state, std::string_view name, std::uint32_t pid,
    nlohmann::json data);

} // namespace gateway_runtime
