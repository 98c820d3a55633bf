/*
 * Runs one life of the Gateway child from launch to exit. Node candidates are probed and spawned
 * until one works; the child must then send a ready frame and answer each handshake command before
 * the shared state is marked ready. After that the call blocks in the stream pump until the life
 * ends, and the child is stopped and reaped. The state carries what the rest of the program needs
 * during a life: the pid, the two queue senders and the ready mark. Startup failures come back as
 * errors, while a life that got ready and was reaped comes back as a value.
 */
#include "gateway/runtime/supervisor.h"

#include "gateway/runtime/observed_events.h"
#include "gateway/runtime/path_text.h"
#include "gateway/runtime/stderr_reader.h"
#include "gateway/runtime/termination.h"
#include "logging/app_home.h"
#include "logging/log.h"

#include <utility>

namespace gateway_runtime {

namespace {

using nlohmann::json;

// Frames of several MiB are normal (files, images); a line past this is a
// runaway child and is skipped.
constexpr std::size_t MAX_STDOUT_LINE_BYTES = 64 * 1024 * 1024;

// The separator is added once `out` holds text, so { "a", "b" } with "; " gives "a; b", and an
// empty list gives "".
std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (auto const& part : parts) {
        if (!out.empty())
            out.append(separator);
        out.append(part);
    }
    return out;
}

// A life that reached ready ends here: its requests are cancelled, its
// queues closed and its waiters answered, then the child is stopped.
LifeOutcome leave_ready_life(GatewayRuntimeState& state, SupervisorOptions const& options, runtime::Child& child,
    std::uint32_t pid, std::optional<std::string> const& reason)
{
    // The hook is optional and runs before the reap, while the pid still belongs to this child.
    if (options.process_ended)
        options.process_ended(pid);
    state.close_runtime_channels();
    // Withdrawn before the reap, so the exit handler can never signal a pid
    // that has been reaped and handed to another process.
    set_gateway_pid(state, std::nullopt);
    // The reason is used twice: here it picks the stage label for the stop, and below it becomes
    // part of the outcome text.
    auto const reaped
        = terminate_and_reap_child(child, reason ? "restart_requested" : "runtime_stream_closed", options.child_stop);
    // Only a failed cleanup makes the outcome an error; both endings below are values, whatever
    // the exit status was.
    if (!reaped)
        return std::unexpected("gateway process child_cleanup_failed=" + reaped.error());
    if (reason)
        return "restart_requested=" + *reason + " " + format_exit_status(*reaped);
    return format_exit_status(*reaped);
}

} // namespace

// Tries the candidates in list order and returns the first that passes the probe and also spawns,
// so order is preference. Each failure adds one entry to `tried`, and these make up the error when
// none is left. An empty list starts nothing and ends in the same error with nothing after
// "Tried:".
std::expected<SpawnedGateway, std::string> spawn_gateway_process(std::vector<std::string> const& candidates,
    std::filesystem::path const& entry_script, EnvironmentEntries const& environment, LaunchSettings settings)
{
    std::vector<std::string> tried;
    for (auto const& candidate : candidates) {
        auto const version = probe_node_binary(candidate);
        if (!version) {
            logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
                "Gateway Node candidate failed startup probe node=" + candidate + " error=" + version.error());
            tried.push_back(candidate + " probe -> " + version.error());
            continue;
        }
        log_info("Gateway Node candidate passed startup probe node=" + candidate + " version=" + *version);

        // `settings` is this function's own copy, so the child's ORVEX_NODE_BINARY names the
        // candidate being started and not one that failed earlier.
        settings.node_binary = candidate;
        runtime::Command command;
        command.argv = { candidate, entry_script.native() };
        command.environment = gateway_child_environment(environment, settings);
        // All three streams must be pipes: start_gateway_runtime_once takes each one and fails the
        // start if any is missing.
        command.stdin_mode = runtime::Stdio::Pipe;
        command.stdout_mode = runtime::Stdio::Pipe;
        command.stderr_mode = runtime::Stdio::Pipe;
        auto child = runtime::Child::spawn(command);
        // Passing the probe doesn't guarantee this spawn, so a failure here also moves on to the
        // next candidate.
        if (!child) {
            tried.push_back(candidate + " -> " + child.error().message());
            continue;
        }
        return SpawnedGateway { std::move(*child), candidate };
    }
    return std::unexpected("failed to start Gateway with any healthy node binary. Tried: " + join(tried, "; "));
}

// Errors up to the spawn are returned directly, as there is no child yet. From then on each
// failure must go through `fail`, which hands the child and its stop options to
// fail_gateway_start; a plain return would skip that.
LifeOutcome start_gateway_runtime_once(std::shared_ptr<GatewayRuntimeState> const& state,
    SupervisorOptions const& options, std::uint32_t attempt)
{
    auto const inputs = options.discovery();
    auto const entry = find_gateway_stdio_path(inputs);
    if (!entry)
        return std::unexpected("local Gateway stdio entry not found");
    // `node_binary` stays empty here; spawn_gateway_process fills it in for each candidate.
    LaunchSettings const settings {
        .app_home = logging::app_home_dir(),
        .logs_dir = logging::logs_dir(),
        .bundled_skills_root = find_bundled_skills_root(inputs),
    };

    auto spawned = spawn_gateway_process(node_binary_candidates(inputs), *entry, inputs.environment, settings);
    if (!spawned)
        return std::unexpected(std::move(spawned.error()));
    // Both names refer into `spawned`, which therefore has to stay in place until the life is
    // over.
    auto& child = spawned->child;
    auto const& node_binary = spawned->node_binary;
    auto const gateway_path = path_text(*entry);

    // Published only while we own the child; a life that never spawned one
    // leaves the slot empty, so the exit handler never signals pid 0.
    auto const pid = static_cast<std::uint32_t>(child.pid().value_or(0));
    set_gateway_pid(*state, child.pid() ? std::optional(pid) : std::nullopt);
    log_info("Gateway runtime process spawned pid=" + std::to_string(pid) + " node=" + node_binary + " entry="
        + gateway_path);

    auto const fail = [&](std::string_view stage, std::string_view error) -> LifeOutcome {
        return std::unexpected(fail_gateway_start(*state, child, stage, error, options.child_stop));
    };
    auto stdout_pipe = child.take_stdout();
    if (!stdout_pipe)
        return fail("stdio_capture", "failed to capture Gateway stdout");
    auto stderr_pipe = child.take_stderr();
    if (!stderr_pipe)
        return fail("stdio_capture", "failed to capture Gateway stderr");
    auto stdin_pipe = child.take_stdin();
    if (!stdin_pipe)
        return fail("stdio_capture", "failed to capture Gateway stdin");

    // Started before the ready wait: a child whose stderr pipe fills up blocks on its next write
    // and might never get to send its ready frame.
    spawn_gateway_stderr_reader(state, pid, std::move(*stderr_pipe));
    // One reader serves the ready wait, the handshake and the pump, so no
    // line is lost between them.
    auto reader = runtime::LineReader::create(std::move(*stdout_pipe), MAX_STDOUT_LINE_BYTES);
    if (!reader)
        return fail("stdio_capture", "failed to capture Gateway stdout: " + reader.error().message());

    auto ready = read_until_gateway_frame(*reader, options.ready_wait_limit, is_ready_frame);
    if (!ready)
        return fail("ready", ready.error());

    // One command at a time, each answer read before the next is sent. The first failure ends the
    // start under that command's own stage name.
    for (auto const& command : HANDSHAKE_COMMANDS) {
        auto data = request_handshake_command(*stdin_pipe, *reader, command.name, command.command_id,
            options.handshake_read_limit);
        if (!data)
            return fail(command.stage, data.error());
        // The state has to take the data first, because the event below moves it away.
        state->mark_control_plane_data(command.name, *data);
        emit_gateway_data_event(*state, command.event, pid, std::move(*data));
    }

    // The queues are made only after the handshake, so no queued command can mix with the
    // handshake on stdin. The senders go into the state before mark_ready; the receivers go to the
    // pump.
    auto [command_tx, command_rx] = runtime::make_bounded_queue<std::string>(COMMAND_QUEUE_CAPACITY);
    auto [restart_tx, restart_rx] = runtime::make_bounded_queue<std::string>(RESTART_QUEUE_CAPACITY);
    state->set_command_tx(std::move(command_tx));
    state->set_restart_tx(std::move(restart_tx));
    state->mark_ready(pid, node_binary, gateway_path);

    auto const instance_id = state->snapshot().runtime_instance_id;
    emit_gateway_event(*state, "gateway:ready",
        json {
            { "attempt", attempt },
            { "frame", std::move(*ready) },
            { "gatewayPath", gateway_path },
            { "nodeBinary", node_binary },
            { "pid", pid },
            { "runtimeInstanceId", instance_id ? json(*instance_id) : json(nullptr) },
            { "status", "ready" },
        });

    // Blocks for the rest of the life. The result holds text after a restart request or a failed
    // stdin write, and is empty when the stdout handler ended the pump or the restart queue
    // closed.
    auto const reason = read_gateway_runtime_stream(*state, pid, *reader, *stdin_pipe, std::move(command_rx),
        std::move(restart_rx), options.stdin_write_limit);
    return leave_ready_life(*state, options, child, pid, reason);
}

} // namespace gateway_runtime
