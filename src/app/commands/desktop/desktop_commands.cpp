/*
 * Registers the desktop group's commands and holds the bodies for file access, clipboard,
 * attachments, notifications and the takeover overlay; the screenshot and native input bodies come
 * from their own headers. A table entry ties a command name to its kind, its inputs and its body.
 * The body reads those inputs from the CommandCall under the same keys, calls a library function
 * and turns the outcome into a CommandResult, mostly through the small helpers at the top. The
 * file bodies all work on one managed RendererFsAccess, which is handed on to the renderer_fs
 * functions with each path.
 */
#include "app/dispatch/command_groups.h"

#include "app/dispatch/body_support.h"
#include "app/dispatch/command_call.h"
#include "app/commands/desktop/native_input_bodies.h"
#include "app/dispatch/records.h"
#include "app/commands/desktop/screenshot_commands.h"
#include "app/dispatch/state_types.h"
#include "attachments/attachment_parse.h"
#include "attachments/clipboard_files.h"
#include "attachments/clipboard_paths.h"
#include "cua/cua_overlay.h"
#include "attachments/image_data_url.h"
#include "app/context/application_config.h"
#include "notifications/macos_permission.h"
#include "notifications/task_events.h"
#include "open_paths/runner.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/file_hash.h"
#include "renderer_fs/file_reads.h"
#include "renderer_fs/file_writes.h"

namespace app::desktop_commands {

// Bodies live in a namespace of their own so that the input builders the
// table uses (arg::text, arg::bytes, ...) are never hidden by them.
namespace {
namespace bodies {

using nlohmann::json;

// Gives the bodies the managed access state by reference, so they work on the shared object and
// not on a copy. The entries of the bodies that use it list fs_access among their inputs.
RendererFsAccess& access(CommandCall& call)
{
    return call.state<RendererFsAccess>();
}

// The reference points into the call's own arguments, so it must not be kept after the call ends.
// The key defaults to "path"; the copy body asks for "from" and "to" instead.
std::string const& path_arg(CommandCall& call, std::string_view key = "path")
{
    return call.get<std::string>(key);
}

// Turns a typed outcome into a reply: an error becomes a text rejection and a value goes through
// to_json. T is deduced from both parameters, so the serialiser must take exactly the type that
// the outcome holds. The result is marked as SerializedJson because to_json already returns JSON
// text; put into a json value, that text would be quoted a second time as a string.
template <typename T>
CommandResult serialized(std::expected<T, std::string> outcome, std::string (*to_json)(T const&))
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return SerializedJson { to_json(*outcome) };
}

// Serves the operations that have nothing to report but success: null resolves the page's call,
// and an error text rejects it.
CommandResult null_or_text(std::expected<void, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return json(nullptr);
}

// An optional input such as displayId is looked up with a find function, which can report that it
// is absent, while get is used for the inputs that the table requires.
CommandResult set_cua_takeover_overlay(CommandCall& call)
{
    return null_or_text(
        cua_overlay::set_cua_takeover_overlay(call.app(), call.get<bool>("enabled"), call.find_text("displayId")));
}

// Gives serialized a function of the exact form std::string(std::string const&), so that T is
// deduced as std::string for both bodies that answer file bytes.
std::string bytes_reply(std::string const& bytes)
{
    return renderer_fs::bytes_json(bytes);
}

// Converts the whole list before the access state is touched, so an exception thrown by a
// malformed item leaves the grants as they were.
CommandResult renderer_fs_allow_paths(CommandCall& call)
{
    std::vector<renderer_fs::RendererFsGrantItem> items;
    for (json const& item : call.get<json>("items")) {
        // The key is tested first because operator[] on a const json value requires the key to
        // exist. The same holds for "path" below, which every item must carry as a string.
        json const* recursive = item.contains("recursive") ? &item["recursive"] : nullptr;
        // Only a boolean true makes a grant recursive: a missing key, null or the string "true"
        // all give false. The order of the tests matters, since the pointer may be null and
        // get<bool> throws on a value of another type.
        items.push_back({ item["path"].get<std::string>(), recursive && recursive->is_boolean() && recursive->get<bool>() });
    }
    return null_or_text(renderer_fs::renderer_fs_allow_paths(access(call), items));
}

// A missing path is passed on as nullopt, which keeps it distinct from a path that was given but
// is empty. The view borrows the string held by the call, which outlives the library call.
CommandResult renderer_fs_set_workspace_root(CommandCall& call)
{
    std::string const* path = call.find<std::string>("path");
    return null_or_text(renderer_fs::renderer_fs_set_workspace_root(
        access(call), path ? std::optional<std::string_view>(*path) : std::nullopt));
}

// An answer of false is still a success and resolves the call; the call is rejected when the check
// itself returns an error.
CommandResult renderer_fs_exists(CommandCall& call)
{
    auto exists = renderer_fs::renderer_fs_exists(access(call), path_arg(call));
    if (!exists)
        return fail_text(std::move(exists.error()));
    return json(*exists);
}

// The shape of this reply, like that of the directory listing below, is set by the renderer_fs
// serialiser passed here, so a change of its fields belongs there.
CommandResult renderer_fs_stat(CommandCall& call)
{
    return serialized(renderer_fs::renderer_fs_stat(access(call), path_arg(call)), &renderer_fs::stat_json);
}

CommandResult renderer_fs_read_dir(CommandCall& call)
{
    return serialized(renderer_fs::renderer_fs_read_dir(access(call), path_arg(call)), &renderer_fs::dir_entries_json);
}

// File bytes are answered as the JSON text that bytes_json makes, not as a BinaryAnswer, so this
// reply travels like any other JSON reply.
CommandResult renderer_fs_read_file(CommandCall& call)
{
    return serialized(renderer_fs::renderer_fs_read_file(access(call), path_arg(call)), &bytes_reply);
}

// Both numbers are read as unsigned 64-bit values, matching the u64 inputs in the table, so an
// offset such as 5000000000, which does not fit in 32 bits, is carried whole.
CommandResult renderer_fs_read_file_range(CommandCall& call)
{
    return serialized(renderer_fs::renderer_fs_read_file_range(access(call), path_arg(call),
                          call.get<std::uint64_t>("offset"), call.get<std::uint64_t>("length")),
        &bytes_reply);
}

// The text is put into a json value and not into SerializedJson, because raw file text still has
// to be quoted and escaped before it is valid JSON.
CommandResult renderer_fs_read_text_file(CommandCall& call)
{
    auto text = renderer_fs::renderer_fs_read_text_file(access(call), path_arg(call));
    if (!text)
        return fail_text(std::move(text.error()));
    return json(std::move(*text));
}

// The bytes are passed as a pointer and a length, so zero bytes within the data do not cut it
// short. The pointer refers to the vector held by the call, which stays alive until the write
// returns.
CommandResult renderer_fs_write_file(CommandCall& call)
{
    auto const& bytes = call.get<std::vector<std::uint8_t>>("bytes");
    return null_or_text(renderer_fs::renderer_fs_write_file(file_io::default_fs(), access(call), path_arg(call),
        { reinterpret_cast<char const*>(bytes.data()), bytes.size() }));
}

// The source and the destination are both passed with the same access state, under their own keys.
CommandResult renderer_fs_copy_file(CommandCall& call)
{
    return null_or_text(renderer_fs::renderer_fs_copy_file(
        file_io::default_fs(), access(call), path_arg(call, "from"), path_arg(call, "to")));
}

// No branch here rejects the call. What happened to the paths is reported in the outcomes list, so
// a caller has to read the answer to learn of a failed deletion; a resolved call alone does not
// prove that the files are gone.
CommandResult renderer_fs_delete_paths(CommandCall& call)
{
    auto const outcomes = renderer_fs::renderer_fs_delete_paths(access(call), call.get<std::vector<std::string>>("paths"));
    return SerializedJson { renderer_fs::delete_outcomes_json(outcomes) };
}

// Registered as Async, whereas the other renderer_fs commands are Sync. The digest is wrapped in a
// json value so that it is answered as a quoted string.
CommandResult renderer_fs_sha256_file(CommandCall& call)
{
    auto digest = renderer_fs::renderer_fs_sha256_file(access(call), path_arg(call));
    if (!digest)
        return fail_text(std::move(digest.error()));
    return json(std::move(*digest));
}

// Takes a single offer from the application, so the URLs, names and texts it passes on belong to
// the same clipboard reading. There is no failure branch: the list that comes back resolves the
// call even when it is empty.
CommandResult read_clipboard_file_paths(CommandCall& call)
{
    auto const offer = call.app().clipboard_file_offer();
    return json(attachments::clipboard_file_paths(offer.file_urls, offer.file_names, offer.texts));
}

CommandResult materialize_clipboard_files(CommandCall& call)
{
    std::vector<attachments::ClipboardFilePayload> files;
    for (json& file : call.get<json>("files")) {
        // A name that is missing or is not a string becomes nullopt and does not fail the command,
        // so such a file is still passed on, without a name.
        json* name = file.contains("name") ? &file["name"] : nullptr;
        // The base64 text is moved out of the call's arguments to avoid copying a large payload,
        // so "files" must not be read again afterwards. get_ref throws if dataBase64 is not a
        // string.
        files.push_back({ name && name->is_string() ? std::optional(name->get<std::string>()) : std::nullopt,
            std::move(file["dataBase64"].get_ref<std::string&>()) });
    }
    auto paths = attachments::materialize_clipboard_files(files);
    if (!paths)
        return fail_text(std::move(paths.error()));
    return json(std::move(*paths));
}

// An absent session id stays nullopt and does not turn into an empty id. When one is given, it is
// copied into a string of its own for the parser.
CommandResult parse_attachment_for_context(CommandCall& call)
{
    auto const session_id = call.find_text("sessionId");
    return body_support::value_or_text(attachments::parse_attachment_for_context(call.state<gateway_runtime::GatewayRuntimeState>(),
        call.get<json>("attachment"), session_id ? std::optional<std::string>(*session_id) : std::nullopt));
}

// Both options keep absent apart from given: a maxImageEdge of 0 reaches the reader as 0, while
// leaving it out gives nullopt. The image path goes through the same access state as the
// renderer_fs commands.
CommandResult read_image_data_url(CommandCall& call)
{
    std::string const* mime_type = call.find<std::string>("mimeType");
    std::uint64_t const* edge = call.find<std::uint64_t>("maxImageEdge");
    auto url = attachments::read_image_data_url(access(call), path_arg(call),
        mime_type ? std::optional<std::string_view>(*mime_type) : std::nullopt, edge ? std::optional(*edge) : std::nullopt);
    if (!url)
        return fail_text(std::move(url.error()));
    return json(std::move(*url));
}

// The pane's path and URL name the application as its configuration does.
struct NotificationIdentity {
    // Handed to the permission query, the permission request and the preparation of the settings
    // pane, so that all three work on the same path.
    std::string settings_path;
    // Tells the settings pane which application to open; empty when the configuration could not be
    // read.
    std::string identifier;
};

// Reads the configuration anew on each call and caches nothing here. Without a configuration it
// still returns a value, built from empty names, so its callers carry on and any rejection comes
// from the notification functions.
NotificationIdentity notification_identity()
{
    auto config = app_context::application_config();
    if (!config)
        return { notifications::permission_contract::settings_path("", ""), "" };
    return { notifications::permission_contract::settings_path(config->product_name, config->identifier),
        config->identifier };
}

// Shared by the query and the request, so both commands answer a permission in the same JSON form
// and reject in the same way.
CommandResult permission_answer(
    std::expected<notifications::permission_contract::NotificationPermission, std::string> permission)
{
    if (!permission)
        return fail_text(std::move(permission.error()));
    return SerializedJson { notifications::permission_contract::permission_json(*permission).dump() };
}

CommandResult get_task_notification_permission(CommandCall&)
{
    return permission_answer(notifications::macos_permission::query(notification_identity().settings_path));
}

CommandResult request_task_notification_permission(CommandCall&)
{
    return permission_answer(notifications::macos_permission::request(notification_identity().settings_path));
}

// The identity is read once, so both steps below use the same configuration. Preparation has to
// succeed first: if it fails, its text rejects the call and the pane is not opened.
CommandResult open_task_notification_settings(CommandCall&)
{
    auto const identity = notification_identity();
    if (auto prepared = notifications::macos_permission::prepare_settings(identity.settings_path); !prepared)
        return fail_text(std::move(prepared.error()));
    return null_or_text(notifications::macos_permission::open_settings_pane(open_paths::host_runner(), identity.identifier));
}

CommandResult show_task_event_notification(CommandCall& call)
{
    auto& notice = call.get<json>("notice");
    // The values fill the notice by position, so their order of id, session id, title and body
    // must follow the fields of the type. Each must be a string, since get throws on another type.
    auto shown = notifications::show_task_event_notification(call.app(),
        { notice["id"].get<std::string>(), notice["sessionId"].get<std::string>(), notice["title"].get<std::string>(),
            notice["body"].get<std::string>() });
    if (!shown)
        return fail_text(std::move(shown.error()));
    // Answers the value that came back and not null, so the page can tell the possible results of
    // a successful call apart.
    return json(*shown);
}

// Works from the ids alone; unlike showing a notice, it passes no application handle.
CommandResult dismiss_task_event_notifications(CommandCall& call)
{
    return null_or_text(notifications::dismiss_task_event_notifications(call.get<std::vector<std::string>>("ids")));
}

} // namespace bodies
} // namespace

// The keys in an entry must match those its body reads: text("from") here pairs with
// path_arg(call, "from") above. An input marked opt() has to be read with a find function, so
// making an input optional means changing the body too.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "desktop";
    // State inputs are built once here because the same one recurs in many entries, such as
    // manager for screenshots and fs_access for files.
    const InputSpec manager = state(states::SCREENSHOT_CAPTURE, "manager");
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");
    const InputSpec fs_access = state(states::RENDERER_FS_ACCESS, "state");

    // The Async entries come first; the Sync ones start at get_screenshot_capture_state and run to
    // the end of the table.
    table.add({ "capture_screenshot_window", CommandKind::Async, OWNER, {
        manager, app_handle(), text("windowId"), text("monitorId").opt()
    }, screenshot_commands::capture_screenshot_window });
    table.add({ "finish_screenshot_capture", CommandKind::Async, OWNER, {
        manager, app_handle(), record("selection", records::SCREENSHOT_SELECTION),
        record("action", records::SCREENSHOT_FINISH_ACTION), text("monitorId").opt()
    }, screenshot_commands::finish_screenshot_capture });
    table.add({ "get_task_notification_permission", CommandKind::Async, OWNER, { app_handle() }, bodies::get_task_notification_permission });
    table.add({ "list_screenshot_windows", CommandKind::Async, OWNER, { },
        screenshot_commands::list_screenshot_windows });
    table.add({ "open_task_notification_settings", CommandKind::Async, OWNER, { app_handle() }, bodies::open_task_notification_settings });
    table.add({ "parse_attachment_for_context", CommandKind::Async, OWNER, {
        gateway, json("attachment"), text("sessionId").opt()
    }, bodies::parse_attachment_for_context });
    table.add({ "renderer_fs_sha256_file", CommandKind::Async, OWNER, { fs_access, text("path") }, bodies::renderer_fs_sha256_file });
    table.add({ "request_task_notification_permission", CommandKind::Async, OWNER, { app_handle() }, bodies::request_task_notification_permission });
    table.add({ "set_cua_takeover_overlay", CommandKind::Async, OWNER, {
        app_handle(), boolean("enabled"), text("displayId").opt()
    }, bodies::set_cua_takeover_overlay });
    table.add({ "start_screenshot_capture", CommandKind::Async, OWNER, {
        app_handle(), boolean("hideMainWindow").opt()
    }, screenshot_commands::start_screenshot_capture });
    table.add({ "switch_screenshot_monitor", CommandKind::Async, OWNER, { manager, app_handle(), text("monitorId") },
        screenshot_commands::switch_screenshot_monitor });
    table.add({ "get_screenshot_capture_state", CommandKind::Sync, OWNER, { manager, text("monitorId").opt() },
        screenshot_commands::get_screenshot_capture_state });
    table.add({ "get_screenshot_preview", CommandKind::Sync, OWNER, { manager, text("monitorId").opt() },
        screenshot_commands::get_screenshot_preview });
    table.add({ "get_screenshot_cursor_position", CommandKind::Sync, OWNER, { app_handle() },
        screenshot_commands::get_screenshot_cursor_position });
    table.add({ "cancel_screenshot_capture", CommandKind::Sync, OWNER, { app_handle(), manager },
        screenshot_commands::cancel_screenshot_capture });
    table.add({ "discard_screenshot_attachment", CommandKind::Sync, OWNER, { text("path") },
        screenshot_commands::discard_screenshot_attachment });
    table.add({ "open_screen_capture_settings", CommandKind::Sync, OWNER, { },
        screenshot_commands::open_screen_capture_settings });
    table.add({ "read_clipboard_file_paths", CommandKind::Sync, OWNER, { app_handle() }, bodies::read_clipboard_file_paths });
    table.add({ "materialize_clipboard_files", CommandKind::Sync, OWNER, {
        record_list("files", records::CLIPBOARD_FILE_PAYLOAD)
    }, bodies::materialize_clipboard_files });
    table.add({ "read_image_data_url", CommandKind::Sync, OWNER, {
        fs_access, text("path"), text("mimeType").opt(), u64("maxImageEdge").opt()
    }, bodies::read_image_data_url });
    // The body returns the user's choice and so holds its thread until there is one. The two
    // picker entries therefore name the Worker thread, while the other entries leave that field at
    // its default.
    table.add({ "pick_native_files", CommandKind::Sync, OWNER, { text("language"), boolean("multiple") },
        native_input::pick_native_files, BodyThread::Worker });
    table.add({ "pick_native_directory", CommandKind::Sync, OWNER, { text("language") }, native_input::pick_native_directory,
        BodyThread::Worker });
    table.add({ "set_native_app_language", CommandKind::Sync, OWNER, { text("language") },
        native_input::set_native_app_language });
    table.add({ "get_keyboard_input_status", CommandKind::Sync, OWNER, { }, native_input::get_keyboard_input_status });
    table.add({ "show_task_event_notification", CommandKind::Sync, OWNER, {
        app_handle(), record("notice", records::TASK_EVENT_NOTICE)
    }, bodies::show_task_event_notification });
    table.add({ "dismiss_task_event_notifications", CommandKind::Sync, OWNER, { texts("ids") },
        bodies::dismiss_task_event_notifications });
    table.add({ "renderer_fs_allow_paths", CommandKind::Sync, OWNER, {
        fs_access, record_list("items", records::RENDERER_FS_GRANT_ITEM)
    }, bodies::renderer_fs_allow_paths });
    table.add({ "renderer_fs_set_workspace_root", CommandKind::Sync, OWNER, { fs_access, text("path").opt() }, bodies::renderer_fs_set_workspace_root });
    table.add({ "renderer_fs_exists", CommandKind::Sync, OWNER, { fs_access, text("path") }, bodies::renderer_fs_exists });
    table.add({ "renderer_fs_stat", CommandKind::Sync, OWNER, { fs_access, text("path") }, bodies::renderer_fs_stat });
    table.add({ "renderer_fs_read_dir", CommandKind::Sync, OWNER, { fs_access, text("path") }, bodies::renderer_fs_read_dir });
    table.add({ "renderer_fs_read_file", CommandKind::Sync, OWNER, { fs_access, text("path") }, bodies::renderer_fs_read_file });
    table.add({ "renderer_fs_read_file_range", CommandKind::Sync, OWNER, {
        fs_access, text("path"), u64("offset"), u64("length")
    }, bodies::renderer_fs_read_file_range });
    table.add({ "renderer_fs_read_text_file", CommandKind::Sync, OWNER, { fs_access, text("path") }, bodies::renderer_fs_read_text_file });
    table.add({ "renderer_fs_write_file", CommandKind::Sync, OWNER, { fs_access, text("path"), bytes("bytes") }, bodies::renderer_fs_write_file });
    table.add({ "renderer_fs_copy_file", CommandKind::Sync, OWNER, { fs_access, text("from"), text("to") }, bodies::renderer_fs_copy_file });
    table.add({ "renderer_fs_delete_paths", CommandKind::Sync, OWNER, { fs_access, texts("paths") }, bodies::renderer_fs_delete_paths });
}

} // namespace app::desktop_commands
