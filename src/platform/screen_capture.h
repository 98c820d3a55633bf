#pragma once

// The screen and window capture facility: the displays and the top-level
// windows of the desktop as plain records, and their pixels as RGBA images.
// A property that cannot be read is left empty in its record; a failed call
// answers a text naming the failure (X errors by their names). Every call is
// blocking and thread-safe; implementations keep no state between calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Rows of R, G, B, A bytes without padding; alpha is 255.
struct CaptureImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Geometry in logical units: physical pixels ÷ the display's scale, rounded.
struct CaptureDisplay {
    std::uint32_t id = 0;
    std::optional<std::string> friendly_name;
    std::optional<std::string> name;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<float> scale_factor;
    bool primary = false;
};

// Geometry relative to the root, in logical units.
struct CaptureWindow {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> pid;
    std::optional<bool> minimized;
    std::optional<std::string> title;
    std::optional<std::string> app_name;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // In the facility's order.
    virtual std::expected<std::vector<CaptureDisplay>, std::string> list_displays() = 0;
    // The display's whole rectangle in physical pixels.
    virtual std::expected<CaptureImage, std::string> capture_display(std::uint32_t id) = 0;
    // Front to back.
    virtual std::expected<std::vector<CaptureWindow>, std::string> list_windows() = 0;
    // The whole window, covered parts included where the server keeps them.
    virtual std::expected<CaptureImage, std::string> capture_window(std::uint32_t id) = 0;
    // Whether a pixel of the screen can be read at all.
    virtual bool can_read_screen() = 0;
};

// The X11 facility on $DISPLAY; each call opens its own connection, so a
// server that went away fails that call only.
std::unique_ptr<ScreenCapture> xcb_screen_capture();

// The host's facility; lives as long as the process.
ScreenCapture& host_screen_capture();

} // namespace platform
