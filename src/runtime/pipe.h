#pragma once

// Our ends of the pipes to a child process, and the wake-up that lets another
// thread interrupt a wait on them. Every wait polls, so time-outs hold even
// when the other side stops reading or writing.

#include "runtime/clock.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace runtime {

enum class IoErrorKind {
    TimedOut,    // the time-out ran out first
    Closed,      // the other end is gone (a write to a pipe nobody reads)
    Woken,       // another thread called wake()
    LineTooLong, // a line exceeded the reader's limit; it was skipped
    Failed,      // the system call failed; os_error says why
};

struct IoError {
    IoErrorKind kind;
    int os_error = 0;

    // The operating system's text when there is an error number, else a
    // short text for the kind ("timed out", "line too long", ...).
    std::string message() const;
};

// An owned file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

// An eventfd that a poll can wait on beside a pipe. Wakes that arrive while
// nobody waits are kept (collapsed into one) for the next wait.
class Waker {
public:
    static std::expected<std::shared_ptr<Waker>, IoError> create();

    // Thread-safe; never blocks.
    void wake();

    int fd() const { return m_fd.get(); }

    // Takes a pending wake: true if there was one.
    bool consume();

    // Waits at most `timeout` for a wake and leaves it pending for the next
    // wait: true if one is there.
    bool wait_for(Duration timeout) const;

    explicit Waker(Fd fd)
        : m_fd(std::move(fd))
    {
    }

private:
    Fd m_fd;
};

// The writing end of a pipe, made non-blocking. Writes to a pipe whose reader
// is gone give Closed; SIGPIPE is ignored process-wide from the first
// PipeWriter on, so such a write never kills us.
class PipeWriter {
public:
    explicit PipeWriter(Fd fd);

    // Writes all of `bytes`, waiting at most `timeout` in total for the pipe
    // to take them: TimedOut (part may have been written), Closed, or Failed.
    std::expected<void, IoError> write_all(std::string_view bytes, Duration timeout);

    // Closes our end, so the reader sees the end of its input.
    void close() { m_fd.reset(); }

private:
    Fd m_fd;
};

} // namespace runtime
