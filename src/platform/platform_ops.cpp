// The shell's own platform operations, after the authority admitted them:
// the dispatch by name, the page's resources, and the areas that need no
// toolkit of their own (application, events, paths, resources, files).
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "base/bounded_json.h"
#include "capability/path_variables.h"
#include "platform/path_operations.h"
#include "platform/shell_state.h"

#include <cstdlib>
#include <filesystem>
#include <map>

namespace platform {

namespace {

using Body = OperationReply (*)(OperationCall&);

// Areas that exist only when their plugin was given to the shell.
constexpr std::string_view PLUGIN_AREAS[] = {"clipboard", "dialog", "fs", "global-shortcut", "shell"};

// "plugin:fs|read_file" gives "fs". Without a '|' the rest of the name is the area, and a name
// that does not begin with "plugin:" has an empty one, which matches no entry of PLUGIN_AREAS. The
// result is a view into the argument.
std::string_view area_of(std::string_view operation)
{
    if (!operation.starts_with("plugin:"))
        return {};
    operation.remove_prefix(7);
    return operation.substr(0, operation.find('|'));
}

// Gathers the operations of all areas into one table, built on the first call and kept for the
// life of the program. The keys are views of the names in the areas' own lists, so those lists
// must live as long, as the constexpr ones below do.
std::map<std::string_view, Body> const& bodies()
{
    static auto const table = [] {
        std::map<std::string_view, Body> out;
        for (auto list : {core_operations(), window_operations(), image_operations(), menu_operations(), tray_operations(),
                 clipboard_operations(), dialog_operations(), fs_operations(), opener_operations(), shortcut_operations()}) {
            // emplace keeps the entry that is already there, so if two lists held the same name,
            // the earlier list would win.
            for (auto const& operation : list)
                out.emplace(operation.name, operation.run);
        }
        return out;
    }();
    return table;
}

// Application.

OperationReply app_name(OperationCall& call)
{
    return call.state.context.app_name;
}

OperationReply app_version(OperationCall& call)
{
    return call.state.context.version;
}

// These functions report the library loaded at run time, which can be newer than the headers the
// program was compiled with.
OperationReply shell_version(OperationCall&)
{
    // The web view is the part of the shell that the page depends on.
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "."
        + std::to_string(webkit_get_micro_version());
}

OperationReply app_identifier(OperationCall& call)
{
    return call.state.context.identifier;
}

// An APPIMAGE that is set but empty counts as not set. The page then gets null, not an error.
OperationReply bundle_type(OperationCall&)
{
    // Of the Linux package kinds only an AppImage says so at run time.
    if (char const* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return "appimage";
    return nullptr;
}

OperationReply supports_multiple_windows(OperationCall&)
{
    return true;
}

// Application-level events (a back button, say) do not arise on this
// platform; a listener is accepted and never called.
OperationReply app_listener(OperationCall& call)
{
    // The event is not used, but a call without a proper one still fails.
    if (auto event = text_argument(call.in, "event"); !event)
        return std::unexpected(event.error());
    return nullptr;
}

// Events.

OperationReply listen(OperationCall& call)
{
    // A bad event name returns from here before the insert, so the view's set holds only names
    // that event_name_argument let through.
    call.view.listened_events.insert(TRY(event_name_argument(call.in)));
    return nullptr;
}

OperationReply unlisten(OperationCall& call)
{
    // Erasing a name that is not in the set changes nothing, so unlisten also succeeds without a
    // listen before it.
    call.view.listened_events.erase(TRY(event_name_argument(call.in)));
    return nullptr;
}

// The bridge sends the payload as its JSON text in "payloadJson", read here
// in order so the listeners see the keys as the emitting page wrote them;
// "payload" is the payload itself, for other callers.
Argument<std::string> page_event_entry(Arguments const& in, std::string const& event)
{
    // A missing or null "payloadJson" means the caller used "payload"; when that is missing too,
    // the event carries null.
    auto text = in.values.find("payloadJson");
    if (text == in.values.end() || text->is_null()) {
        auto payload = in.values.find("payload");
        return event_entry(event, payload == in.values.end() ? nlohmann::json(nullptr) : *payload);
    }
    // Starts as an error, so a "payloadJson" that is not a text and one that does not parse end in
    // the same refusal below. The parser's own message is not passed on.
    std::expected<nlohmann::ordered_json, std::string> payload = std::unexpected(std::string());
    if (text->is_string())
        payload = base::parse_bounded_ordered_json(text->get_ref<std::string const&>());
    if (!payload)
        return std::unexpected(std::string(in.operation) + " needs JSON text in \"payloadJson\"");
    auto encode = [](auto const& value) { return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
    // Event "saved" with the text {"b":1,"a":2} becomes ["saved",{"b":1,"a":2}]. Parsed into a
    // plain nlohmann::json, the keys would come out sorted, "a" first.
    return "[" + encode(nlohmann::json(event)) + "," + encode(*payload) + "]";
}

// The entry is complete before post_event_entry is called, so a payload that cannot be read posts
// nothing.
OperationReply emit(OperationCall& call)
{
    auto event = TRY(event_name_argument(call.in));
    post_event_entry(call.state, event, TRY(page_event_entry(call.in, event)));
    return nullptr;
}

OperationReply emit_to(OperationCall& call)
{
    auto target = TRY(text_argument(call.in, "target"));
    auto event = TRY(event_name_argument(call.in));
    // A missing window is an error for the page and not a silent loss. The label is written as
    // JSON text, so quotes and control characters in it are escaped in the message.
    if (!call.state.view(target))
        return std::unexpected(std::string(call.in.operation) + ": no window labelled " + nlohmann::json(target).dump());
    post_event_entry(call.state, event, TRY(page_event_entry(call.in, event)), target);
    return nullptr;
}

// Paths.

OperationReply path_text(OperationCall& call)
{
    return TRY(run_path_operation(call.in));
}

// Treats null and empty alike as "there is none", and copies the text, so the result does not
// depend on storage owned by the environment or GLib.
std::optional<std::string> text_of(char const* path)
{
    return path && *path ? std::optional<std::string>(path) : std::nullopt;
}

// GLib returns null for a directory the user has not configured, which text_of turns into an empty
// result. The returned text belongs to GLib and must not be freed.
std::optional<std::string> special_directory(GUserDirectory which)
{
    return text_of(g_get_user_special_dir(which));
}

std::optional<std::string> app_directory(Shell::State& state, char const* variable)
{
    // Named as the file scopes name them.
    auto dir = capability::path_variable(variable, state.context.authority.bundle_identifier);
    return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
}

// On Linux this link leads to the running program, whatever the working directory or the name it
// was started by; its parent is the program's directory. If the link cannot be read there is no
// result.
std::optional<std::string> executable_directory()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::nullopt : std::optional<std::string>(exe.parent_path().string());
}

std::optional<std::string> xdg_bin_directory()
{
    // A relative XDG_BIN_HOME is ignored just like an unset one, and the place below the home
    // directory is taken.
    if (auto bin = text_of(std::getenv("XDG_BIN_HOME")); bin && bin->starts_with('/'))
        return bin;
    auto home = capability::path_variable("HOME", "");
    return home ? std::optional<std::string>((*home / ".local/bin").string()) : std::nullopt;
}

// Turns a directory's name, and a relative path below it if given, into one normalised path. It
// only builds the text: the directory need not exist and is not created.
OperationReply resolve_directory(OperationCall& call)
{
    // choice_argument takes the name from this list, and the chain below must have a branch for
    // each entry: its last else stands for "appLog", so a name added only here would end up in the
    // log directory.
    static char const* const NAMES[] = {"home", "audio", "cache", "config", "data", "localData", "desktop", "document",
        "download", "executable", "font", "picture", "public", "runtime", "template", "video", "resource", "temp", "appConfig",
        "appData", "appLocalData", "appCache", "appLog"};
    auto const name = TRY(choice_argument(call.in, "directory", NAMES));
    auto const relative = TRY(optional_text_argument(call.in, "path"));
    // Gluing would hide the mistake: "/x" below "/home/u" would quietly become "/home/u/x".
    if (relative && relative->starts_with('/'))
        return std::unexpected(std::string(call.in.operation) + ": \"path\" must be relative to the directory");

    // Stays empty when the system does not know the directory, which is tested once after the
    // chain. "data" and "localData" are the same place, and "font" is "fonts" below it, or nothing
    // if there is no data directory.
    std::optional<std::string> dir;
    if (name == "home")
        dir = app_directory(call.state, "HOME");
    else if (name == "audio")
        dir = special_directory(G_USER_DIRECTORY_MUSIC);
    else if (name == "cache")
        dir = text_of(g_get_user_cache_dir());
    else if (name == "config")
        dir = text_of(g_get_user_config_dir());
    else if (name == "data" || name == "localData")
        dir = text_of(g_get_user_data_dir());
    else if (name == "desktop")
        dir = special_directory(G_USER_DIRECTORY_DESKTOP);
    else if (name == "document")
        dir = special_directory(G_USER_DIRECTORY_DOCUMENTS);
    else if (name == "download")
        dir = special_directory(G_USER_DIRECTORY_DOWNLOAD);
    else if (name == "executable")
        dir = xdg_bin_directory();
    else if (name == "font")
        dir = text_of(g_get_user_data_dir()).transform([](std::string data) { return data + "/fonts"; });
    else if (name == "picture")
        dir = special_directory(G_USER_DIRECTORY_PICTURES);
    else if (name == "public")
        dir = special_directory(G_USER_DIRECTORY_PUBLIC_SHARE);
    else if (name == "runtime")
        dir = text_of(g_get_user_runtime_dir());
    else if (name == "template")
        dir = special_directory(G_USER_DIRECTORY_TEMPLATES);
    else if (name == "video")
        dir = special_directory(G_USER_DIRECTORY_VIDEOS);
    else if (name == "resource")
        dir = executable_directory();
    else if (name == "temp")
        dir = text_of(g_get_tmp_dir());
    else if (name == "appConfig")
        dir = app_directory(call.state, "APPCONFIG");
    else if (name == "appData")
        dir = app_directory(call.state, "APPDATA");
    else if (name == "appLocalData")
        dir = app_directory(call.state, "APPLOCALDATA");
    else if (name == "appCache")
        dir = app_directory(call.state, "APPCACHE");
    else
        dir = app_directory(call.state, "APPLOG");
    if (!dir)
        return std::unexpected(std::string(call.in.operation) + ": this system has no \"" + name + "\" directory");
    // With "/home/u" and "a/./b/" the result is "/home/u/a/b". Without a path the directory itself
    // is normalised, which drops a trailing slash.
    return normalize_path(relative ? *dir + "/" + *relative : *dir);
}

// Resources.

OperationReply close_resource(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    auto it = call.state.resources.find(id);
    // An id that belongs to another window gets the same answer as one that does not exist, so a
    // page can close only what its own window owns.
    if (it == call.state.resources.end() || it->second.owner != call.view.label)
        return std::unexpected(std::string(call.in.operation) + ": no resource " + std::to_string(id) + " in this window");
    drop_resource(call.state, id);
    return nullptr;
}

// Files.

OperationReply fs_path_operation(OperationCall& call)
{
    return TRY(run_fs_operation(call.in));
}

// The page gets a number and not the file. The file stays in the state's resources until it is
// closed or its window's resources are dropped.
OperationReply fs_open(OperationCall& call)
{
    return add_resource(call.state, call.view, TRY(open_file(call.in)));
}

// Works on the file that fs_open stored and not on a path, which is why path_arguments names none
// for this operation; the path was judged at "plugin:fs|open".
OperationReply fs_write(OperationCall& call)
{
    OpenFile* file = TRY(resource_in<OpenFile>(call));
    return TRY(write_to_file(*file, call.in));
}

// The reply is the id of the reader; the lines themselves are fetched with it through
// fs_next_line.
OperationReply fs_read_lines(OperationCall& call)
{
    return add_resource(call.state, call.view, TRY(start_reading_lines(call.in)));
}

OperationReply fs_next_line(OperationCall& call)
{
    LineReader* reader = TRY(resource_in<LineReader>(call));
    return TRY(next_line(*reader, call.in));
}

// The path operations share path_text because run_path_operation picks the work by the name in the
// call, so a path name added here needs a branch there too. resolve_directory has a body of its
// own, since it needs the application's identifier from the state.
constexpr Operation CORE[] = {
    {"plugin:app|name", app_name},
    {"plugin:app|version", app_version},
    {"plugin:app|shell_version", shell_version},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|bundle_type", bundle_type},
    {"plugin:app|supports_multiple_windows", supports_multiple_windows},
    {"plugin:app|register_listener", app_listener},
    {"plugin:app|remove_listener", app_listener},
    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
    {"plugin:event|emit", emit},
    {"plugin:event|emit_to", emit_to},
    {"plugin:path|resolve_directory", resolve_directory},
    {"plugin:path|resolve", path_text},
    {"plugin:path|normalize", path_text},
    {"plugin:path|join", path_text},
    {"plugin:path|dirname", path_text},
    {"plugin:path|extname", path_text},
    {"plugin:path|basename", path_text},
    {"plugin:path|is_absolute", path_text},
    {"plugin:resources|close", close_resource},
};

// Four entries have bodies of their own because they make or use a resource: fs_open, fs_write,
// fs_read_lines and fs_next_line. The others share one body, and run_fs_operation receives the
// operation's name with the arguments.
constexpr Operation FS[] = {
    {"plugin:fs|read_file", fs_path_operation},
    {"plugin:fs|read_text_file", fs_path_operation},
    {"plugin:fs|read_text_file_lines", fs_read_lines},
    {"plugin:fs|read_text_file_lines_next", fs_next_line},
    {"plugin:fs|read_dir", fs_path_operation},
    {"plugin:fs|exists", fs_path_operation},
    {"plugin:fs|mkdir", fs_path_operation},
    {"plugin:fs|write_text_file", fs_path_operation},
    {"plugin:fs|write_file", fs_path_operation},
    {"plugin:fs|open", fs_open},
    {"plugin:fs|write", fs_write},
    {"plugin:fs|copy_file", fs_path_operation},
    {"plugin:fs|remove", fs_path_operation},
    {"plugin:fs|rename", fs_path_operation},
    {"plugin:fs|lstat", fs_path_operation},
    {"plugin:fs|stat", fs_path_operation},
};

} // namespace

std::span<Operation const> core_operations()
{
    return CORE;
}

std::span<Operation const> fs_operations()
{
    return FS;
}

ResourceId add_resource(Shell::State& state, View const& owner, Resource::Value value)
{
    // Counts up and is not handed back by drop_resource, so an old id held by a page does not come
    // to mean a newer resource.
    ResourceId const id = state.next_resource++;
    state.resources.emplace(id, Resource{owner.label, std::move(value)});
    return id;
}

// An unknown id is ignored, so dropping twice does no harm. Menus are refreshed only when a menu
// node or tray icon goes; a file or a line reader does not touch them.
void drop_resource(Shell::State& state, ResourceId id)
{
    auto it = state.resources.find(id);
    if (it == state.resources.end())
        return;
    // Must be worked out before the erase, which invalidates the iterator. The refresh comes after
    // it, so that it finds the entry gone.
    bool const shown = std::holds_alternative<MenuNode>(it->second.value) || std::holds_alternative<TrayIcon>(it->second.value);
    state.resources.erase(it);
    if (shown)
        refresh_menus(state);
}

// Removes everything a window owns in one pass and refreshes the menus once at the end, where
// drop_resource would do so for each menu node. It refreshes even if nothing was removed.
void drop_resources_of(Shell::State& state, std::string_view owner)
{
    std::erase_if(state.resources, [&](auto const& entry) { return entry.second.owner == owner; });
    refresh_menus(state);
}

// Tells only that a body exists. An operation whose plugin was not given to the shell still
// counts, and run_platform_operation then refuses it.
bool has_platform_operation(std::string_view operation)
{
    return bodies().contains(operation);
}

void run_platform_operation(Shell::State& state, View& view, std::string_view operation, nlohmann::json const& args, Responder responder)
{
    auto const area = area_of(operation);
    // Tested before the table, because the bodies of these areas are in it whether or not the
    // plugin was given.
    if (std::ranges::find(PLUGIN_AREAS, area) != std::end(PLUGIN_AREAS) && !state.plugin_for_area(area))
        return responder.fail("no plugin serves " + std::string(operation));
    auto body = bodies().find(operation);
    if (body == bodies().end())
        return responder.fail(std::string(operation) + " is not available in this shell");
    OperationCall call{state, view, Arguments{operation, args}, responder};
    // The reply has three outcomes: an error rejects the call, a value answers it, and an empty
    // one sends nothing here, leaving the answer to the body, which has the responder in its call.
    // null is a value, so operations that return nullptr are answered at once.
    auto reply = body->second(call);
    if (!reply)
        return responder.fail(std::move(reply.error()));
    if (*reply)
        responder.ok(std::move(**reply));
}

} // namespace platform
