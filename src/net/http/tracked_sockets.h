#pragma once

// The transport's own sockets, opened and closed through libcurl's socket
// callbacks, so that a pooled connection can be looked at before a request
// goes out on it. libcurl 7.88 takes a pooled connection that holds unread
// bytes for alive; those bytes (what a server sent beyond the answer it
// declared) would then be read as the next request's answer.

#include <curl/curl.h>

namespace net_http::detail {

curl_socket_t open_tracked_socket(void* unused, curlsocktype purpose, curl_sockaddr* address);
int close_tracked_socket(void* unused, curl_socket_t socket);

// True when the connection between these two ends, on which no request has
// been sent yet, already holds bytes to read.
bool holds_stray_input(char const* local_ip, long local_port, char const* peer_ip, long peer_port);

} // namespace net_http::detail
