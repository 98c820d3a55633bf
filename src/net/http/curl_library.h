#pragma once

// libcurl is loaded on the first call into it, not when the program starts:
// a start sends nothing for a while, and libcurl brings its TLS, directory
// and streaming libraries, about 3 MiB once loaded. This module's calls into
// libcurl go through entry points of the same names that load it once, from
// whichever thread calls first.

#include <optional>
#include <string>

namespace net_http {

// Why libcurl could not be loaded (the library's name and the loader's
// reason, or the function it lacks), or nothing once it is loaded.
std::optional<std::string> const& curl_load_failure();

namespace detail {

// The reason a transfer cannot start: the load failure, or `otherwise`.
std::string curl_unavailable(std::string otherwise);

// The name the first call opens instead of libcurl's; only before anything
// has called into libcurl (how a test sees a system without it).
void open_curl_as(char const* library);

// Loads `library` and looks up every function this module calls, as the
// first call does with libcurl's own name; the library is let go again.
std::optional<std::string> try_loading_curl(char const* library);

} // namespace detail
} // namespace net_http
