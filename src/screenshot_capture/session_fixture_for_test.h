#pragma once

// A presented desktop for the session tests: two monitors side by side in
// the scripted facility and in a recording window layer with a main window,
// capture files in a fresh directory, and the trace lines a step wrote.

#include "shell_handle/fake_app_for_test.h"
#include "fs/scoped_temp_dir.h"
#include "screenshot_capture/screenshot_session.h"
#include "screenshot_capture/scripted_capture_for_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace screenshot_capture::testing {

inline platform::CaptureDisplay scripted_display(std::uint32_t id, std::int32_t x, std::uint32_t width, bool primary)
{
    return { .id = id, .friendly_name = "OUT-" + std::to_string(id), .x = x, .y = 0, .width = width, .height = 1080,
        .scale_factor = 1.0f, .primary = primary };
}

// "event=<event> <message>" of every trace line `run` wrote, WARN kept.
template <typename Run>
std::vector<std::string> trace_lines(Run run)
{
    ::testing::internal::CaptureStderr();
    run();
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    std::vector<std::string> traced;
    for (std::string text; std::getline(lines, text);) {
        if (text.starts_with("[desktop-screenshot] "))
            traced.push_back(text.substr(std::string_view("[desktop-screenshot] ").size()));
    }
    return traced;
}

// Whether `wanted` occur in `lines` in this order, each as a line's start.
inline bool in_order(std::vector<std::string> const& lines, std::vector<std::string> const& wanted)
{
    std::size_t at = 0;
    for (auto const& line : lines) {
        if (at < wanted.size() && line.starts_with(wanted[at]))
            ++at;
    }
    return at == wanted.size();
}

inline bool any_line_starts(std::vector<std::string> const& lines, std::string_view prefix)
{
    return std::ranges::any_of(lines, [&](auto const& line) { return line.starts_with(prefix); });
}

struct DesktopState {
    DesktopState()
    {
        facility.displays = { scripted_display(1, 0, 1920, true), scripted_display(2, 1920, 1280, false) };
        facility.display_images[1] = solid_image(8, 4, 10, 20, 30);
        facility.display_images[2] = solid_image(6, 4, 40, 50, 60);
        app.shell_monitors = { { 0, 0, 1920, 1080, 1.0, true }, { 1920, 0, 1280, 1080, 1.0, false } };
        app.add_window("main");
    }

    ScreenshotSession session()
    {
        return { .app = app, .manager = manager, .facility = facility, .capture_files = { .temp_root = temp.path() },
            .output = { .dir = temp.path() / "saved" }, .reached = reached };
    }

    std::filesystem::path capture_dir() const { return temp.path() / "orvex-screenshot-capture"; }
    std::vector<std::string> capture_files() const
    {
        return std::filesystem::exists(capture_dir()) ? file_io::sorted_names_in(capture_dir()) : std::vector<std::string>{};
    }

    std::vector<std::string> events_to_main() const
    {
        std::vector<std::string> events;
        for (auto const& sent : app.events_to)
            events.push_back(sent.label + " " + sent.event + " " + sent.payload.dump());
        return events;
    }

    bool overlay_open(std::string const& monitor) const { return app.windows.contains("screenshot_capture_" + monitor); }

    file_io::ScopedTempDir temp;
    setup::testing::FakeApp app;
    ScriptedScreenCapture facility;
    ScreenshotCaptureManager manager;
    std::function<void(std::string_view)> reached;
};

struct SessionDesktop : ::testing::Test, DesktopState { };

} // namespace screenshot_capture::testing
