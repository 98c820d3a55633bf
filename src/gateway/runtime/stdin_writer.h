#pragma once

// Puts one queued frame onto the Gateway child's standard input: its JSON
// text in pieces of at most 16,384 bytes, then one "\n". Each piece and the
// newline get their own time limit, so a frame of any size is accepted while
// a child that stops reading is noticed.

#include "runtime/clock.h"
#include "runtime/pipe.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {

inline constexpr std::size_t STDIN_PIECE_BYTES = 16 * 1024;
inline constexpr std::chrono::seconds STDIN_WRITE_LIMIT { 10 };

// Nothing, or why the frame could not be written: "Gateway stdin write timed
// out (...)" naming the frame, or the pipe's own error text. Never retries.
std::expected<void, std::string> write_gateway_command_frame(runtime::PipeWriter& stdin_pipe,
    std::string_view frame_text, runtime::Duration write_limit = STDIN_WRITE_LIMIT);

} // namespace gateway_runtime
