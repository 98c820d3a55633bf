#include "net/http/tracked_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

namespace net_http::detail {

namespace {

// A connected socket's two ends, as libcurl writes them.
struct Ends {
    std::string local_ip;
    long local_port = 0;
    std::string peer_ip;
    long peer_port = 0;
};

struct Tracked {
    curl_socket_t socket = CURL_SOCKET_BAD;
    // Read once the socket is connected; they never change after.
    std::optional<Ends> ends;
};

struct TrackedSockets {
    std::mutex mutex;
    std::vector<Tracked> open;
};

// Never destroyed: libcurl may close a pooled connection while statics go.
TrackedSockets& tracked_sockets()
{
    static auto* sockets = new TrackedSockets();
    return *sockets;
}

bool write_end(sockaddr_storage const& end, std::string& ip, long& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (end.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(end);
        port = ntohs(v4.sin_port);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (end.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(end);
        port = ntohs(v6.sin6_port);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    } else {
        return false;
    }
    ip = text;
    return true;
}

// None while the socket is not connected.
std::optional<Ends> ends_of(curl_socket_t socket)
{
    sockaddr_storage local {};
    sockaddr_storage peer {};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    Ends ends;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0
        || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0
        || !write_end(local, ends.local_ip, ends.local_port) || !write_end(peer, ends.peer_ip, ends.peer_port))
        return std::nullopt;
    return ends;
}

} // namespace

curl_socket_t open_tracked_socket(void*, curlsocktype, curl_sockaddr* address)
{
    curl_socket_t const socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD)
        return CURL_SOCKET_BAD;
    TrackedSockets& sockets = tracked_sockets();
    std::lock_guard lock(sockets.mutex);
    sockets.open.push_back({ .socket = socket });
    return socket;
}

int close_tracked_socket(void*, curl_socket_t socket)
{
    {
        TrackedSockets& sockets = tracked_sockets();
        std::lock_guard lock(sockets.mutex);
        std::erase_if(sockets.open, [socket](Tracked const& tracked) { return tracked.socket == socket; });
    }
    return ::close(socket);
}

bool holds_stray_input(char const* local_ip, long local_port, char const* peer_ip, long peer_port)
{
    if (!local_ip || !peer_ip)
        return false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    {
        TrackedSockets& sockets = tracked_sockets();
        // Under the lock every tracked socket is still open: one is taken off
        // the list before it closes.
        std::lock_guard lock(sockets.mutex);
        for (Tracked& tracked : sockets.open) {
            if (!tracked.ends)
                tracked.ends = ends_of(tracked.socket);
            if (!tracked.ends)
                continue;
            Ends const& ends = *tracked.ends;
            if (ends.local_port == local_port && ends.peer_port == peer_port && ends.local_ip == local_ip
                && ends.peer_ip == peer_ip) {
                socket = tracked.socket;
                break;
            }
        }
    }
    if (socket == CURL_SOCKET_BAD)
        return false;
    // The socket asked about is in use on this thread and cannot close
    // meanwhile.
    pollfd wait { socket, POLLIN, 0 };
    char first = 0;
    // The end of the stream alone is left to libcurl, which retries a
    // request whose reused connection closed before any answer.
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) && ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

} // namespace net_http::detail
