#pragma once

// The commands that open, steer and end a screenshot session: the start
// that captures every monitor and presents their overlays, the switch to
// another monitor, the capture of one window, and the cancel that Escape
// reaches too. Start, switch and window capture take the manager's
// operation flag and release it on every exit; cancel takes none, so an
// operation still running finishes against an emptied manager.
//
// Blocking: captures and file writes run on the blocking pool and are
// awaited; call from a command task, never from the main thread (cancel
// excepted, which touches no capture facility).

#include "screenshot_capture/screenshot_session.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace screenshot_capture {

inline constexpr std::string_view CAPTURE_CANCELLED_EVENT = "screenshot:capture-cancelled";
inline constexpr std::string_view CAPTURE_SETTLED_EVENT = "screenshot:capture-settled";
inline constexpr std::string_view DISPLAY_GONE = "Selected display is no longer available.";
inline constexpr std::string_view NO_DISPLAY = "No display is available for screenshot capture.";

// Presents a session: an active one again, or fresh captures of every
// monitor with the one under the cursor active. `hide_main_window` absent
// means true.
std::expected<void, ScreenshotCaptureFailure> start_screenshot_capture(
    ScreenshotSession const& session, std::optional<bool> hide_main_window);

// The monitor's cached capture, else a fresh one; answers its metadata.
std::expected<ScreenshotCaptureMetadata, std::string> switch_screenshot_monitor(
    ScreenshotSession const& session, std::string_view monitor_id);

// The window replaces the selection of the monitor's capture.
std::expected<ScreenshotCaptureMetadata, std::string> capture_screenshot_window(
    ScreenshotSession const& session, std::string_view window_id, std::optional<std::string_view> monitor_id);

// Drops every capture, releases Escape, closes the overlays and brings the
// main window back, then tells "main" it was cancelled and settled. Nothing
// to cancel: nothing happens.
std::expected<void, std::string> cancel_screenshot_capture_session(app::AppHandle& app, ScreenshotCaptureManager& manager);

} // namespace screenshot_capture
