/*
 * Speaks JSON, one value per line, with a started child over its pipes, blocking until each step
 * is done. read_next_gateway_frame turns one line into a value, and read_until_gateway_frame
 * repeats that until a given test, such as is_ready_frame, accepts one. request_handshake_command
 * writes a command, waits in the same way for the answer with its id and unwraps the data.
 * Failures come back as text, and frames passed over during a wait are lost to later calls.
 */
#include "gateway/runtime/process_handshake.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/json_members.h"

namespace gateway_runtime {

namespace {

using nlohmann::json;

// The handshake frames are small and written before anything else, so a
// write that does not finish means the child is gone, not slow: no limit.
constexpr auto NO_LIMIT = runtime::Duration::max();

// Covers a missing error, one without a message and a message that is not text, so callers need no
// checks of their own.
std::string message_or_unknown(json const* error)
{
    auto const* message = error ? text_member(*error, "message") : nullptr;
    return message ? *message : "unknown error";
}

} // namespace

std::expected<json, std::string> read_next_gateway_frame(runtime::LineReader& reader, std::chrono::milliseconds limit)
{
    // Fixed once for the whole call, so that being woken does not start the wait over: with a
    // limit of 7 s and a wake after 2 s, 5 s remain.
    auto const deadline = runtime::deadline_after(limit);
    for (;;) {
        auto line = reader.read_line_for(deadline - runtime::Clock::now());
        if (!line) {
            switch (line.error().kind) {
            case runtime::IoErrorKind::TimedOut:
                return std::unexpected("timed out waiting for Gateway frame");
            case runtime::IoErrorKind::Woken:
                continue; // nobody else's business yet: keep waiting
            default:
                return std::unexpected("failed reading Gateway stdout: " + line.error().message());
            }
        }
        // The read itself succeeded but brought no line: the child's output has ended.
        if (!*line)
            return std::unexpected("Gateway stdout closed before expected frame");
        auto frame = base::parse_bounded_json(**line);
        if (!frame) {
            // The parser quotes what it choked on, which need not be UTF-8.
            return std::unexpected(string_utils::lossy_utf8("Gateway stdout emitted invalid JSON frame: " + frame.error()));
        }
        return std::move(*frame);
    }
}

std::expected<json, std::string> read_until_gateway_frame(runtime::LineReader& reader, std::chrono::milliseconds limit,
    std::function<bool(json const&)> const& accept)
{
    for (;;) {
        // The limit starts anew with each frame. With 7 s and an unwanted frame every 5 s, this
        // goes on for as long as the child keeps talking.
        auto frame = read_next_gateway_frame(reader, limit);
        if (!frame || accept(*frame))
            return frame;
    }
}

bool is_ready_frame(json const& frame)
{
    auto const* type = text_member(frame, "type");
    auto const* payload = member(frame, "payload");
    auto const* status = payload ? text_member(*payload, "status") : nullptr;
    return type && *type == "lifecycle" && status && *status == "ready";
}

std::expected<json, std::string> request_handshake_command(runtime::PipeWriter& stdin_pipe, runtime::LineReader& reader,
    std::string_view name, std::string_view command_id, std::chrono::milliseconds read_limit)
{
    // dump() without an indent gives a single line and escapes line breaks inside strings, so the
    // newline written below is the only one and ends the frame.
    auto const text
        = gateway_client::build_gateway_command_frame(name, json::object(), std::nullopt, command_id).dump();
    if (auto written = stdin_pipe.write_all(text, NO_LIMIT); !written)
        return std::unexpected("gateway stdin write failed: " + written.error().message());
    if (auto written = stdin_pipe.write_all("\n", NO_LIMIT); !written)
        return std::unexpected("gateway stdin newline write failed: " + written.error().message());

    auto answer = read_until_gateway_frame(reader, read_limit, [&](json const& frame) {
        auto const* type = text_member(frame, "type");
        auto const* id = text_member(frame, "commandId");
        return type && (*type == "result" || *type == "error") && id && *id == command_id;
    });
    if (!answer)
        return answer;

    std::string const command(name);
    // The filter above let through only frames whose type is text, so the pointer cannot be null
    // here.
    if (*text_member(*answer, "type") == "error")
        return std::unexpected(
            "gateway handshake command " + command + " returned error: " + message_or_unknown(member(*answer, "error")));
    auto const* payload = member(*answer, "payload");
    if (!payload)
        return std::unexpected("gateway result missing payload for " + command);
    auto const* ok = member(*payload, "ok");
    // Only the boolean true is success; the text "true" is a failure. The type is checked first
    // because get<bool>() throws on other types.
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        auto const* data = member(*payload, "data");
        return data ? *data : json(nullptr);
    }
    // A refused command carries its error inside the payload, while an error frame has it at the
    // top level.
    return std::unexpected(
        "gateway handshake command " + command + " failed: " + message_or_unknown(member(*payload, "error")));
}

} // namespace gateway_runtime
