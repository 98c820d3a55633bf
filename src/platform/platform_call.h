#pragma once

// A page's call of one of the shell's own platform operations
// ("plugin:window|minimize") and its admission: the permission authority
// must grant the operation to the calling window and page, and every path a
// file-system call names must lie inside the paths granted for it. Nothing
// runs before that.

#include "capability/authority.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Platform calls are small; a larger one is refused before anything runs.
// The program's own commands are not bound by it.
inline constexpr std::size_t MAX_PLATFORM_CALL_BYTES = 32 * 1024 * 1024;

struct PlatformCall {
    std::string_view window_label;
    // The calling document's URL.
    std::string_view origin;
    std::string_view operation;
    nlohmann::json const& args;
    // Of the call's text as the page posted it.
    std::size_t size = 0;
};

// The arguments that name paths: "path", or "from" and "to" for a copy or a
// rename; none for the operations on an open handle.
std::span<char const* const> path_arguments(std::string_view operation);

// The authority's decision for the call; the error is the text the page's
// call rejects with.
std::expected<capability::Allowed, std::string> admit_platform_call(
    capability::PermissionAuthority const& authority, PlatformCall const& call);

} // namespace platform
