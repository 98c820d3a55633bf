/*
 * Turns selected Gateway event frames into single log lines. A table maps event names to the
 * fields worth logging and how to show each; a frame whose event isn't in the table yields no
 * line. Frames come from another process, so a member that is missing or of the wrong type shows
 * as "-" and never throws. Supporting another event takes only a new table row.
 */
#include "gateway/runtime/observed_events.h"

#include "gateway/runtime/json_members.h"
#include "logging/log.h"

#include <vector>

namespace gateway_runtime {

namespace {

// Only a missing or non-string value gives "-"; an empty string stays empty, so the two can be
// told apart in the log.
std::string text_or_dash(nlohmann::json const* value)
{
    return value && value->is_string() ? value->get<std::string>() : "-";
}

// The two length kinds log a size in place of the content, which keeps large arrays and captured
// output out of the line.
enum class Render { Text, Bool, Number, ArrayLen, StringLen };

// `label` is what the log shows and `member` is the key read from the event's data. They can
// differ: "stdoutBytes" is the length of "stdout". Both are views, so they must point at text that
// outlives the table, such as literals.
struct Field {
    std::string_view label;
    std::string_view member;
    Render render;
};

// StringLen leaves the switch for the final return, so each path returns a value without a default
// case.
std::string render(Render how, nlohmann::json const* value)
{
    switch (how) {
    case Render::Text:
        return text_or_dash(value);
    case Render::Bool:
        return json_bool(value);
    case Render::Number:
        return json_number(value);
    case Render::ArrayLen:
        return json_array_len(value);
    case Render::StringLen:
        break;
    }
    return json_string_len(value);
}

// All the names in a row share its field list. The search takes the first match, so a name
// repeated in a later row would have no effect there.
struct EventLine {
    std::vector<std::string_view> names;
    std::vector<Field> fields;
};

// The fields after pid, commandId and traceId, in line order.
EventLine const EVENT_LINES[] = {
    { { "mcp.oauth.start", "mcp.oauth.result", "mcp.oauth.failed", "mcp.oauth.complete" },
        { { "server", "name", Render::Text }, { "ok", "ok", Render::Bool }, { "cancelled", "cancelled", Render::Bool },
            { "error", "error", Render::Text } } },
    { { "mcp.test_config_result" }, { { "ok", "ok", Render::Bool }, { "errors", "errors", Render::ArrayLen } } },
    { { "mcp.which_result" },
        { { "requestId", "requestId", Render::Text }, { "command", "command", Render::Text },
            { "exists", "exists", Render::Bool }, { "resolved", "resolved", Render::Text } } },
    { { "mcp.dry_run_result" },
        { { "requestId", "requestId", Render::Text }, { "ok", "ok", Render::Bool },
            { "exitCode", "exitCode", Render::Number }, { "stdoutBytes", "stdout", Render::StringLen },
            { "stderrBytes", "stderr", Render::StringLen }, { "error", "error", Render::Text } } },
    { { "mcp.stderr_result" },
        { { "server", "name", Render::Text }, { "requestId", "requestId", Render::Text }, { "ok", "ok", Render::Bool },
            { "lines", "lines", Render::ArrayLen } } },
    { { "session.compacted" },
        { { "sessionId", "sessionId", Render::Text }, { "ok", "ok", Render::Bool },
            { "beforeMessages", "beforeMessages", Render::Number }, { "afterMessages", "afterMessages", Render::Number },
            { "messagesSummarized", "messagesSummarized", Render::Number },
            { "tokensBefore", "tokensBefore", Render::Number }, { "tokensAfter", "tokensAfter", Render::Number },
            { "tokensFreed", "tokensFreed", Render::Number } } },
    { { "session.reverted" },
        { { "sessionId", "sessionId", Render::Text }, { "ok", "ok", Render::Bool },
            { "messageIndex", "messageIndex", Render::Number }, { "afterMessages", "afterMessages", Render::Number } } },
    { { "planning.changed" }, { { "sessionId", "sessionId", Render::Text }, { "enabled", "enabled", Render::Bool } } },
    { { "context.microcompact" },
        { { "sessionId", "sessionId", Render::Text }, { "turnId", "turnId", Render::Text },
            { "mode", "mode", Render::Text }, { "source", "source", Render::Text }, { "step", "step", Render::Number },
            { "pruned", "pruned", Render::Number }, { "savedChars", "savedChars", Render::Number },
            { "marker", "marker", Render::Text } } },
};

// The result points into the constant table and stays valid after the call; null means the event
// isn't observed.
EventLine const* event_line(std::string_view name)
{
    for (auto const& line : EVENT_LINES) {
        for (auto candidate : line.names) {
            if (candidate == name)
                return &line;
        }
    }
    return nullptr;
}

} // namespace

void log_info(std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Info, "gateway-runtime", "gateway.info", message);
}

// Strict about the type: 1 and "true" both give "-", so "false" appears only for a real JSON
// false.
std::string json_bool(nlohmann::json const* value)
{
    if (!value || !value->is_boolean())
        return "-";
    return value->get<bool>() ? "true" : "false";
}

std::string json_number(nlohmann::json const* value)
{
    return value && value->is_number() ? value->dump() : "-";
}

std::string json_array_len(nlohmann::json const* value)
{
    return value && value->is_array() ? std::to_string(value->size()) : "-";
}

// Counts bytes, not characters: "é" in UTF-8 gives 2.
std::string json_string_len(nlohmann::json const* value)
{
    return value && value->is_string() ? std::to_string(value->get_ptr<std::string const*>()->size()) : "-";
}

// Returns a copy, so the result may outlive the frame. A frame that isn't an object has no type.
std::optional<std::string> frame_type(nlohmann::json const& frame)
{
    if (auto const* type = text_member(frame, "type"))
        return *type;
    return std::nullopt;
}

// With pid 7, an event named "planning.changed" whose data is { "sessionId": "s1", "enabled": true
// } and which has no ids gives "Gateway runtime event observed name=planning.changed pid=7
// commandId=- traceId=- sessionId=s1 enabled=true".
std::optional<std::string> observed_event_line(std::uint32_t pid, nlohmann::json const& frame)
{
    auto const* type = text_member(frame, "type");
    if (!type || *type != "event")
        return std::nullopt;
    // A JSON null stands in for a missing payload or data. Member lookups on it find nothing, so
    // the code below needs no separate null checks.
    static nlohmann::json const NONE;
    auto const* payload = member(frame, "payload");
    auto const& body = payload ? *payload : NONE;
    auto const* name = text_member(body, "name");
    if (!name)
        return std::nullopt;
    auto const* line = event_line(*name);
    if (!line)
        return std::nullopt;

    // The frame's own traceId wins, even when it is not a string.
    auto const* trace_id = member(frame, "traceId");
    // The payload's traceId counts only when the frame has no such key; a number there still wins
    // and shows as "-".
    if (!trace_id)
        trace_id = member(body, "traceId");
    // An observed event without data is still logged, with "-" for each of its fields.
    auto const* data_member = member(body, "data");
    auto const& data = data_member ? *data_member : NONE;

    std::string text = "Gateway runtime event observed name=" + *name + " pid=" + std::to_string(pid)
        + " commandId=" + text_or_dash(member(frame, "commandId")) + " traceId=" + text_or_dash(trace_id);
    for (auto const& field : line->fields) {
        text += ' ';
        text += field.label;
        text += '=';
        text += render(field.render, member(data, field.member));
    }
    return text;
}

// Tests the name alone; whether the frame is an event at all is checked in observed_event_line.
bool is_observed_event(std::string_view name)
{
    return event_line(name) != nullptr;
}

// Can be called with any frame: one that isn't an observed event leaves no trace in the log.
void log_observed_event(std::uint32_t pid, nlohmann::json const& frame)
{
    if (auto line = observed_event_line(pid, frame))
        log_info(*line);
}

} // namespace gateway_runtime
