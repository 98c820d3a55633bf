/*
 * Runs one life of the child after another and reports each step, until restarts run out, cleanup
 * fails or the runtime turns out to be disabled. The loop takes the life as a function, so the
 * real start and a substitute go through the same counting and reporting. The state is updated
 * before the matching event is emitted, so a listener that then reads the state finds the step it
 * was told about.
 */
#include "gateway/runtime/supervisor.h"

#include "gateway/runtime/termination.h"
#include "logging/log.h"
#include "runtime/thread_pool.h"

#include <thread>
#include <utility>

namespace gateway_runtime {

namespace {

using nlohmann::json;

void log_entry(logging::NativeLevel level, std::string const& message)
{
    std::string_view const event = level == logging::NativeLevel::Info ? "gateway.info"
        : level == logging::NativeLevel::Warn                          ? "gateway.warn"
                                                                       : "gateway.error";
    logging::log_with_level(level, "gateway-runtime", event, message);
}

// Ends supervision for good: the final message replaces the last life's error in the state, and
// the page also gets the public form of that life's reason.
void give_up(GatewayRuntimeState& state, std::uint32_t attempts, std::string const& message,
    std::string const& last_public_reason)
{
    state.mark_unavailable(attempts, message);
    log_entry(logging::NativeLevel::Error, message);
    emit_gateway_event(state, "gateway:restartFailed",
        json { { "attempts", attempts }, { "message", message }, { "reason", last_public_reason },
            { "status", "failed" } });
}

} // namespace

void spawn_gateway_runtime_supervisor(std::shared_ptr<GatewayRuntimeState> state, SupervisorOptions options)
{
    // The closure holds its own share of the state, which keeps it alive for as long as the thread
    // runs.
    runtime::spawn_long_lived("gateway-super", [state = std::move(state), options = std::move(options)] {
        run_gateway_runtime_supervisor(state, options);
    });
}

void run_gateway_runtime_supervisor(std::shared_ptr<GatewayRuntimeState> const& state, SupervisorOptions const& options)
{
    run_supervisor_loop(*state, options,
        [&](std::uint32_t attempt) { return start_gateway_runtime_once(state, options, attempt); });
}

void run_supervisor_loop(GatewayRuntimeState& state, SupervisorOptions const& options,
    std::function<LifeOutcome(std::uint32_t attempt)> const& life)
{
    // Checked once, before the first life; a later change of the environment does not stop a
    // running loop.
    if (gateway_runtime_disabled(options.discovery().environment)) {
        log_entry(logging::NativeLevel::Info, "Gateway runtime supervisor disabled by ORVEX_DISABLE_GATEWAY_RUNTIME");
        state.mark_disabled();
        emit_gateway_event(state, "gateway:disabled", json { { "status", "disabled" } });
        return;
    }

    std::uint32_t attempt = 0;
    log_entry(logging::NativeLevel::Info, "Gateway runtime supervisor loop started");
    for (;;) {
        state.mark_starting(attempt);
        emit_gateway_event(state, "gateway:starting", json { { "attempt", attempt }, { "status", "starting" } });

        auto const outcome = life(attempt);
        // Taken from the exit reason or the error alike, since either kind of ending can be the
        // one that leads to giving up.
        auto const last_public_reason = gateway_public_failure_reason(outcome ? *outcome : outcome.error());
        // Counts the life that just ended, so the one announced as starting with attempt 0 is
        // reported as failed or exited with attempt 1. It is never reset, even after a life that
        // was ready.
        ++attempt;
        if (!outcome) {
            auto const& error = outcome.error();
            state.mark_unavailable(attempt, error);
            log_entry(logging::NativeLevel::Warn,
                "Gateway runtime process failed, scheduling restart attempt=" + std::to_string(attempt)
                    + " error=" + error);
            emit_gateway_event(state, "gateway:failed",
                json { { "attempt", attempt }, { "error", error }, { "status", "failed" } });
            if (is_child_cleanup_failure(error)) {
                // Another child could run beside one we failed to reap.
                give_up(state, attempt,
                    "Gateway runtime restart stopped after " + std::to_string(attempt)
                        + " attempt(s) because process cleanup failed",
                    last_public_reason);
                return;
            }
        } else {
            auto const& reason = *outcome;
            state.mark_exited(attempt, reason);
            log_entry(logging::NativeLevel::Warn,
                "Gateway runtime process exited, scheduling restart attempt=" + std::to_string(attempt)
                    + " reason=" + reason);
            emit_gateway_event(state, "gateway:exited",
                json { { "attempt", attempt }, { "reason", reason }, { "status", "exited" } });
        }

        // Five restarts allow six lives. After the sixth, attempt is 6 and the loop gives up,
        // reporting the 5 restarts. This test must stay ahead of the table lookup below, which has
        // entries only for attempts 1 to 5.
        if (attempt > MAX_RESTARTS) {
            give_up(state, MAX_RESTARTS,
                "Gateway runtime restart failed after " + std::to_string(MAX_RESTARTS) + " attempts",
                last_public_reason);
            return;
        }
        auto const delay = options.restart_delays[attempt - 1];
        auto const delay_ms = static_cast<std::uint64_t>(delay.count());
        state.mark_restart_scheduled(attempt, delay_ms);
        emit_gateway_event(state, "gateway:restarting",
            json { { "attempt", attempt }, { "delayMs", delay_ms }, { "status", "restarting" } });
        std::this_thread::sleep_for(delay);
    }
}

} // namespace gateway_runtime
