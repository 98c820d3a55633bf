/*
 * Answers the screenshot commands by calling the capture module and turning its results into JSON.
 * Reported failures come back as rejection text, successes as serialized or plain JSON values. The
 * bodies keep no state of their own, and only the capture-state command reads an argument from the
 * call.
 */
#include "app/commands/screenshot_commands.h"

#include "app/commands/app_handle.h"
#include "platform/screen_capture.h"
#include "screenshot_capture/capture_side.h"
#include "screenshot_capture/screenshot_capture_manager.h"

#include <unistd.h>

#include <exception>

namespace app::screenshot_commands {

namespace {

// The view points into the string held by the call, so it must not outlive that call.
std::optional<std::string_view> optional_monitor_id(CommandCall& call)
{
    if (std::string* id = call.find<std::string>("monitorId"))
        return *id;
    return std::nullopt;
}

} // namespace

CommandResult get_screenshot_capture_state(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    auto capture = screenshot_capture::capture_for_monitor(manager, optional_monitor_id(call));
    if (!capture)
        return fail_text(std::move(capture.error()));
    return SerializedJson { screenshot_capture::metadata_json(capture->metadata()).dump() };
}

// Runs on a worker of the task pool already; what would end the worker
// ends the call instead.
CommandResult list_screenshot_windows(CommandCall&)
{
    try {
        auto windows = screenshot_capture::list_windows_blocking(
            platform::host_screen_capture(), static_cast<std::uint32_t>(::getpid()));
        if (!windows)
            return fail_text(std::move(windows.error()));
        // Starts as an explicit array so that an empty window list gives [] and not null.
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (auto const& window : *windows)
            listed.push_back(screenshot_capture::window_info_json(window));
        return SerializedJson { listed.dump() };
    } catch (std::exception const& failure) {
        // A reported error is passed on unchanged; a thrown one gets this prefix, which tells the
        // two apart.
        return fail_text(std::string("Window list worker failed: ") + failure.what());
    }
}

CommandResult get_screenshot_cursor_position(CommandCall& call)
{
    auto const [x, y] = screenshot_capture::cursor_for_capture(call.app());
    return nlohmann::json::array({ x, y });
}

CommandResult open_screen_capture_settings(CommandCall&)
{
    if (auto opened = screenshot_capture::open_screen_capture_settings(); !opened)
        return fail_text(std::move(opened.error()));
    return nlohmann::json(nullptr);
}

} // namespace app::screenshot_commands
