#pragma once

// The overlay windows of a presented session: one borderless, always-on-top
// web-view window per monitor that loads the page's overlay mode for that
// monitor, placed over the shell monitor matching the capture; and the main
// window hidden before a capture and brought back after it.
//
// Window operations go through the application handle (the shell runs them
// on the main thread); the level raise is posted to the main thread and its
// one-shot reply awaited. No manager lock is held across a window operation.

#include "screenshot_capture/capture_records.h"
#include "screenshot_capture/capture_side.h"
#include "screenshot_capture/screenshot_capture_manager.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view OVERLAY_LABEL_PREFIX = "screenshot_capture";
inline constexpr std::string_view OVERLAY_TITLE = "Orvex Screenshot";

// "screenshot_capture_<monitor_id>".
std::string overlay_label(std::string_view monitor_id);
// "index.html?orvex-window=screenshot-capture&monitor-id=<monitor_id>".
std::string overlay_url(std::string_view monitor_id);

// Creates the capture's overlay or reuses it without a reload, then raises,
// places, sizes, shows and focuses it. The first failing step answers its
// message; nothing done before it is undone.
std::expected<void, std::string> show_overlay(app::AppHandle& app, ActiveCapture const& capture);

// Every cached capture's overlay, one after another in the cache's order.
std::expected<void, std::string> show_all_cached_overlays(app::AppHandle& app, ScreenshotCaptureManager& manager);

// Shows `previous` again and answers `message`. When that fails too, clears
// every capture, brings the main window back and sends "screenshot:
// capture-error" with both messages, which is then the answer.
std::string restore_previous_overlay_or_main(app::AppHandle& app, ScreenshotCaptureManager& manager,
    ActiveCapture const& previous, std::string const& message);

// Hide or close every window whose label begins with OVERLAY_LABEL_PREFIX;
// failures are ignored.
void hide_overlays(app::AppHandle& app);
void close_overlays(app::AppHandle& app);

std::expected<void, std::string> hide_main_window(app::AppHandle& app);
// Unminimises, shows and focuses "main" when it exists.
void restore_main_window(app::AppHandle& app);

// The shell monitor nearest to the captured display's bounds: its scale,
// physical position and physical size.
std::expected<OverlayPlacement, std::string> resolve_overlay_placement(app::AppHandle& app, MonitorBounds bounds);

// Posts the level raise to the main thread and waits for its reply.
std::expected<std::int64_t, std::string> set_screenshot_overlay_window_level(app::AppHandle& app, std::string_view label);
// Main thread only.
std::expected<std::int64_t, std::string> set_screenshot_overlay_window_level_on_main_thread(
    app::AppHandle& app, std::string_view label);

} // namespace screenshot_capture
