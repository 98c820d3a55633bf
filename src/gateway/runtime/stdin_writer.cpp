/*
 * Sends one frame in bounded pieces and then a newline, and turns a stall into an error that names
 * the frame. The limit is handed to each write separately, so it bounds one piece and not the
 * whole frame. The first failure ends the call, and pieces already sent stay sent.
 */
#include "gateway/runtime/stdin_writer.h"

#include "gateway/runtime/command_queue.h"

#include <algorithm>

namespace gateway_runtime {

namespace {

std::string frame_description(std::string_view frame_text)
{
    auto const meta = parse_gateway_stdin_frame_meta(frame_text);
    return "frame_type=" + meta.frame_type.value_or("unknown") + ", command=" + meta.command_name.value_or("unknown")
        + ", commandId=" + meta.command_id.value_or("unknown");
}

} // namespace

std::expected<void, std::string> write_gateway_command_frame(runtime::PipeWriter& stdin_pipe,
    std::string_view frame_text, runtime::Duration write_limit)
{
    std::size_t const total = frame_text.size();
    // Counts finished pieces only. A 40000-byte frame that stalls in its second piece reports
    // 16384/40000, even if part of that piece went out.
    std::size_t written = 0;
    while (written < total) {
        std::size_t const end = std::min(written + STDIN_PIECE_BYTES, total);
        auto const sent = stdin_pipe.write_all(frame_text.substr(written, end - written), write_limit);
        if (!sent) {
            if (sent.error().kind == runtime::IoErrorKind::TimedOut)
                return std::unexpected("Gateway stdin write timed out (bytes_written=" + std::to_string(written) + "/"
                    + std::to_string(total) + ", " + frame_description(frame_text) + ")");
            return std::unexpected(sent.error().message());
        }
        written = end;
    }
    // An empty frame skips the loop and still sends this newline.
    auto const newline = stdin_pipe.write_all("\n", write_limit);
    if (!newline) {
        if (newline.error().kind == runtime::IoErrorKind::TimedOut)
            return std::unexpected(
                "Gateway stdin write timed out (trailing newline, " + frame_description(frame_text) + ")");
        return std::unexpected(newline.error().message());
    }
    // The pipe is written directly, without a buffer of ours: there is
    // nothing to flush.
    return {};
}

} // namespace gateway_runtime
