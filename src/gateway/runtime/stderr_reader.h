#pragma once

// Drains the Gateway child's standard error into the log, one entry per
// line, and in debug mode onto the page as "gateway:debug" events. Lines the
// Gateway marks as routine provider or computer-use reports are logged as
// info, everything else as a warning.

#include "gateway/runtime/launch_environment.h"
#include "gateway/runtime/state.h"
#include "runtime/line_reader.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// True when the line is logged as a warning: anything but a prefixed JSON
// report whose "event" (if any) does not end in an error, failure or retry
// suffix.
bool gateway_stderr_is_warning(std::string_view line);

// ORVEX_DEBUG is "1" or "true" in any letter case.
bool gateway_debug_enabled(EnvironmentEntries const& environment);

// One read of the stream: a line, the end (nullopt), or the reader's error.
using StderrRead = std::function<std::expected<std::optional<std::string>, runtime::IoError>()>;

// Reads lines until the stream ends, logging each and, when `debug` is on,
// emitting it for `pid`. A failed read is logged once and reading goes on:
// the stream is drained whatever happens, so the child never blocks on it.
void drain_gateway_stderr(GatewayRuntimeState const& state, std::uint32_t pid, StderrRead const& read, bool debug);

// Starts the reader on a thread of its own, which ends with the stream; the
// debug switch is read once, now. The state is shared because the reader can
// outlive its life while descendants of the child keep the stream open.
void spawn_gateway_stderr_reader(std::shared_ptr<GatewayRuntimeState const> state, std::uint32_t pid,
    runtime::Fd stderr_pipe);

} // namespace gateway_runtime
