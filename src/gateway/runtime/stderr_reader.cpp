/*
 * Copies what the child writes to stderr into the log, line by line, and with debugging on also
 * sends it to the page. spawn_gateway_stderr_reader wraps the pipe in a line reader and hands it
 * to a long-lived task, which runs drain_gateway_stderr until the stream ends. Each line's log
 * level comes from gateway_stderr_is_warning.
 */
#include "gateway/runtime/stderr_reader.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "logging/log.h"
#include "runtime/thread_pool.h"

#include <algorithm>
#include <array>
#include <utility>

namespace gateway_runtime {

namespace {

// The trailing space belongs to the prefix, so what follows it can go straight to the JSON parser.
constexpr std::string_view PROVIDER_PREFIX = "[orvex-provider] ";
constexpr std::string_view CUA_PREFIX = "[orvex-cua] ";
// Each suffix includes its separator, so "turn.failed" matches but a name that merely ends in
// "failed" does not.
constexpr std::array<std::string_view, 6> WARNING_SUFFIXES {
    ".error", "_error", ".failed", "_failed", ".retry_wait", "_retry_wait",
};
// Longer lines are skipped (and said so) rather than held in memory whole.
constexpr std::size_t MAX_STDERR_LINE_BYTES = 1024 * 1024;

void log_line(std::string_view line)
{
    bool const warning = gateway_stderr_is_warning(line);
    logging::log_with_level(warning ? logging::NativeLevel::Warn : logging::NativeLevel::Info, "gateway-runtime",
        warning ? "gateway.warn" : "gateway.info", "Gateway stderr: " + std::string(line));
}

} // namespace

// Plain text counts as a warning. A line with a known prefix is judged by its JSON: event
// "turn.failed" warns, "turn.started" does not, and text that fails to parse does.
bool gateway_stderr_is_warning(std::string_view line)
{
    // The shorter prefix has 12 bytes, so a shorter line can match neither.
    if (line.size() < CUA_PREFIX.size())
        return true;
    std::string_view rest;
    if (line.starts_with(PROVIDER_PREFIX))
        rest = line.substr(PROVIDER_PREFIX.size());
    else if (line.starts_with(CUA_PREFIX))
        rest = line.substr(CUA_PREFIX.size());
    else
        return true;

    auto const parsed = base::parse_bounded_json(rest);
    if (!parsed)
        return true;
    nlohmann::json const& report = *parsed;
    // A report that parses but carries no event text is information, not a warning.
    if (!report.is_object())
        return false;
    auto const event = report.find("event");
    if (event == report.end() || !event->is_string())
        return false;
    auto const& name = event->get_ref<std::string const&>();
    return std::ranges::any_of(WARNING_SUFFIXES, [&](std::string_view suffix) { return name.ends_with(suffix); });
}

bool gateway_debug_enabled(EnvironmentEntries const& environment)
{
    // Accepts "1" or "true" in any letter case; an unset variable or any other value means off.
    auto const value = environment_value(environment, "ORVEX_DEBUG");
    return value && (*value == "1" || string_utils::equals_ascii_case_insensitive(*value, "true"));
}

// `read` is passed in as a function, so this loop does not depend on a real pipe.
void drain_gateway_stderr(GatewayRuntimeState const& state, std::uint32_t pid, StderrRead const& read, bool debug)
{
    bool read_failed = false;
    for (;;) {
        auto next = read();
        if (!next) {
            auto const kind = next.error().kind;
            if (kind == runtime::IoErrorKind::LineTooLong) {
                // The text states the limit itself, so it has to change together with
                // MAX_STDERR_LINE_BYTES.
                logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
                    "Gateway stderr: a line longer than 1 MiB was skipped");
                continue;
            }
            if (kind == runtime::IoErrorKind::Woken || kind == runtime::IoErrorKind::TimedOut)
                continue;
            // Once: a failing pipe could otherwise fill the log.
            if (!std::exchange(read_failed, true)) {
                logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
                    "Gateway stderr read failed: " + next.error().message());
            }
            continue;
        }
        // A successful read without a line is the end of the stream, and the only way out of the
        // loop.
        if (!*next)
            return;
        // Page events must be UTF-8, and so must the log.
        auto const line = string_utils::lossy_utf8(**next);
        log_line(line);
        if (debug) {
            emit_gateway_event(state, "gateway:debug",
                nlohmann::json { { "message", line }, { "pid", pid }, { "source", "gateway-stderr" } });
        }
    }
}

void spawn_gateway_stderr_reader(std::shared_ptr<GatewayRuntimeState const> state, std::uint32_t pid,
    runtime::Fd stderr_pipe)
{
    // Read once per reader, so a later change of the variable has no effect on this one.
    bool const debug = gateway_debug_enabled(current_environment());
    auto reader = runtime::LineReader::create(std::move(stderr_pipe), MAX_STDERR_LINE_BYTES);
    if (!reader) {
        logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
            "Gateway stderr reader could not start: " + reader.error().message());
        return;
    }
    // The task owns the reader and a share of the state, so both live as long as the loop that
    // uses them.
    runtime::spawn_long_lived("gateway-stderr",
        [state = std::move(state), pid, debug, reader = std::move(*reader)]() mutable {
            drain_gateway_stderr(*state, pid, [&reader] { return reader.read_line(); }, debug);
        });
}

} // namespace gateway_runtime
