#pragma once

// The records of one screenshot session: a captured monitor or window with
// the two files that hold it, where its overlay goes, and what the overlay
// page reads about it. Plain values; a capture's copies share its files.

#include "fs/fs.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace screenshot_capture {

// One display as the page sees it; `x`, `y`, `width` and `height` are in
// the capture facility's global (logical) coordinates.
struct ScreenshotMonitor {
    std::string id;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale_factor = 1.0f;

    bool operator==(ScreenshotMonitor const&) const = default;
};

// The shell monitor an overlay covers: physical position and size.
struct OverlayPlacement {
    double scale_factor = 1.0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(OverlayPlacement const&) const = default;
};

enum class ScreenshotCaptureMode { Region, Window };

struct ScreenshotCaptureMetadata {
    std::string session_id;
    ScreenshotCaptureMode mode = ScreenshotCaptureMode::Region;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t preview_width = 0;
    std::uint32_t preview_height = 0;
    std::string selected_monitor_id;
    std::optional<std::string> selected_window_title;
    std::vector<ScreenshotMonitor> monitors;
};

struct ActiveCapture {
    std::string session_id;
    // "<session_id>.rgba": the pixels, RGBA rows without a header.
    std::filesystem::path source_path;
    // "<session_id>.jpg".
    std::filesystem::path preview_path;
    // The cache key.
    std::string monitor_id;
    std::vector<ScreenshotMonitor> monitors;
    // Present exactly for a window capture.
    std::optional<std::string> selected_window_title;
    OverlayPlacement overlay_placement;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t preview_width = 0;
    std::uint32_t preview_height = 0;
    ScreenshotCaptureMode mode = ScreenshotCaptureMode::Region;

    ScreenshotCaptureMetadata metadata() const;
};

// "region" or "window".
std::string_view mode_name(ScreenshotCaptureMode mode);

// Keys in the order the page reads them: id, name, x, y, width, height,
// scaleFactor.
nlohmann::ordered_json monitor_json(ScreenshotMonitor const& monitor);
// sessionId, mode, sourceWidth, sourceHeight, previewWidth, previewHeight,
// selectedMonitorId, selectedWindowTitle (null when absent), monitors.
nlohmann::ordered_json metadata_json(ScreenshotCaptureMetadata const& metadata);

// Deletes the capture's source and preview files; failures are ignored.
void cleanup_capture(ActiveCapture const& capture, file_io::Fs& fs = file_io::default_fs());

} // namespace screenshot_capture
