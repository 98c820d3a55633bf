/*
 * Holds the bodies of the screenshot commands, which translate between the page's JSON and the
 * screenshot_capture library. What lasts from one command to the next, such as a cached capture,
 * lives in the managed ScreenshotCaptureManager; the bodies keep nothing themselves. Commands that
 * act on the screen bundle that manager with the application and the host's capture facility into
 * a session, while those that read a capture use the manager directly. Outcomes become JSON, raw
 * bytes or a rejection.
 */
#include "app/commands/desktop/screenshot_commands.h"

#include "shell_handle/app_handle.h"
#include "platform/screen_capture.h"
#include "screenshot_capture/capture_side.h"
#include "screenshot_capture/screenshot_capture_manager.h"
#include "screenshot_capture/screenshot_finish.h"
#include "screenshot_capture/session_commands.h"

#include <unistd.h>

#include <exception>

namespace app::screenshot_commands {

namespace {

// The view borrows the string held by the call, so it is valid only while the call's arguments
// stay unchanged. nullopt leaves the choice of monitor to the library.
std::optional<std::string_view> optional_monitor_id(CommandCall& call)
{
    if (std::string* id = call.find<std::string>("monitorId"))
        return *id;
    return std::nullopt;
}

// Built afresh for each command that needs it. The caller supplies the manager because the bodies
// obtain it in two different ways.
screenshot_capture::ScreenshotSession host_session(CommandCall& call, screenshot_capture::ScreenshotCaptureManager& manager)
{
    return { .app = call.app(), .manager = manager, .facility = platform::host_screen_capture() };
}

CommandResult metadata_or_text(std::expected<screenshot_capture::ScreenshotCaptureMetadata, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return SerializedJson { screenshot_capture::metadata_json(*outcome).dump() };
}

} // namespace

CommandResult start_screenshot_capture(CommandCall& call)
{
    // The table entry of this command does not list the manager as an input, so it is fetched from
    // the managed states and the handle is kept for the whole call.
    auto manager = call.states().get<screenshot_capture::ScreenshotCaptureManager>();
    // Has three states: an omitted hideMainWindow stays nullopt and is not taken for false, so the
    // library can tell it from an explicit choice.
    std::optional<bool> hide;
    if (bool* given = call.find<bool>("hideMainWindow"))
        hide = *given;
    auto started = screenshot_capture::start_screenshot_capture(host_session(call, *manager), hide);
    // The error is a structured value, so it is rejected in the form failure_json gives it and
    // does not go through fail_text.
    if (!started)
        return std::unexpected(nlohmann::json(screenshot_capture::failure_json(started.error())));
    return nlohmann::json(nullptr);
}

CommandResult switch_screenshot_monitor(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    return metadata_or_text(
        screenshot_capture::switch_screenshot_monitor(host_session(call, manager), call.get<std::string>("monitorId")));
}

CommandResult capture_screenshot_window(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    return metadata_or_text(screenshot_capture::capture_screenshot_window(
        host_session(call, manager), call.get<std::string>("windowId"), optional_monitor_id(call)));
}

CommandResult cancel_screenshot_capture(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    if (auto cancelled = screenshot_capture::cancel_screenshot_capture_session(call.app(), manager); !cancelled)
        return fail_text(std::move(cancelled.error()));
    return nlohmann::json(nullptr);
}

CommandResult finish_screenshot_capture(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    nlohmann::json const& given = call.get<nlohmann::json>("selection");
    // Filled by position as x, y, width and height. get<double> accepts whole numbers too, so an x
    // of 10 becomes 10.0.
    screenshot_capture::ScreenshotSelection const selection { given["x"].get<double>(), given["y"].get<double>(),
        given["width"].get<double>(), given["height"].get<double>() };
    // Only the string "copy" selects Copy; any other value that gets this far selects Confirm.
    auto const action = call.get<nlohmann::json>("action") == "copy" ? screenshot_capture::ScreenshotFinishAction::Copy
                                                                       : screenshot_capture::ScreenshotFinishAction::Confirm;
    auto finished
        = screenshot_capture::finish_screenshot_capture(host_session(call, manager), selection, action, optional_monitor_id(call));
    if (!finished)
        return fail_text(std::move(finished.error()));
    // A finish can succeed without an attachment; that resolves the call with null and is not a
    // failure.
    if (!*finished)
        return nlohmann::json(nullptr);
    // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
    // the default handler would throw and lose a finished capture's answer. The other arguments
    // keep the output compact and leave non-ASCII text unescaped.
    return SerializedJson { screenshot_capture::attachment_result_json(**finished).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

CommandResult get_screenshot_preview(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    auto preview = screenshot_capture::read_screenshot_preview(manager, optional_monitor_id(call));
    if (!preview)
        return fail_text(std::move(preview.error()));
    // The preview is copied byte by byte into an owned vector and answered as raw bytes, which
    // spares a large image the cost of JSON encoding.
    return BinaryAnswer { std::vector<std::uint8_t>(preview->begin(), preview->end()) };
}

CommandResult discard_screenshot_attachment(CommandCall& call)
{
    if (auto discarded = screenshot_capture::discard_screenshot_attachment(call.get<std::string>("path")); !discarded)
        return fail_text(std::move(discarded.error()));
    return nlohmann::json(nullptr);
}

CommandResult get_screenshot_capture_state(CommandCall& call)
{
    auto& manager = call.state<screenshot_capture::ScreenshotCaptureManager>();
    // Fails with the library's text both when no capture is active and when there is none for the
    // display asked for.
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
        // Starting from an explicit array makes an empty window list answer [] and not null. The
        // ordered type keeps each window's keys in the order in which they were added.
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (auto const& window : *windows)
            listed.push_back(screenshot_capture::window_info_json(window));
        return SerializedJson { listed.dump() };
    } catch (std::exception const& failure) {
        // The prefix sets a thrown exception apart from an error that the listing returned itself;
        // both reject the call.
        return fail_text(std::string("Window list worker failed: ") + failure.what());
    }
}

CommandResult get_screenshot_cursor_position(CommandCall& call)
{
    // Answers a two-element array, x before y, and has no failure branch.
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
