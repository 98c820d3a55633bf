#pragma once

// Reads a child's output line by line. Lines are split at "\n" on bytes, so a
// UTF-8 character split across reads comes out whole; a "\r" before the "\n"
// is dropped; a last line without "\n" is delivered at the end of the stream.
// A line longer than the limit is skipped up to its "\n" and reported once as
// LineTooLong; reading then goes on with the next line. Another thread can
// interrupt a wait with wake().

#include "runtime/clock.h"
#include "runtime/pipe.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace runtime {

class LineReader {
public:
    // Takes over the reading end of a pipe (made non-blocking). The limit
    // counts the bytes of a line before its "\n".
    static std::expected<LineReader, IoError> create(Fd pipe, std::size_t max_line_bytes);

    // The next line, or nullopt at the end of the stream (and on every call
    // after it). Errors: LineTooLong, Woken, Failed.
    std::expected<std::optional<std::string>, IoError> read_line();

    // As read_line, waiting at most `timeout`; also TimedOut. A zero time-out
    // only takes what has already arrived.
    std::expected<std::optional<std::string>, IoError> read_line_for(Duration timeout);

    // Makes the current read, or the next one if none waits, return Woken.
    // Thread-safe. Buffered lines are still delivered first.
    void wake() { m_waker->wake(); }

    // The waker behind wake(). It is shared, so a callback that holds it (a
    // queue's on_ready, a cancel registration) stays safe after the reader
    // is gone.
    std::shared_ptr<Waker> waker() const { return m_waker; }

private:
    LineReader(Fd pipe, std::shared_ptr<Waker> waker, std::size_t max_line_bytes);

    std::expected<std::optional<std::string>, IoError> read_until(std::optional<Clock::time_point> deadline);
    // A complete line from the buffer, LineTooLong, or nothing yet.
    std::optional<std::expected<std::optional<std::string>, IoError>> take_buffered_line();

    Fd m_fd;
    std::shared_ptr<Waker> m_waker;
    std::size_t m_max_line_bytes;
    std::string m_buffer;
    // Bytes before m_start are lines already taken; [m_start, m_scanned)
    // holds no "\n".
    std::size_t m_start = 0;
    std::size_t m_scanned = 0;
    bool m_skipping = false;
    bool m_eof = false;
};

} // namespace runtime
