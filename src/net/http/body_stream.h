#pragma once

// A streamed body between the engine thread and its one reader. libcurl
// writes at most 16 KiB at a time; the engine gathers those writes and the
// reader takes everything gathered in one piece. A waiting reader is woken
// once per round of the engine (or sooner once a large piece has gathered),
// never once per write, so a fast reader costs one hand-over per round and a
// slow one reads large pieces.

#include "net/http/http.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace net_http::detail {

// Above this much unread body the transfer pauses; the reader's next take
// empties what is gathered and lets the transfer go on.
inline constexpr std::size_t STREAM_HIGH_WATER = 4u << 20;
// A waiting reader is woken as soon as this much has gathered, without
// waiting for the round to end.
inline constexpr std::size_t STREAM_PIECE_BYTES = 1u << 20;
// What a piece starts with when the length of the rest is unknown.
inline constexpr std::size_t STREAM_FIRST_RESERVE = 256u << 10;

struct BodyStream {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string gathered;
    bool paused = false;
    bool done = false;
    bool reader_waiting = false;
    std::optional<TransportError> error;
};

enum class StreamAppend { Taken, Paused };

// Engine thread: one write of libcurl's, refused when the reader lags (the
// transfer then pauses and libcurl hands the same bytes again once resumed).
// `expected_rest` is how much more the body is expected to hold, zero when
// unknown; it only sizes the piece.
StreamAppend append_to_stream(BodyStream& stream, std::string_view bytes, std::uint64_t expected_rest);

// Engine thread, at the end of a round: wakes a waiting reader when anything
// has gathered.
void flush_stream(BodyStream& stream);

// Engine thread: the body is complete, failed or was taken off.
void end_stream(BodyStream& stream, std::optional<TransportError> error);

struct StreamTake {
    // A piece, none at the end, or why the body failed.
    std::expected<std::optional<std::string>, TransportError> piece;
    // The transfer had paused for this reader and must be resumed.
    bool resume = false;
};

// Reader: waits for what has gathered, or the end. What arrived before a
// failure is taken before the failure.
StreamTake take_from_stream(BodyStream& stream);

} // namespace net_http::detail
