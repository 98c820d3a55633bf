#pragma once

// Every line the ready Gateway writes on standard output comes here, one at a
// time and in order. A frame is handed to its control-frame consumer, or
// completes a waiting command, or is logged, and whatever no step consumed
// reaches the page as a "gateway:" event. The router keeps no state, never
// waits for anything but a lock, and holds at most one lock at a time.

#include "gateway/runtime/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// One read from standard output: a line, the end of the stream (nullopt),
// or the reader's error text.
using StdoutRead = std::expected<std::optional<std::string>, std::string>;

// Handles one read for the life whose child is `pid`. False only at the end
// of the stream. A read error or a line that is not JSON is logged, marks
// the runtime unavailable and is sent as "gateway:failed"; reading goes on.
bool handle_gateway_stdout_line(GatewayRuntimeState& state, std::uint32_t pid, StdoutRead next);

// Routes one frame read by the life whose child is `pid`.
// `text`, when given, is the frame as read, which the page then gets as it
// is instead of the frame written out again.
void emit_gateway_observed_frame(GatewayRuntimeState& state, std::uint32_t pid, nlohmann::json frame, std::string_view text = {});

} // namespace gateway_runtime
