#pragma once

// The computer-use takeover overlay: while the agent operates the computer,
// one click-through window covers the display the page names, so the user
// sees that the agent has taken over. Display ids are "x,y,width,height" in
// physical pixels. Every request and choice is written to standard error as
// a "[CUA-overlay] " line, which is not a log entry.
//
// Window work goes through the application handle; call from a command
// task, never from the main thread.

#include "shell_handle/app_handle.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cua_overlay {

inline constexpr std::string_view OVERLAY_LABEL = "cua_takeover_overlay";
inline constexpr std::string_view OVERLAY_TITLE = "CUA Takeover Overlay";

// "x,y,width,height".
std::string display_id(app::ShellMonitor const& monitor);

// The monitor whose id matches exactly, else the nearest to a well-formed
// id, else the primary, else the one holding (0, 0), else the first.
std::expected<app::ShellMonitor, std::string> resolve_overlay_display(
    app::AppHandle& app, std::optional<std::string_view> display_id);

// Enabled: the overlay created or moved onto the display and shown.
// Disabled: the overlay removed without a close request.
std::expected<void, std::string> set_cua_takeover_overlay(
    app::AppHandle& app, bool enabled, std::optional<std::string_view> display_id);

} // namespace cua_overlay
