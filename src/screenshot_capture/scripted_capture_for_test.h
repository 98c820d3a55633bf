/*
 * Stands in for the real screen in tests. A test fills the public fields with displays, windows,
 * images or errors, runs a command, and then reads from calls which captures were asked for.
 * Captures without a scripted image still succeed with a small grey one, so a test scripts only
 * what it checks.
 */
#pragma once

// A capture facility that answers what a test scripted: displays, windows,
// their images or errors, and records what was captured.

#include "platform/screen_capture.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace screenshot_capture::testing {

// Every pixel (r, g, b, 255).
inline platform::CaptureImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
    std::uint8_t b)
{
    platform::CaptureImage image { .width = width, .height = height };
    // Widened before multiplying, so a large image cannot overflow 32 bits; 4 × 2 pixels reserve
    // 32 bytes.
    image.rgba.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        image.rgba.insert(image.rgba.end(), { r, g, b, 255 });
    return image;
}

// The mutex covers the overrides only. Tests touch the public fields directly, so they should
// script them before a command starts and read calls once its workers are done.
class ScriptedScreenCapture final : public platform::ScreenCapture {
public:
    std::expected<std::vector<platform::CaptureDisplay>, std::string> list_displays() override
    {
        std::lock_guard lock(m_mutex);
        if (display_list_error)
            return std::unexpected(*display_list_error);
        return displays;
    }

    std::expected<platform::CaptureImage, std::string> capture_display(std::uint32_t id) override
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the answer is looked up, so a capture scripted to fail is listed too.
        // Parallel captures appear in the order they got the lock.
        calls.push_back("display " + std::to_string(id));
        return answer(display_images, id);
    }

    std::expected<std::vector<platform::CaptureWindow>, std::string> list_windows() override
    {
        std::lock_guard lock(m_mutex);
        if (window_list_error)
            return std::unexpected(*window_list_error);
        return windows;
    }

    std::expected<platform::CaptureImage, std::string> capture_window(std::uint32_t id) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back("window " + std::to_string(id));
        return answer(window_images, id);
    }

    bool can_read_screen() override
    {
        std::lock_guard lock(m_mutex);
        return readable;
    }

    std::vector<platform::CaptureDisplay> displays;
    // When set, it wins over whatever displays holds.
    std::optional<std::string> display_list_error;
    // By id; an id without an entry answers a 4 × 2 grey image.
    std::map<std::uint32_t, std::expected<platform::CaptureImage, std::string>> display_images;
    std::vector<platform::CaptureWindow> windows;
    std::optional<std::string> window_list_error;
    std::map<std::uint32_t, std::expected<platform::CaptureImage, std::string>> window_images;
    bool readable = true;
    // "display <id>" and "window <id>", in order.
    std::vector<std::string> calls;

private:
    // Reads the map without locking, so the caller must hold the mutex.
    static std::expected<platform::CaptureImage, std::string> answer(
        std::map<std::uint32_t, std::expected<platform::CaptureImage, std::string>> const& images, std::uint32_t id)
    {
        auto it = images.find(id);
        if (it == images.end())
            return solid_image(4, 2, 128, 128, 128);
        // Returns a copy, so the same id can be captured again with the same result.
        return it->second;
    }

    std::mutex m_mutex;
};

} // namespace screenshot_capture::testing
