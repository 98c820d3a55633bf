/*
 * Turns a non-blocking pipe into lines. Each read first asks take_buffered_line for a line; only
 * when it has none does read_until poll the pipe and the waker together, append a chunk and try
 * again. Both work on the same buffer, offsets and skipping flag, which outlive a time-out or a
 * wake, so a half-received line carries on in the next call.
 */
#include "runtime/line_reader.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace runtime {

namespace {

constexpr std::size_t READ_CHUNK = 8192;

} // namespace

std::expected<LineReader, IoError> LineReader::create(Fd pipe, std::size_t max_line_bytes)
{
    auto waker = Waker::create();
    if (!waker)
        return std::unexpected(waker.error());
    int const flags = fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(IoError { IoErrorKind::Failed, errno });
    return LineReader(std::move(pipe), std::move(*waker), max_line_bytes);
}

LineReader::LineReader(Fd pipe, std::shared_ptr<Waker> waker, std::size_t max_line_bytes)
    : m_fd(std::move(pipe))
    , m_waker(std::move(waker))
    , m_max_line_bytes(max_line_bytes)
{
}

std::expected<std::optional<std::string>, IoError> LineReader::read_line()
{
    return read_until(std::nullopt);
}

std::expected<std::optional<std::string>, IoError> LineReader::read_line_for(Duration timeout)
{
    return read_until(deadline_after(timeout));
}

std::optional<std::expected<std::optional<std::string>, IoError>> LineReader::take_buffered_line()
{
    for (;;) {
        auto const end = m_buffer.find('\n', m_scanned);
        if (end == std::string::npos) {
            m_scanned = m_buffer.size();
            // Drops the bytes without waiting for the "\n", so an endless line cannot grow the
            // buffer. With a limit of 10, 12 bytes without "\n" give LineTooLong once, and later
            // chunks are cleared silently.
            if (m_skipping || m_buffer.size() - m_start > m_max_line_bytes) {
                m_buffer.clear();
                m_start = m_scanned = 0;
                if (!m_skipping) {
                    m_skipping = true;
                    return std::unexpected(IoError { IoErrorKind::LineTooLong });
                }
            }
            return std::nullopt;
        }
        auto const start = std::exchange(m_start, end + 1);
        m_scanned = end + 1;
        if (m_skipping) {
            // The tail of a line already reported as too long.
            m_skipping = false;
            continue;
        }
        // A "\r" still counts here: with a limit of 10, ten bytes plus "\r\n" are too long.
        if (end - start > m_max_line_bytes)
            return std::unexpected(IoError { IoErrorKind::LineTooLong });
        std::string line = m_buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return std::optional<std::string>(std::move(line));
    }
}

std::expected<std::optional<std::string>, IoError> LineReader::read_until(std::optional<Clock::time_point> deadline)
{
    for (;;) {
        if (auto line = take_buffered_line())
            return std::move(*line);
        if (m_eof) {
            std::string rest = m_buffer.substr(m_start);
            // What is left of a line already reported as too long must not be delivered as a last
            // line.
            bool const skipped = std::exchange(m_skipping, false);
            m_buffer.clear();
            m_start = m_scanned = 0;
            if (skipped || rest.empty())
                return std::nullopt;
            return std::optional<std::string>(std::move(rest));
        }

        std::array<pollfd, 2> fds = { {
            { m_fd.get(), POLLIN, 0 },
            { m_waker->fd(), POLLIN, 0 },
        } };
        int const ready = ::poll(fds.data(), fds.size(), deadline ? poll_timeout_ms(*deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError { IoErrorKind::Failed, errno });
        }
        // Checked before the pipe, so steady output cannot hold a wake back; unread bytes stay in
        // the pipe.
        if (fds[1].revents & POLLIN) {
            m_waker->consume();
            return std::unexpected(IoError { IoErrorKind::Woken });
        }
        // Any event counts, since a closed writing end may show as POLLHUP without POLLIN; read
        // then returns 0.
        if (fds[0].revents != 0) {
            // Lines taken so far are dropped once per read, not once per line.
            m_buffer.erase(0, m_start);
            // The erase moved the remaining bytes to the front, so the offsets must move with
            // them.
            m_scanned -= m_start;
            m_start = 0;
            char chunk[READ_CHUNK];
            ssize_t const n = ::read(m_fd.get(), chunk, sizeof chunk);
            if (n > 0)
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                m_eof = true;
            else if (errno != EAGAIN && errno != EINTR)
                return std::unexpected(IoError { IoErrorKind::Failed, errno });
            continue;
        }
        // Reached only when the pipe had nothing to report, so a zero time-out still takes what
        // has arrived.
        if (deadline && Clock::now() >= *deadline)
            return std::unexpected(IoError { IoErrorKind::TimedOut });
    }
}

} // namespace runtime
