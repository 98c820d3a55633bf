#pragma once

// The command frame every Gateway command travels in, the ids that tie a
// command to its replies, and the small parameter helpers every frame builder
// fills its params with. All of it is pure except the id counter.
//
// Frames are nlohmann::json values: their objects are std::maps, so the
// writer emits keys in ascending byte order at every level, which is the
// order the Gateway expects. The command queue serializes them compactly.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_client {

// A finished command frame, or the text that refused the builder's inputs.
using FrameResult = std::expected<nlohmann::json, std::string>;

// Process-wide; incremented before use, so the first id of a run ends in "_1".
inline std::atomic<std::uint64_t> NEXT_GATEWAY_COMMAND_ID { 0 };

// "cmd_<prefix>_<unix milliseconds>_<n>"; the prefix is taken as given.
std::string next_gateway_command_id(std::string_view prefix);

// True when the id begins with "cmd_desktop_mcp_editable_".
bool is_mcp_editable_command_id(std::string_view command_id);

// The envelope around `params`, the one every Gateway command travels in;
// "traceId" is written at both levels only when the trace id is given and not
// blank, trimmed. The memory, runtime-dependency and handshake frames pass
// none.
nlohmann::json build_gateway_command_frame(std::string_view name, nlohmann::json params,
    std::optional<std::string> const& trace_id, std::string_view command_id);

// Sets `key` to `value` unless it is absent or JSON null.
void insert_optional_value(nlohmann::json& params, std::string_view key, std::optional<nlohmann::json> value);

// Sets `key` to the trimmed text unless it is absent or blank.
void insert_optional_string(nlohmann::json& params, std::string_view key, std::optional<std::string> const& text);

// The trimmed text, or "<field> must be a non-empty string" when it is
// absent or blank.
std::expected<std::string, std::string> normalize_required_string(std::string_view field,
    std::optional<std::string> const& text);

// Copies source[key] into params[key] when it is a JSON object; answers
// whether it did.
bool copy_object_field(nlohmann::json& params, nlohmann::json const& source, std::string_view key);

// Sets "toolInvocations" to the entries whose "name" is a non-blank string,
// unchanged and in order, when at least one is left.
void insert_tool_invocations(nlohmann::json& params, std::optional<std::vector<nlohmann::json>> const& invocations);

} // namespace gateway_client
