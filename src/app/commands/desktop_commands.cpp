/*
 * Fills a command table with the desktop side of the application: screenshots, task notifications,
 * the clipboard, native pickers, attachment parsing and file access for the renderer. An entry
 * couples a command name with its kind, the shared owner label and the list of inputs the command
 * takes. The specs for shared state are built once at the top and reused, so commands that work on
 * the same state name it in the same way. Four screenshot entries also carry a function from
 * screenshot_commands as their last member, and the other entries end after their inputs.
 */
#include "app/commands/command_groups.h"

#include "app/commands/records.h"
#include "app/commands/screenshot_commands.h"
#include "app/commands/state_types.h"

namespace app::desktop_commands {

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "desktop";
    // The second string is the name given to the input, which need not match the C++ variable:
    // fs_access below is called "state".
    const InputSpec manager = state(states::SCREENSHOT_CAPTURE, "manager");
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");
    const InputSpec fs_access = state(states::RENDERER_FS_ACCESS, "state");

    // An input marked opt() may be left out by the caller. Here windowId must be given, while
    // monitorId may be missing.
    table.add({ "capture_screenshot_window", CommandKind::Async, OWNER, {
        manager, app_handle(), text("windowId"), text("monitorId").opt()
    } });
    table.add({ "finish_screenshot_capture", CommandKind::Async, OWNER, {
        manager, app_handle(), record("selection", records::SCREENSHOT_SELECTION),
        record("action", records::SCREENSHOT_FINISH_ACTION), text("monitorId").opt()
    } });
    table.add({ "get_task_notification_permission", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "list_screenshot_windows", CommandKind::Async, OWNER, { },
        screenshot_commands::list_screenshot_windows });
    table.add({ "open_task_notification_settings", CommandKind::Async, OWNER, { app_handle() } });
    // The attachment is declared as plain json, so null, a number or a string gets past the
    // argument reader. The command itself then refuses it with "attachment.parse attachment is
    // required".
    table.add({ "parse_attachment_for_context", CommandKind::Async, OWNER, {
        gateway, json("attachment"), text("sessionId").opt()
    } });
    table.add({ "renderer_fs_sha256_file", CommandKind::Async, OWNER, { fs_access, text("path") } });
    table.add({ "request_task_notification_permission", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "set_cua_takeover_overlay", CommandKind::Async, OWNER, {
        app_handle(), boolean("enabled"), text("displayId").opt()
    } });
    table.add({ "start_screenshot_capture", CommandKind::Async, OWNER, {
        app_handle(), boolean("hideMainWindow").opt()
    } });
    // Switching needs a target, so monitorId is required here, although the capture, finish, state
    // and preview entries accept a call without one.
    table.add({ "switch_screenshot_monitor", CommandKind::Async, OWNER, { manager, app_handle(), text("monitorId") } });
    table.add({ "get_screenshot_capture_state", CommandKind::Sync, OWNER, { manager, text("monitorId").opt() },
        screenshot_commands::get_screenshot_capture_state });
    table.add({ "get_screenshot_preview", CommandKind::Sync, OWNER, { manager, text("monitorId").opt() } });
    table.add({ "get_screenshot_cursor_position", CommandKind::Sync, OWNER, { app_handle() },
        screenshot_commands::get_screenshot_cursor_position });
    table.add({ "cancel_screenshot_capture", CommandKind::Sync, OWNER, { app_handle(), manager } });
    table.add({ "discard_screenshot_attachment", CommandKind::Sync, OWNER, { text("path") } });
    table.add({ "open_screen_capture_settings", CommandKind::Sync, OWNER, { },
        screenshot_commands::open_screen_capture_settings });
    table.add({ "read_clipboard_file_paths", CommandKind::Sync, OWNER, { } });
    table.add({ "materialize_clipboard_files", CommandKind::Sync, OWNER, {
        record_list("files", records::CLIPBOARD_FILE_PAYLOAD)
    } });
    // Both mimeType and maxImageEdge can be absent, so the path alone makes a complete call.
    table.add({ "read_image_data_url", CommandKind::Sync, OWNER, {
        fs_access, text("path"), text("mimeType").opt(), u64("maxImageEdge").opt()
    } });
    table.add({ "pick_native_files", CommandKind::Sync, OWNER, { text("language"), boolean("multiple") } });
    table.add({ "pick_native_directory", CommandKind::Sync, OWNER, { text("language") } });
    table.add({ "set_native_app_language", CommandKind::Sync, OWNER, { text("language") } });
    table.add({ "get_keyboard_input_status", CommandKind::Sync, OWNER, { } });
    table.add({ "show_task_event_notification", CommandKind::Sync, OWNER, {
        app_handle(), record("notice", records::TASK_EVENT_NOTICE)
    } });
    table.add({ "dismiss_task_event_notifications", CommandKind::Sync, OWNER, { texts("ids") } });
    table.add({ "renderer_fs_allow_paths", CommandKind::Sync, OWNER, {
        fs_access, record_list("items", records::RENDERER_FS_GRANT_ITEM)
    } });
    // The only renderer_fs entry whose path is optional: a call that names no root is accepted as
    // well.
    table.add({ "renderer_fs_set_workspace_root", CommandKind::Sync, OWNER, { fs_access, text("path").opt() } });
    table.add({ "renderer_fs_exists", CommandKind::Sync, OWNER, { fs_access, text("path") } });
    table.add({ "renderer_fs_stat", CommandKind::Sync, OWNER, { fs_access, text("path") } });
    table.add({ "renderer_fs_read_dir", CommandKind::Sync, OWNER, { fs_access, text("path") } });
    table.add({ "renderer_fs_read_file", CommandKind::Sync, OWNER, { fs_access, text("path") } });
    // Offset and length are both required unsigned 64-bit values, so a caller has to spell out the
    // whole range, and negative numbers have no representation.
    table.add({ "renderer_fs_read_file_range", CommandKind::Sync, OWNER, {
        fs_access, text("path"), u64("offset"), u64("length")
    } });
    table.add({ "renderer_fs_read_text_file", CommandKind::Sync, OWNER, { fs_access, text("path") } });
    table.add({ "renderer_fs_write_file", CommandKind::Sync, OWNER, { fs_access, text("path"), bytes("bytes") } });
    // Source and target are two separate required texts, and one access state accompanies them
    // both.
    table.add({ "renderer_fs_copy_file", CommandKind::Sync, OWNER, { fs_access, text("from"), text("to") } });
    table.add({ "renderer_fs_delete_paths", CommandKind::Sync, OWNER, { fs_access, texts("paths") } });
}

} // namespace app::desktop_commands
