#pragma once

// Keeps one Gateway process alive for the application: a long-lived task
// that runs one life of the child after another. A life finds Node and the
// entry script, spawns the child, waits for its ready frame, runs the
// handshake, opens the command and restart queues and pumps until the child
// goes; the supervisor then restarts it with back-off, at most five times in
// one run of the application, telling the page each step as "gateway:"
// events.

#include "gateway/runtime/process_discovery.h"
#include "gateway/runtime/process_handshake.h"
#include "gateway/runtime/state.h"
#include "gateway/runtime/stdin_writer.h"
#include "gateway/runtime/termination.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway_runtime {

inline constexpr std::uint32_t MAX_RESTARTS = 5;

// Back-off before the next life, by the count of ended lives (1 to 5).
inline constexpr std::array<std::chrono::milliseconds, MAX_RESTARTS> RESTART_DELAYS {
    std::chrono::milliseconds(500),
    std::chrono::milliseconds(1'000),
    std::chrono::milliseconds(2'000),
    std::chrono::milliseconds(5'000),
    std::chrono::milliseconds(5'000),
};

struct SupervisorOptions {
    // What a life searches with, taken again for every life; the shell
    // supplies its resource directory here.
    std::function<DiscoveryInputs()> discovery = [] { return current_discovery_inputs(std::nullopt); };
    // Called with the pid when a ready life ends, before its queues close:
    // the template-execution requests of that process are cancelled.
    std::function<void(std::uint32_t pid)> process_ended;
    std::array<std::chrono::milliseconds, MAX_RESTARTS> restart_delays = RESTART_DELAYS;
    std::chrono::milliseconds ready_wait_limit = READY_WAIT_LIMIT;
    std::chrono::milliseconds handshake_read_limit = HANDSHAKE_READ_LIMIT;
    runtime::Duration stdin_write_limit = STDIN_WRITE_LIMIT;
    // How the Gateway child is stopped when a life ends or fails.
    ChildStop child_stop;
};

// How a life ended: the exit reason once it reached its pump and the child
// was reaped, otherwise the error.
using LifeOutcome = std::expected<std::string, std::string>;

// Starts the supervisor on a thread of its own and returns at once. Called
// once, by the setup step, after the state is registered.
void spawn_gateway_runtime_supervisor(std::shared_ptr<GatewayRuntimeState> state, SupervisorOptions options = {});

// The supervisor loop; returns only when the runtime is disabled or it gave
// up restarting.
void run_gateway_runtime_supervisor(std::shared_ptr<GatewayRuntimeState> const& state, SupervisorOptions const& options);

// The same loop with `life` run for each attempt (the count of lives ended
// so far).
void run_supervisor_loop(GatewayRuntimeState& state, SupervisorOptions const& options,
    std::function<LifeOutcome(std::uint32_t attempt)> const& life);

// One life of the Gateway child, from the search to the reaping.
LifeOutcome start_gateway_runtime_once(std::shared_ptr<GatewayRuntimeState> const& state,
    SupervisorOptions const& options, std::uint32_t attempt);

struct SpawnedGateway {
    runtime::Child child;
    std::string node_binary; // the candidate that runs it
};

// Probes the candidates in order and spawns the first healthy one with the
// entry script as its only argument and `environment` (before the launch
// variables are added). Error: "failed to start Gateway with any healthy node
// binary. Tried: " and a note per candidate.
std::expected<SpawnedGateway, std::string> spawn_gateway_process(std::vector<std::string> const& candidates,
    std::filesystem::path const& entry_script, EnvironmentEntries const& environment, LaunchSettings settings);

// The pump of a ready life: standard-output lines to the router, queued
// frames to standard input, a restart reason ends it. Gives the reason, or
// none when standard output ended or the restart queue closed.
std::optional<std::string> read_gateway_runtime_stream(GatewayRuntimeState& state, std::uint32_t pid,
    runtime::LineReader& stdout_reader, runtime::PipeWriter& stdin_pipe,
    runtime::QueueReceiver<std::string> commands, runtime::QueueReceiver<std::string> restarts,
    runtime::Duration stdin_write_limit = STDIN_WRITE_LIMIT);

} // namespace gateway_runtime
