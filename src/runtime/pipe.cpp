/*
 * Writes bytes into a pipe against a deadline and provides an eventfd flag that other threads can
 * raise to end a poll. Fd owns each descriptor, and failures travel as IoError values carrying the
 * errno of the failed call. The writer's descriptor is made non-blocking at construction, so
 * write_all learns from EAGAIN that the pipe is full and does its waiting in poll.
 */
#include "runtime/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace runtime {

namespace {

void ignore_sigpipe()
{
    // Writers constructed at the same time wait here until the signal is ignored, so none of them
    // can write before that.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

} // namespace

std::string IoError::message() const
{
    // The error number wins over the kind: Closed with EPIPE gives the system's text, not
    // "closed".
    if (os_error != 0)
        return std::strerror(os_error);
    switch (kind) {
    case IoErrorKind::TimedOut:
        return "timed out";
    case IoErrorKind::Closed:
        return "closed";
    case IoErrorKind::Woken:
        return "woken";
    case IoErrorKind::LineTooLong:
        return "line too long";
    case IoErrorKind::Failed:
        break;
    }
    return "failed";
}

Fd::Fd(Fd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        // The old descriptor is closed before the new one is taken over. The self-check keeps a
        // self-move from closing the descriptor it should keep.
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd()
{
    reset();
}

void Fd::reset()
{
    // The member becomes -1 before close runs, so a repeated reset or the destructor does not
    // close a number that may since have been reused.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

std::expected<std::shared_ptr<Waker>, IoError> Waker::create()
{
    // Non-blocking, so that consume returns at once when no wake is pending.
    int const fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return std::unexpected(IoError { IoErrorKind::Failed, errno });
    return std::make_shared<Waker>(Fd(fd));
}

void Waker::wake()
{
    std::uint64_t const one = 1;
    // Only fails when the counter is saturated, which still wakes.
    (void)!::write(m_fd.get(), &one, sizeof one);
}

bool Waker::consume()
{
    std::uint64_t count = 0;
    // The read takes the whole counter and zeroes it: three wakes give one true, then false.
    return ::read(m_fd.get(), &count, sizeof count) == sizeof count;
}

bool Waker::wait_for(Duration timeout) const
{
    auto const deadline = deadline_after(timeout);
    pollfd ready { m_fd.get(), POLLIN, 0 };
    for (;;) {
        // The remaining time is computed afresh on each pass, so interrupting signals do not
        // lengthen the wait.
        int const count = ::poll(&ready, 1, poll_timeout_ms(deadline));
        if (count >= 0 || errno != EINTR)
            return count > 0;
    }
}

PipeWriter::PipeWriter(Fd fd)
    : m_fd(std::move(fd))
{
    ignore_sigpipe();
    if (m_fd) {
        int const flags = fcntl(m_fd.get(), F_GETFL);
        // Adds to the existing flags. On a blocking descriptor a full pipe would hold write past
        // the deadline.
        if (flags >= 0)
            fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

std::expected<void, IoError> PipeWriter::write_all(std::string_view bytes, Duration timeout)
{
    if (!m_fd)
        return std::unexpected(IoError { IoErrorKind::Closed, EPIPE });
    auto const deadline = deadline_after(timeout);
    while (!bytes.empty()) {
        // Tried before the clock is looked at, so even a zero time-out writes whatever fits.
        ssize_t const n = ::write(m_fd.get(), bytes.data(), bytes.size());
        if (n > 0) {
            // A pipe may take only part: if 4 of 10 bytes go, the next write starts at the fifth.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            return std::unexpected(IoError { IoErrorKind::Closed, EPIPE });
        if (n < 0 && errno != EAGAIN)
            return std::unexpected(IoError { IoErrorKind::Failed, errno });
        if (n == 0)
            return std::unexpected(IoError { IoErrorKind::Failed, EIO });
        // Full pipe: wait for room. A reader that went away shows as POLLERR,
        // and the next write then says EPIPE.
        for (;;) {
            // A poll that timed out or was interrupted comes back here, and this check alone
            // reports TimedOut.
            if (Clock::now() >= deadline)
                return std::unexpected(IoError { IoErrorKind::TimedOut });
            pollfd fd = { m_fd.get(), POLLOUT, 0 };
            int const ready = ::poll(&fd, 1, poll_timeout_ms(deadline));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                return std::unexpected(IoError { IoErrorKind::Failed, errno });
        }
    }
    return {};
}

} // namespace runtime
