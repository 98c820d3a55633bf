#pragma once

// One log entry as the page or any native subsystem submits it.

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The field names are the page's keys; the declared order is also the order
// of the array form.
struct LogInput {
    std::optional<std::string> level;
    std::string source;
    std::optional<std::string> component;
    std::string event;
    std::optional<std::string> message;
    std::optional<std::string> category;
    std::optional<std::string> outcome;
    std::optional<std::string> traceId;
    std::optional<std::string> sessionId;
    std::optional<std::string> requestId;
    std::optional<std::string> mode;
    std::optional<std::string> workspace;
    std::optional<std::string> actor;
    std::optional<std::string> target;
    // Null when absent.
    nlohmann::json data;
};

inline constexpr std::array<std::string_view, 15> LOG_INPUT_FIELDS = {
    "level", "source", "component", "event", "message", "category", "outcome", "traceId",
    "sessionId", "requestId", "mode", "workspace", "actor", "target", "data",
};

// Reads an object keyed by the field names (other keys ignored) or an array of
// exactly 15 elements in field order. `source` and `event` must be strings,
// the other texts strings or null, `data` anything; the error names the
// offending field or the length.
std::expected<LogInput, std::string> log_input_from_json(nlohmann::json const& value);

} // namespace logging
