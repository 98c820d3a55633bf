/*
 * Opens the listening socket, takes connections from it and gathers the bytes of a request.
 * Accepting and reading both wait through loopback_wait_readable, which looks at cancellation
 * first, then the deadline, then the socket. System failures come back as error text, while a
 * cancel or timeout is an ordinary result in the `end` field. The caller's CancelWake must stay
 * alive during each call, and one wake can serve several.
 */
#include "identity/sign_in/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace auth_nemora {

namespace {

constexpr std::size_t LOOPBACK_READ_PIECE = 2048;
constexpr std::size_t LOOPBACK_REQUEST_LIMIT = 65536;

// Reads errno, so it must run before another call can change it. In the early returns here the
// text is built before local sockets are destroyed, so their close cannot disturb it.
std::string loopback_errno_text()
{
    return std::strerror(errno);
}

// -1 waits forever; otherwise the milliseconds left, at least 0.
int loopback_poll_timeout(std::optional<runtime::Clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    // Rounded up: with 0.4 ms left the wait is 1 ms. Rounding down would give 0 and make the loop
    // spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - runtime::Clock::now()).count();
    // The cap keeps the cast within int. A deadline further off than a minute just makes poll
    // return early, and the caller's loop waits again.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Ready, or how the wait ended; the error of poll itself as text.
std::expected<LoopbackWaitEnd, std::string> loopback_wait_readable(int fd, CancelWake const& wake,
    std::optional<runtime::Clock::time_point> deadline)
{
    while (true) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { wake.fd(), POLLIN, 0 } };
        int const n = ::poll(fds, 2, loopback_poll_timeout(deadline));
        // A signal restarts the wait, but the timeout is computed afresh from the deadline, so
        // signals cannot lengthen it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(loopback_errno_text());
        if (fds[1].revents != 0)
            return LoopbackWaitEnd::Cancelled;
        // Before readiness: clients that keep the socket readable must not
        // keep a listener alive past its limit.
        if (deadline && runtime::Clock::now() >= *deadline)
            return LoopbackWaitEnd::TimedOut;
        // Any event counts, not just POLLIN: on an error or hang-up the following accept or recv
        // reports what happened.
        if (fds[0].revents != 0)
            return LoopbackWaitEnd::Ready;
    }
}

} // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // The source is left at -1, the empty value, so just one object closes the descriptor.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SocketFd::~SocketFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<LoopbackListener, std::string> bind_loopback_listener(std::uint16_t port)
{
    // Non-blocking because a client can vanish between poll and accept; a blocking accept would
    // then hang where neither cancel nor deadline reaches it. Ownership starts here, so each early
    // return closes the socket.
    SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return std::unexpected(loopback_errno_text());
    // Must be set before bind to have an effect on it.
    int const one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(loopback_errno_text());
    if (::listen(socket.get(), 128) != 0)
        return std::unexpected(loopback_errno_text());
    // With port 0 the real port exists only after bind, so the address is read back and overwrites
    // the requested one.
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected("failed to read callback listener address: " + loopback_errno_text());
    return LoopbackListener { std::move(socket), ntohs(address.sin_port) };
}

CancelWake::CancelWake(runtime::CancellationToken const& token)
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    int const fd = m_fd;
    // The callback captures the descriptor number, not `this`. Nothing reads the counter back, so
    // after one cancel the descriptor stays readable and later waits on this wake end as Cancelled
    // too.
    m_registration = token.on_cancel([fd] {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });
}

CancelWake::~CancelWake()
{
    // Dropped before the close, so a late cancel cannot write to a number that has since been
    // reused. Left to member destruction, it would happen after the close.
    m_registration = {};
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<AcceptedConnection, std::string> accept_loopback_connection(LoopbackListener const& listener,
    CancelWake const& wake, std::optional<runtime::Clock::time_point> deadline)
{
    while (true) {
        auto waited = loopback_wait_readable(listener.socket.get(), wake, deadline);
        if (!waited)
            return std::unexpected(waited.error());
        if (*waited != LoopbackWaitEnd::Ready)
            return AcceptedConnection { *waited, SocketFd() };
        // The accepted socket does not inherit the listener's non-blocking mode, which is why
        // read_loopback_request passes MSG_DONTWAIT.
        int const fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Writes block, but a browser that stops reading cannot hold the loop.
            timeval const limit { 10, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            return AcceptedConnection { LoopbackWaitEnd::Ready, SocketFd(fd) };
        }
        // Not ready after all, or a peer that gave up before we took it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        // Other errors, such as running out of descriptors, are not retried, since the connection
        // could stay pending and the loop would spin.
        return std::unexpected(loopback_errno_text());
    }
}

// `fd` is borrowed and stays open. The deadline covers the whole request, so a client sending one
// byte at a time gains no extra time.
std::expected<LoopbackRequest, std::string> read_loopback_request(int fd, CancelWake const& wake,
    runtime::Clock::time_point deadline)
{
    LoopbackRequest request;
    request.bytes.reserve(LOOPBACK_READ_PIECE);
    char piece[LOOPBACK_READ_PIECE];
    // The size is tested before each read, so the last piece can pass the limit: 65,535 bytes plus
    // a piece of 2,048 gives at most 67,583.
    while (request.bytes.size() < LOOPBACK_REQUEST_LIMIT) {
        auto waited = loopback_wait_readable(fd, wake, deadline);
        if (!waited)
            return std::unexpected(waited.error());
        if (*waited != LoopbackWaitEnd::Ready) {
            // Bytes received so far are returned along with the reason for stopping.
            request.end = *waited;
            return request;
        }
        ssize_t const n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 0)
            return std::unexpected(loopback_errno_text());
        // The peer closed. `end` stays Ready, as it does at the size limit, so Ready alone does
        // not prove that the blank line arrived.
        if (n == 0)
            break;
        std::size_t const before = request.bytes.size();
        request.bytes.append(piece, static_cast<std::size_t>(n));
        // The blank line may straddle two pieces.
        std::size_t const from = before < 3 ? 0 : before - 3;
        // Searching only from three bytes before the new piece avoids rescanning: with 2,048 bytes
        // already held, the search starts at 2,045. Body bytes that came in the same piece stay in
        // the result.
        if (request.bytes.find("\r\n\r\n", from) != std::string::npos)
            break;
    }
    return request;
}

} // namespace auth_nemora
