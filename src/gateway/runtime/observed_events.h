#pragma once

// Events of the Gateway that report work the user started elsewhere (an MCP
// server check, a compaction, a revert, a planning switch) are written to
// the native log as one info line each, so the log alone shows what the
// Gateway did. A missing or mistyped member shows as "-".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// One "gateway.info" entry of component "gateway-runtime".
void log_info(std::string_view message);

// Renderings of an optional JSON value (null pointer: absent).
std::string json_bool(nlohmann::json const* value);       // "true"/"false"
std::string json_number(nlohmann::json const* value);     // as the JSON writer prints it
std::string json_array_len(nlohmann::json const* value);  // element count
std::string json_string_len(nlohmann::json const* value); // UTF-8 bytes

// The frame's "type" when it is a string.
std::optional<std::string> frame_type(nlohmann::json const& frame);

// The log line for an "event" frame whose payload name is one of the
// observed events; none for every other frame.
std::optional<std::string> observed_event_line(std::uint32_t pid, nlohmann::json const& frame);

// Whether an "event" frame of this payload name has a log line.
bool is_observed_event(std::string_view name);

// Logs the observed-event line of the frame, if it has one.
void log_observed_event(std::uint32_t pid, nlohmann::json const& frame);

} // namespace gateway_runtime
