#pragma once

// What the screenshot session commands work with: the application's windows,
// the session state, the capture facility, and where the capture files and
// the saved screenshots go. The commands take it by reference for one call.

#include "platform/screen_capture.h"
#include "screenshot_capture/capture_side.h"
#include "screenshot_capture/screenshot_capture_manager.h"
#include "screenshot_capture/screenshot_encoding.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace app {
class AppHandle;
}

namespace screenshot_capture {

// Where saved screenshots go; the default is output_dir() through the
// process's Fs.
struct OutputPlace {
    file_io::Fs* fs = &file_io::default_fs();
    // None: output_dir().
    std::optional<std::filesystem::path> dir;
};

struct ScreenshotSession {
    app::AppHandle& app;
    ScreenshotCaptureManager& manager;
    platform::ScreenCapture& facility;
    CaptureFiles capture_files = {};
    OutputPlace output = {};
    ImageEncoders const* encoders = &default_image_encoders();
    // Told the name of each point a start passes that another call may
    // overlap ("captures_cached"); tests hold a start there.
    std::function<void(std::string_view)> reached = {};
};

} // namespace screenshot_capture
