#pragma once

// How the supervisor stops a child (the Gateway at the end of a life, a Node
// version probe that misbehaves) and the texts that describe how it ended.
// Every stop is the same: check, SIGKILL if still running, reap within 3 s.

#include "gateway/runtime/state.h"
#include "runtime/child_process.h"

#include <chrono>
#include <csignal>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {

// "exitCode={} signal={}" from a raw wait status, with null for what does
// not apply ("exitCode=null signal=9" for SIGKILL; both null when stopped).
std::string format_exit_status(int raw_wait_status);
std::string format_exit_status(runtime::ExitStatus status);

// The user-facing sentence for an internal failure or exit text.
std::string gateway_public_failure_reason(std::string_view text);

// True when a failure text says a child could not be cleaned up, which stops
// every further restart.
bool is_child_cleanup_failure(std::string_view text);

// How a child is stopped: this signal, then at most `reap_limit` for it to go.
// Tests pick a signal the child ignores, so the reap runs out as it does for
// a child stuck in the kernel.
struct ChildStop {
    int signal = SIGKILL;
    runtime::Duration reap_limit = std::chrono::seconds(3);
};

// The child's exit status (no signal sent when it had already exited), or an
// error text that begins with `stage`. A child not reaped by then is handed
// to the background reaper, so nobody waits for it any longer.
std::expected<runtime::ExitStatus, std::string> terminate_and_reap_child(runtime::Child& child, std::string_view stage,
    ChildStop stop = {});

// The text that ends a start that failed after the child was spawned, from
// the outcome of terminating it.
std::string startup_failure_text(std::string_view stage, std::string_view error,
    std::expected<runtime::ExitStatus, std::string> const& reaped);

// Ends a start that failed after the spawn: withdraws the published pid,
// stops and reaps the child, and gives the text that ends the life.
std::string fail_gateway_start(GatewayRuntimeState& state, runtime::Child& child, std::string_view stage,
    std::string_view error, ChildStop stop = {});

} // namespace gateway_runtime
