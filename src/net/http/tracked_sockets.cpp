#include "net/http/tracked_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace net_http::detail {

namespace {

struct TrackedSockets {
    std::mutex mutex;
    std::vector<curl_socket_t> open;
};

// Never destroyed: libcurl may close a pooled connection while statics go.
TrackedSockets& tracked_sockets()
{
    static auto* sockets = new TrackedSockets();
    return *sockets;
}

bool end_matches(sockaddr_storage const& end, char const* ip, long port)
{
    char text[INET6_ADDRSTRLEN] = {};
    int end_port = 0;
    if (end.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(end);
        end_port = ntohs(v4.sin_port);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (end.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(end);
        end_port = ntohs(v6.sin6_port);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    } else {
        return false;
    }
    return end_port == port && ip && std::string_view(text) == ip;
}

bool is_connection_between(curl_socket_t socket, char const* local_ip, long local_port, char const* peer_ip, long peer_port)
{
    sockaddr_storage local {};
    sockaddr_storage peer {};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
        && ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 && end_matches(local, local_ip, local_port)
        && end_matches(peer, peer_ip, peer_port);
}

} // namespace

curl_socket_t open_tracked_socket(void*, curlsocktype, curl_sockaddr* address)
{
    curl_socket_t const socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD)
        return CURL_SOCKET_BAD;
    TrackedSockets& sockets = tracked_sockets();
    std::lock_guard lock(sockets.mutex);
    sockets.open.push_back(socket);
    return socket;
}

int close_tracked_socket(void*, curl_socket_t socket)
{
    {
        TrackedSockets& sockets = tracked_sockets();
        std::lock_guard lock(sockets.mutex);
        std::erase(sockets.open, socket);
    }
    return ::close(socket);
}

bool holds_stray_input(char const* local_ip, long local_port, char const* peer_ip, long peer_port)
{
    std::vector<curl_socket_t> open;
    {
        TrackedSockets& sockets = tracked_sockets();
        std::lock_guard lock(sockets.mutex);
        open = sockets.open;
    }
    // The socket asked about is in use on this thread and cannot close
    // meanwhile; a number closed and taken again elsewhere matches no ends.
    for (curl_socket_t socket : open) {
        if (!is_connection_between(socket, local_ip, local_port, peer_ip, peer_port))
            continue;
        pollfd wait { socket, POLLIN, 0 };
        char first = 0;
        // The end of the stream alone is left to libcurl, which retries a
        // request whose reused connection closed before any answer.
        return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN)
            && ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return false;
}

} // namespace net_http::detail
