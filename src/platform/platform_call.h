#pragma once

// A page's call of one of the shell's own platform operations, as the
// permission authority sees it before the shell runs it.

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace platform {

struct PlatformCall {
    std::string_view window_label;
    std::string_view origin;
    // "<area>.<operation>", e.g. "window.start_dragging", "fs.read_text_file".
    std::string_view operation;
    nlohmann::json const& args;
};

// True admits the call; false refuses it.
using PermissionAuthority = std::function<bool(PlatformCall const&)>;

} // namespace platform
