#pragma once

// TCP listeners on 127.0.0.1 for the browser's way back into the
// application. Accepting and reading wait in poll() together with a
// cancellation token, so a cancel or a time limit ends them at the waiting
// point. Sockets close with their owner.

#include "runtime/cancellation.h"
#include "runtime/clock.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace auth_nemora {

class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : m_fd(fd) { }
    SocketFd(SocketFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(SocketFd const&) = delete;
    SocketFd& operator=(SocketFd const&) = delete;
    ~SocketFd();
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

struct LoopbackListener {
    SocketFd socket;
    std::uint16_t port = 0;
};

// Port 0 lets the system choose. SO_REUSEADDR lets a just-closed port be
// bound again; a port with a live listener is still refused.
std::expected<LoopbackListener, std::string> bind_loopback_listener(std::uint16_t port);

// A file descriptor that becomes readable once the token is cancelled.
class CancelWake {
public:
    explicit CancelWake(runtime::CancellationToken const& token);
    CancelWake(CancelWake const&) = delete;
    CancelWake& operator=(CancelWake const&) = delete;
    ~CancelWake();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    runtime::CancelRegistration m_registration;
};

enum class LoopbackWaitEnd { Ready, Cancelled, TimedOut };

// The next connection; Cancelled or TimedOut (past `deadline`) as the end
// when there is none. Error: the accept's own text.
struct AcceptedConnection {
    LoopbackWaitEnd end = LoopbackWaitEnd::Ready;
    SocketFd socket;
};
std::expected<AcceptedConnection, std::string> accept_loopback_connection(LoopbackListener const& listener,
    CancelWake const& wake, std::optional<runtime::Clock::time_point> deadline);

// One request: pieces of at most 2,048 bytes until CR LF CR LF, the peer's
// close or 65,536 bytes. Error: the read's own text.
struct LoopbackRequest {
    LoopbackWaitEnd end = LoopbackWaitEnd::Ready;
    std::string bytes;
};
std::expected<LoopbackRequest, std::string> read_loopback_request(int fd, CancelWake const& wake,
    runtime::Clock::time_point deadline);

} // namespace auth_nemora
