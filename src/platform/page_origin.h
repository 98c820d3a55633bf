#pragma once

// Which callers may use the bridge: only the top-level document of the
// shell's own origin, through the shell's own bridge.

#include "platform/page_message.h"

#include <string_view>

namespace platform {

inline constexpr std::string_view PAGE_SCHEME = "orvex";
inline constexpr std::string_view PAGE_ORIGIN = "orvex://localhost";

// True when the URI's origin is exactly the page origin (no port, no user
// information, no other host).
bool is_page_origin_uri(std::string_view uri);

// The message names the shell's key, comes from a top frame that reports the
// page origin, and the web view's document is of the page origin too.
bool is_trusted_caller(PageMessage const& message, std::string_view shell_key, std::string_view document_uri);

} // namespace platform
