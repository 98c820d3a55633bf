/*
 * Hands body bytes from the engine thread to one reader through a string guarded by the stream's
 * mutex. Appending and flushing wake a waiting reader, ending wakes it for good, and a take moves
 * out the whole string. A refused append sets paused, which the next take reports as resume so
 * that its caller restarts the transfer.
 */
#include "net/http/body_stream.h"

#include <algorithm>
#include <utility>

namespace net_http::detail {

StreamAppend append_to_stream(BodyStream& stream, std::string_view bytes, std::uint64_t expected_rest)
{
    bool wake = false;
    {
        std::lock_guard lock(stream.mutex);
        // The mark is tested before the append, so one write may pass it: at 4 MiB less one byte,
        // 16 KiB are still taken.
        if (stream.gathered.size() >= STREAM_HIGH_WATER) {
            stream.paused = true;
            return StreamAppend::Paused;
        }
        if (stream.gathered.empty()) {
            // Sized once, so a piece is not copied again as it grows.
            std::uint64_t const wanted = expected_rest == 0 ? STREAM_FIRST_RESERVE : expected_rest;
            stream.gathered.reserve(std::max<std::size_t>(bytes.size(), std::min<std::uint64_t>(wanted, STREAM_PIECE_BYTES)));
        }
        stream.gathered.append(bytes);
        wake = stream.reader_waiting && stream.gathered.size() >= STREAM_PIECE_BYTES;
    }
    if (wake)
        stream.arrived.notify_one();
    return StreamAppend::Taken;
}

void flush_stream(BodyStream& stream)
{
    {
        std::lock_guard lock(stream.mutex);
        if (!stream.reader_waiting || stream.gathered.empty())
            return;
    }
    stream.arrived.notify_one();
}

void end_stream(BodyStream& stream, std::optional<TransportError> error)
{
    {
        std::lock_guard lock(stream.mutex);
        stream.done = true;
        if (error)
            stream.error = std::move(error);
    }
    stream.arrived.notify_all();
}

StreamTake take_from_stream(BodyStream& stream)
{
    std::unique_lock lock(stream.mutex);
    stream.reader_waiting = true;
    stream.arrived.wait(lock, [&] { return !stream.gathered.empty() || stream.done; });
    stream.reader_waiting = false;
    if (stream.gathered.empty()) {
        if (stream.error)
            return { std::unexpected(*stream.error) };
        return { std::optional<std::string>() };
    }
    std::string piece = std::move(stream.gathered);
    // A moved-from string has an unspecified value, and the next append and take both test it for
    // being empty.
    stream.gathered.clear();
    return { std::optional<std::string>(std::move(piece)), std::exchange(stream.paused, false) };
}

} // namespace net_http::detail
