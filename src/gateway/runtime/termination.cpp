/*
 * Stops a child process and turns the way it ended into text, both for the log and for the user. A
 * failed start goes through fail_gateway_start, which withdraws the published pid, has the child
 * stopped and reaped, and builds the failure text from the result. That text is also an interface:
 * the public sentence and the test for a failed cleanup are found by searching it for fixed
 * markers, so a change of wording must be made on both sides.
 */
#include "gateway/runtime/termination.h"

#include "logging/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <utility>

namespace gateway_runtime {

namespace {

// ASCII lower-casing finds the same needles as full Unicode lower-casing: the
// only non-ASCII letters that lower-case into ASCII are the Kelvin sign (to
// "k", in no needle) and the dotted capital I (to "i" plus a combining dot,
// which no needle continues).
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    // Takes unsigned char so that bytes above 0x7f stay positive; they pass through unchanged.
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

} // namespace

// Decodes the wait status by hand: the low 7 bits hold the signal, the next byte but one bit up
// the exit code. Raw 0x0300 gives exitCode=3 signal=null; raw 0x89 gives signal=9, as the mask
// drops the core-dump bit 0x80.
std::string format_exit_status(int raw)
{
    int const low = raw & 0x7f;
    if (low == 0)
        return "exitCode=" + std::to_string((raw >> 8) & 0xff) + " signal=null";
    if (low != 0x7f)
        return "exitCode=null signal=" + std::to_string(low);
    return "exitCode=null signal=null";
}

std::string format_exit_status(runtime::ExitStatus status)
{
    return format_exit_status(status.raw);
}

// The order of the checks decides when several match: a text with both "node" and "probe" gets the
// Node sentence even if it also reports a failed cleanup or names a stage.
std::string gateway_public_failure_reason(std::string_view text)
{
    auto const lower = lower_ascii(text);
    auto const has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("node") && has("probe"))
        return "No healthy Node runtime could be started.";
    if (has("child_cleanup_failed") || has("cleanup failed"))
        return "The previous Gateway process could not be cleaned up safely.";
    // The needles must be lower case, as they are compared with lowered text.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> stages { {
        { "stage=ready", "Gateway did not become ready." },
        { "stage=version", "Gateway version handshake failed." },
        { "stage=schema", "Gateway schema handshake failed." },
        { "stage=health", "Gateway health handshake failed." },
        { "stage=capability", "Gateway capability handshake failed." },
    } };
    for (auto const& [needle, reason] : stages) {
        if (has(needle))
            return std::string(reason);
    }
    return "Gateway runtime exited before it became usable.";
}

// Narrower than the check above: the words "cleanup failed" alone do not count.
bool is_child_cleanup_failure(std::string_view text)
{
    return lower_ascii(text).find("child_cleanup_failed") != std::string::npos;
}

std::expected<runtime::ExitStatus, std::string> terminate_and_reap_child(runtime::Child& child, std::string_view stage,
    ChildStop stop)
{
    // Asked first so that a child which ended by itself keeps its own status, such as exitCode=3,
    // and gets no signal.
    auto const exited = child.try_wait();
    if (!exited) {
        child.reap_in_background();
        return std::unexpected(std::string(stage) + " child status check failed: " + exited.error().message());
    }
    if (*exited)
        return **exited;

    // The result is only kept for now: the child may exit between the check and the signal, and
    // whether it can be reaped is what counts.
    auto const killed = child.kill(stop.signal);
    auto const reaped = child.wait_for(stop.reap_limit);
    if (!reaped) {
        // Waiting on would hold up the supervisor for as long as the child
        // takes, which may be for ever.
        child.reap_in_background();
        if (reaped.error().kind == runtime::IoErrorKind::TimedOut)
            return std::unexpected(std::string(stage) + " child reap timed out");
        return std::unexpected(std::string(stage) + " child reap failed: " + reaped.error().message());
    }
    if (!killed) {
        logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
            "Gateway child kill reported an error but wait reaped it stage=" + std::string(stage)
                + " error=" + killed.error().message() + " status=" + format_exit_status(*reaped));
    }
    return *reaped;
}

// Exactly one marker is appended. child_cleanup_failed makes is_child_cleanup_failure true for the
// whole text.
std::string startup_failure_text(std::string_view stage, std::string_view error,
    std::expected<runtime::ExitStatus, std::string> const& reaped)
{
    auto text = "gateway startup failed stage=" + std::string(stage) + ": " + std::string(error);
    if (reaped)
        return text + "; child_reaped=" + format_exit_status(*reaped);
    return text + "; child_cleanup_failed=" + reaped.error();
}

std::string fail_gateway_start(GatewayRuntimeState& state, runtime::Child& child, std::string_view stage,
    std::string_view error, ChildStop stop)
{
    // Read before the child is reaped, and used only in the log; 0 stands for no pid.
    auto const pid = std::to_string(child.pid().value_or(0));
    logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
        "Gateway startup failed; terminating child pid=" + pid + " stage=" + std::string(stage)
            + " error=" + std::string(error));
    // Withdrawn before the reap, so the exit handler can never signal a pid
    // that has been reaped and handed to another process.
    set_gateway_pid(state, std::nullopt);
    auto const reaped = terminate_and_reap_child(child, stage, stop);
    if (reaped) {
        logging::log_with_level(logging::NativeLevel::Info, "gateway-runtime", "gateway.info",
            "Gateway startup child terminated and reaped pid=" + pid + " stage=" + std::string(stage)
                + " status=" + format_exit_status(*reaped));
    }
    return startup_failure_text(stage, error, reaped);
}

} // namespace gateway_runtime
