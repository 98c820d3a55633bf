#pragma once

// The capture side of the screenshot flow: choosing and capturing a display
// or a window through the platform's capture facility, writing a capture's
// two temporary files, the cursor in logical points, and the texts and
// events a failed capture gives. Every operation named "blocking" belongs on
// a worker thread; none keeps state besides CAPTURE_COUNTER.

#include "fs/fs.h"
#include "platform/screen_capture.h"
#include "screenshot_capture/capture_records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view PERMISSION_MESSAGE = "Screen recording permission is required. Enable Orvex in System "
                                                       "Settings > Privacy & Security > Screen Recording, then try again.";
inline constexpr std::string_view PERMISSION_REQUIRED_CODE = "screenshot.permission_required";
inline constexpr std::string_view CAPTURE_FAILED_CODE = "screenshot.capture_failed";
inline constexpr std::string_view CAPTURE_ERROR_EVENT = "screenshot:capture-error";
inline constexpr std::string_view CAPTURE_DIRECTORY = "orvex-screenshot-capture";
inline constexpr std::string_view SCREEN_RECORDING_SETTINGS_URL
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::size_t MAX_LISTED_WINDOWS = 100;
inline constexpr std::uint32_t MIN_WINDOW_WIDTH = 80;
inline constexpr std::uint32_t MIN_WINDOW_HEIGHT = 60;

// Numbers the temporary capture files and the saved screenshots.
extern std::atomic<std::uint64_t> CAPTURE_COUNTER;

// Wall-clock milliseconds since the Unix epoch for file names; 0 before it.
std::uint64_t epoch_milliseconds();

struct MonitorBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(MonitorBounds const&) const = default;
};

// A capture between the capture worker and write_capture_files.
struct CapturedFrame {
    platform::CaptureImage image;
    std::string monitor_id;
    std::vector<ScreenshotMonitor> monitors;
    std::optional<std::string> selected_window_title;
    MonitorBounds monitor_bounds;
    ScreenshotCaptureMode mode = ScreenshotCaptureMode::Region;
};

// One capturable window of another application; title and application name
// trimmed.
struct ScreenshotWindowInfo {
    std::string id;
    std::string app_name;
    std::string title;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(ScreenshotWindowInfo const&) const = default;
};

// A start's rejection value; platform is always "macos", as the page reads it.
struct ScreenshotCaptureFailure {
    std::string code;
    std::string message;
};

// Keys id, appName, title, x, y, width, height.
nlohmann::ordered_json window_info_json(ScreenshotWindowInfo const& window);
// Keys code, message, platform.
nlohmann::ordered_json failure_json(ScreenshotCaptureFailure const& failure);
// The permission code exactly for PERMISSION_MESSAGE.
ScreenshotCaptureFailure capture_failure(std::string message);

// PERMISSION_MESSAGE when the text's lower case holds "permission",
// "denied" or "0x80070005"; otherwise "Screenshot capture failed: <text>".
std::string screenshot_error_message(std::string_view error);

// The displays as the page sees them; a display whose geometry cannot be
// read is left out.
std::vector<ScreenshotMonitor> describe_displays(std::vector<platform::CaptureDisplay> const& displays);

// Captures the display with this id, else the first under the cursor, else
// the primary, else the first.
std::expected<CapturedFrame, std::string> capture_monitor(platform::ScreenCapture& facility,
    std::optional<std::string_view> monitor_id, std::int32_t cursor_x, std::int32_t cursor_y);

std::expected<std::vector<std::string>, std::string> list_monitor_ids_blocking(platform::ScreenCapture& facility);

// Windows of other processes, not minimised, titled, of a known application,
// at least 80 × 60, front to back, at most 100.
std::expected<std::vector<ScreenshotWindowInfo>, std::string> list_windows_blocking(
    platform::ScreenCapture& facility, std::uint32_t own_pid);

std::expected<CapturedFrame, std::string> capture_window_blocking(platform::ScreenCapture& facility,
    std::string_view window_id, std::vector<ScreenshotMonitor> monitors, std::string monitor_id, MonitorBounds bounds);

// Where the capture files go; the default is the per-user temporary
// directory through the process's Fs.
struct CaptureFiles {
    file_io::Fs* fs = &file_io::default_fs();
    // None: the per-user temporary directory.
    std::optional<std::filesystem::path> temp_root;
};

// Writes "<session>.rgba" and "<session>.jpg" (quality 95) into
// "orvex-screenshot-capture"; a failure leaves what was written.
std::expected<ActiveCapture, std::string> write_capture_files(
    CapturedFrame const& frame, OverlayPlacement placement, CaptureFiles const& files = {});

// The cursor in logical points: physical ÷ the primary monitor's scale;
// (0, 0) when the shell cannot tell.
std::pair<std::int32_t, std::int32_t> cursor_for_capture(app::AppHandle& app);

// "screenshot:capture-error" to "main"; a failed send is ignored.
void emit_error(app::AppHandle& app, std::string_view message);

// Opens the Screen Recording settings, or "Failed to open Screen Recording
// settings: <error>".
std::expected<void, std::string> open_screen_capture_settings();

} // namespace screenshot_capture
