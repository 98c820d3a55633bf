#include "app/commands/screenshot_commands.h"

#include "screenshot_capture/screenshot_capture_manager.h"

namespace app::screenshot_commands {

namespace {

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

} // namespace app::screenshot_commands
