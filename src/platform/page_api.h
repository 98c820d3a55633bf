#pragma once

// The shell's page-side API scripts, added at document start to every page
// the shell loads, core bridge first. The core script carries
// IPC_KEY_PLACEHOLDER where the shell puts its per-process key.

#include <span>
#include <string_view>

namespace platform {

inline constexpr std::string_view IPC_KEY_PLACEHOLDER = "__ORVEX_IPC_KEY__";

// core, clipboard, dialog, fs, global_shortcut, shell: in this order.
std::span<std::string_view const> page_api_scripts();

} // namespace platform
