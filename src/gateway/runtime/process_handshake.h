#pragma once

// The start of a life before its pump runs: reading the child's standard
// output frame by frame while waiting for its ready frame, and the four
// handshake commands whose answers fill the runtime diagnostics.

#include "runtime/line_reader.h"
#include "runtime/pipe.h"

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

inline constexpr std::chrono::milliseconds READY_WAIT_LIMIT { 30'000 };
inline constexpr std::chrono::milliseconds HANDSHAKE_READ_LIMIT { 7'000 };

struct HandshakeCommand {
    std::string_view name;       // the Gateway command
    std::string_view command_id; // fixed, so its answer is easy to spot
    std::string_view stage;      // named in the failure text
    std::string_view event;      // the page event carrying the answer
};

inline constexpr std::array<HandshakeCommand, 4> HANDSHAKE_COMMANDS { {
    { "runtime.version.get", "cmd_gateway_runtime_version", "version", "gateway:version" },
    { "runtime.schema.get", "cmd_gateway_runtime_schema", "schema", "gateway:schema" },
    { "runtime.health.get", "cmd_gateway_runtime_health", "health", "gateway:health" },
    { "capability.list", "cmd_gateway_runtime_capability", "capability", "gateway:capability" },
} };

// Parses the next line as one JSON value, waiting at most `limit` for it.
// Errors: "timed out waiting for Gateway frame", "Gateway stdout closed
// before expected frame", "failed reading Gateway stdout: {}", "Gateway
// stdout emitted invalid JSON frame: {}".
std::expected<nlohmann::json, std::string> read_next_gateway_frame(runtime::LineReader& reader,
    std::chrono::milliseconds limit);

// Reads frames, each within the full `limit`, dropping those `accept`
// refuses, until one is accepted; the first error ends the wait.
std::expected<nlohmann::json, std::string> read_until_gateway_frame(runtime::LineReader& reader,
    std::chrono::milliseconds limit, std::function<bool(nlohmann::json const&)> const& accept);

// A lifecycle frame whose payload status is "ready".
bool is_ready_frame(nlohmann::json const& frame);

// Sends one handshake command and gives the data of its answer (null when
// the answer has none), or the failure text.
std::expected<nlohmann::json, std::string> request_handshake_command(runtime::PipeWriter& stdin_pipe,
    runtime::LineReader& reader, std::string_view name, std::string_view command_id,
    std::chrono::milliseconds read_limit = HANDSHAKE_READ_LIMIT);

} // namespace gateway_runtime
