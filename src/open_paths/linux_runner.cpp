/*
 * Carries out macOS-style command lines on a Linux desktop. LinuxRunner::run tries the compiler,
 * picker and text-input shapes first, then has read_command_line turn argv into a HostRequest,
 * which it either answers itself or passes through host_command to get a gio command line.
 * LinuxRunner::start takes the same read_command_line and host_command path, but leaves the
 * program detached. Listing applications chains two gio calls and joins their parsed text with the
 * installed desktop entries. The runner's one piece of state is an optional fixture directory,
 * whose files replace live answers.
 */
#include "open_paths/linux_runner.h"

#include "open_paths/command_lines.h"
#include "open_paths/open_paths.h"
#include "open_paths/picker_dialogs.h"
#include "open_paths/process.h"
#include "open_paths/text_input_sources.h"
#include "open_paths/update_image.h"

#include "base/string_utils.h"

#include <algorithm>
#include <cstdlib>

namespace open_paths {

namespace {

using Kind = HostRequest::Kind;

// The trailing space is part of the prefix. parse_content_type trims each line first, so a line
// with no value loses that space and no longer matches.
constexpr std::string_view CONTENT_TYPE_ATTRIBUTE = "standard::content-type: ";
constexpr std::string_view DEFAULT_LINE = "Default application for ";

// Tabs and line breaks delimit the columns and rows of the listing, so one inside a name would
// shift the fields after it. "Tool\tWith Tab" becomes "Tool With Tab".
std::string clean_field(std::string text)
{
    std::ranges::replace_if(text, [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return std::string(string_utils::trim(text));
}

// The lines are views into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", ""
// and "b": blank lines are kept, but a final newline adds no extra one.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // Without a newline left, the line above took the whole rest, so an empty view ends the
        // loop. Adding 1 to npos would wrap to 0 and loop forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Last gate before a request is accepted. The application is checked just for the kinds that carry
// one, and before the target, so its error is the one reported when both are bad.
std::expected<HostRequest, std::string> checked(HostRequest request)
{
    if (request.kind == Kind::OpenWithApplication || request.kind == Kind::OpenWithBundle
        || request.kind == Kind::AttachImage) {
        if (auto ok = check_operand(request.application); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = check_operand(request.target); !ok)
        return std::unexpected(ok.error());
    return request;
}

// gio's messages are translated; its C-locale wording is what we parse.
std::vector<std::string> untranslated_environment()
{
    auto environment = runtime::environment_with({ { "LC_ALL", "C.UTF-8" } });
    // gettext lets LANGUAGE outrank LC_ALL unless the locale is plain C, so an inherited entry
    // could still bring translated messages under C.UTF-8.
    std::erase_if(environment, [](std::string const& entry) { return entry.starts_with("LANGUAGE="); });
    return environment;
}

std::expected<CommandOutput, std::string> run_untranslated(std::vector<std::string> argv)
{
    return run_to_end({ .argv = std::move(argv), .environment = untranslated_environment() });
}

// Reports a failure as a command that ran and exited with 1. Callers of run can thus tell it from
// std::unexpected, which run returns for an unsupported command line.
CommandOutput failed_with(std::string message)
{
    return { .exit_code = 1, .standard_error = std::move(message) };
}

// Asks gio for the content type of the path, then for the applications of that type. A gio call
// that fails is returned unchanged, so its own exit code and error text reach the caller.
std::expected<CommandOutput, std::string> list_applications(std::string const& path)
{
    auto info = run_untranslated(gio_content_type_command(path));
    if (!info || !info->succeeded())
        return info;
    auto const content_type = parse_content_type(info->standard_output);
    // The type was read from program output and becomes an operand of the next gio call, so it
    // must pass the same check as operands from a command line.
    if (!content_type || !check_operand(*content_type))
        return failed_with("no content type for " + path);
    auto mime = run_untranslated(gio_mime_command(*content_type));
    if (!mime || !mime->succeeded())
        return mime;
    auto const entries = installed_applications(application_dirs());
    return CommandOutput { .exit_code = 0, .standard_output = listing_output(parse_gio_mime(mime->standard_output), entries) };
}

// Reads the desktop files just for the two kinds that look an application up. For the others
// host_command never touches the entries, so an empty list will do.
std::vector<DesktopEntry> entries_for(HostRequest const& request)
{
    if (request.kind == Kind::OpenWithApplication || request.kind == Kind::OpenWithBundle)
        return installed_applications(application_dirs());
    return {};
}

} // namespace

std::expected<HostRequest, std::string> read_command_line(std::vector<std::string> const& argv)
{
    // Each shape is matched by rebuilding it, so only our own command lines
    // (and only our own listing script) are carried out.
    auto const n = argv.size();
    // The size test comes first in each condition because it guards the indexing after it. {
    // "open", "-R" } has the shape of a plain open with target "-R", and it is checked that turns
    // it down.
    if (n == 2 && argv == open_command(argv[1]))
        return checked({ Kind::Open, {}, argv[1] });
    if (n == 3 && argv == reveal_command(argv[2]))
        return checked({ Kind::Reveal, {}, argv[2] });
    if (n == 4 && argv == open_with_application_command(argv[2], argv[3]))
        return checked({ Kind::OpenWithApplication, argv[2], argv[3] });
    if (n == 4 && argv == open_with_bundle_command(argv[2], argv[3]))
        return checked({ Kind::OpenWithBundle, argv[2], argv[3] });
    if (n == 6 && argv == application_listing_command(argv[5]))
        return checked({ Kind::ListApplications, {}, argv[5] });
    if (n == 2 && argv == system_open_command(argv[1]))
        return checked({ Kind::SystemOpen, {}, argv[1] });
    // Elements 2 and 6 are the image and the mount point. The rebuilt command line covers the
    // fixed options between them, so any other option there makes the comparison fail.
    if (n == 7 && argv == image_attach_command(argv[2], argv[6]))
        return checked({ Kind::AttachImage, argv[2], argv[6] });
    if (n == 4 && argv == image_detach_command(argv[2]))
        return checked({ Kind::DetachImage, {}, argv[2] });
    // No operand to index or check here, so the comparison alone decides and checked is not
    // needed.
    if (argv == product_version_command())
        return HostRequest { Kind::ProductVersion, {}, {} };
    return std::unexpected(std::string("unsupported command line"));
}

std::vector<std::string> gio_open_command(std::string_view target)
{
    return { "gio", "open", std::string(target) };
}

std::vector<std::string> gio_launch_command(std::string_view desktop_file, std::string_view target)
{
    return { "gio", "launch", std::string(desktop_file), std::string(target) };
}

std::vector<std::string> gio_content_type_command(std::string_view path)
{
    return { "gio", "info", "--attributes=standard::content-type", std::string(path) };
}

std::vector<std::string> gio_mime_command(std::string_view content_type)
{
    return { "gio", "mime", std::string(content_type) };
}

bool is_notification_settings_url(std::string_view url)
{
    for (std::string_view const pane : { "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
             "x-apple.systempreferences:com.apple.preference.notifications" }) {
        // A URL that starts with the pane but differs from it is longer, so indexing at
        // pane.size() stays in range. Requiring '?' there keeps out other panes whose names merely
        // begin the same way.
        if (url == pane || (url.starts_with(pane) && url[pane.size()] == '?'))
            return true;
    }
    return false;
}

std::vector<std::vector<std::string>> notification_settings_commands()
{
    return { { "gnome-control-center", "notifications" }, { "systemsettings", "kcm_notifications" } };
}

std::string containing_folder(std::string_view target)
{
    // Stops at one character so that "/" stays the root. "/tmp/dir/sub/" is cut to "/tmp/dir/sub",
    // whose folder is then "/tmp/dir".
    while (target.size() > 1 && target.ends_with('/'))
        target.remove_suffix(1);
    auto const slash = target.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // A slash at position 0 is itself the folder: "/a.txt" gives "/", where cutting before the
    // slash would give an empty string.
    return std::string(slash == 0 ? target.substr(0, 1) : target.substr(0, slash));
}

// An exact .desktop path wins over a name match. The result points into the caller's entries and
// is valid just as long as they are; null means neither lookup found one.
DesktopEntry const* application_for(std::span<DesktopEntry const> entries, std::string_view app_path)
{
    auto const file = std::ranges::find(entries, app_path, &DesktopEntry::path);
    if (file != entries.end())
        return &*file;
    return find_by_name(entries, app_label_from_path(app_path));
}

std::expected<std::vector<std::string>, std::string> host_command(
    HostRequest const& request, std::span<DesktopEntry const> entries)
{
    switch (request.kind) {
    case Kind::Open:
        // gio hands these to no handler and still succeeds; say so instead.
        if (request.target.starts_with(SETTINGS_URL_SCHEME))
            return std::unexpected("no settings page for " + request.target + " on this desktop");
        return gio_open_command(request.target);
    case Kind::Reveal:
        return gio_open_command(containing_folder(request.target));
    case Kind::OpenWithApplication:
        if (auto const* entry = application_for(entries, request.application))
            return gio_launch_command(entry->path, request.target);
        return std::unexpected("Unable to find application named '" + app_label_from_path(request.application) + "'");
    case Kind::OpenWithBundle:
        if (auto const* entry = find_by_id(entries, request.application))
            return gio_launch_command(entry->path, request.target);
        return std::unexpected("Unable to find application with identifier " + request.application);
    // run answers these kinds before it gets to host_command, but start does not, so trying to
    // start one of them ends in the error below.
    case Kind::ListApplications:
    case Kind::SystemOpen:
    case Kind::ProductVersion:
    case Kind::AttachImage:
    case Kind::DetachImage:
        break;
    }
    return std::unexpected(std::string("unsupported command line"));
}

std::optional<std::string> parse_content_type(std::string_view gio_info_output)
{
    for (auto const line : lines_of(gio_info_output)) {
        auto const text = string_utils::trim(line);
        // The attribute must begin the trimmed line. The same text inside a file name on the
        // "uri:" line is therefore not taken for the type.
        if (text.starts_with(CONTENT_TYPE_ATTRIBUTE)) {
            if (auto type = string_utils::non_empty_string(text.substr(CONTENT_TYPE_ATTRIBUTE.size())))
                return type;
        }
    }
    return std::nullopt;
}

// Walks the output with one flag: a line without a leading tab is a heading that opens or closes a
// list, and tabbed lines are ids of the open list. Ids that appear under both headings keep their
// first position.
MimeApplications parse_gio_mime(std::string_view gio_mime_output)
{
    MimeApplications applications;
    bool in_list = false;
    for (auto const line : lines_of(gio_mime_output)) {
        if (line.starts_with('\t')) {
            auto id = std::string(string_utils::trim(line));
            if (in_list && !id.empty() && std::ranges::find(applications.ids, id) == applications.ids.end())
                applications.ids.push_back(std::move(id));
            continue;
        }
        // Reassigned on each untabbed line, so an unknown heading also ends the list and the
        // tabbed lines under it are ignored.
        in_list = line == "Registered applications:" || line == "Recommended applications:";
        if (line.starts_with(DEFAULT_LINE)) {
            // Searches from the end because the quoted content type comes before the separator.
            // Adding 2 skips the colon and the space.
            auto const colon = line.rfind(": ");
            if (colon != std::string_view::npos)
                applications.default_id = string_utils::trim(line.substr(colon + 2));
        }
    }
    return applications;
}

// The first row carries the default's path behind two tabs; the later rows are name, id and path.
// Each of those starts with its own newline, so the output ends without one.
std::string listing_output(MimeApplications const& applications, std::span<DesktopEntry const> entries)
{
    auto const* default_entry = find_by_id(entries, applications.default_id);
    std::string out = "__DEFAULT__\t\t" + (default_entry ? clean_field(default_entry->path) : std::string());

    // Puts the default first even when it is absent from the parsed ids, and the search below then
    // keeps it from getting a second row. The views borrow from applications, which outlives them.
    std::vector<std::string_view> ids;
    if (default_entry)
        ids.push_back(applications.default_id);
    for (auto const& id : applications.ids) {
        if (std::ranges::find(ids, id) == ids.end())
            ids.push_back(id);
    }
    for (auto const id : ids) {
        if (auto const* entry = find_by_id(entries, id))
            out += "\n" + clean_field(entry->name) + "\t" + clean_field(entry->id) + "\t" + clean_field(entry->path);
    }
    return out;
}

std::optional<std::vector<std::string>> host_compile_command(std::vector<std::string> const& argv)
{
    if (argv.size() != 5 || argv[0] != "swiftc" || argv[1] != "-O" || argv[2] != "-o")
        return std::nullopt;
    // "-x c" makes the compiler read the source as C whatever its suffix. The libraries come after
    // the source because linkers resolve symbols from left to right.
    return std::vector<std::string> { "cc", "-x", "c", "-O2", "-o", argv[3], argv[4], "-lxcb", "-lm" };
}

// The three special shapes must be tried before read_command_line, which would refuse them as
// unsupported. The added environment goes to the compiler and to zenity; gio calls do not receive
// it.
std::expected<CommandOutput, std::string> LinuxRunner::run(std::vector<std::string> const& argv,
    AddedEnvironment const& environment)
{
    if (auto compile = host_compile_command(argv))
        return run_to_end({ .argv = std::move(*compile), .environment = runtime::environment_with(environment) });
    if (auto script = read_picker_script(argv)) {
        // zenity's texts follow the LANG the picker passes.
        auto zenity = run_to_end({ .argv = zenity_command(*script), .environment = runtime::environment_with(environment) });
        if (!zenity)
            return std::unexpected(zenity.error());
        return osascript_answer(*script, std::move(*zenity));
    }
    if (auto key = read_text_input_key(argv))
        return text_input_answer(*key, live_text_input_host(), m_text_input_fixtures);
    auto request = read_command_line(argv);
    if (!request)
        return std::unexpected(request.error());
    if (request->kind == Kind::ListApplications)
        return list_applications(request->target);
    if (request->kind == Kind::ProductVersion)
        return product_version();
    if (request->kind == Kind::SystemOpen)
        return system_open(request->target);
    if (request->kind == Kind::AttachImage) {
        // Works on the folder that holds the mount point, and has to come before the extraction
        // fills the new one.
        remove_stale_mount_points(std::filesystem::path(request->target).parent_path());
        if (auto extracted = extract_update_image(request->application, request->target); !extracted)
            return failed_with(std::move(extracted.error()));
        return CommandOutput { .exit_code = 0 };
    }
    if (request->kind == Kind::DetachImage) {
        if (auto detached = detach_update_image(request->target); !detached)
            return failed_with(std::move(detached.error()));
        return CommandOutput { .exit_code = 0 };
    }
    // The temporary entries live until the end of this statement. That is enough, because
    // host_command copies the path it needs into the returned strings.
    auto command = host_command(*request, entries_for(*request));
    if (!command)
        return failed_with(command.error());
    return run_to_end({ .argv = std::move(*command) });
}

// Nothing waits for the program, so there is no CommandOutput to put a failure in: a lookup that
// run reports as exit code 1 is a std::unexpected here.
std::expected<void, std::string> LinuxRunner::start(std::vector<std::string> const& argv)
{
    auto request = read_command_line(argv);
    if (!request)
        return std::unexpected(request.error());
    auto command = host_command(*request, entries_for(*request));
    if (!command)
        return std::unexpected(command.error());
    return start_detached({ .argv = std::move(*command) });
}

// The status file counts only when "sw_vers" itself can be read, and its absence means 0. atoi
// stops at the first non-digit, so "1\n" gives 1, while text without a leading number gives 0.
std::expected<CommandOutput, std::string> LinuxRunner::product_version() const
{
    if (m_text_input_fixtures) {
        if (auto printed = read_fixture_file(*m_text_input_fixtures / "sw_vers")) {
            auto const status = read_fixture_file(*m_text_input_fixtures / "sw_vers.status");
            return CommandOutput { .exit_code = status ? std::atoi(status->c_str()) : 0, .standard_output = std::move(*printed) };
        }
    }
    return CommandOutput { .exit_code = 0, .standard_output = std::string(HOST_PRODUCT_VERSION) };
}

std::expected<CommandOutput, std::string> LinuxRunner::system_open(std::string const& url) const
{
    if (m_text_input_fixtures && std::filesystem::is_directory(*m_text_input_fixtures / "open")) {
        // The URL serves as a file name, so one containing a slash is never looked up and gets
        // status 1, the same as a URL without a file.
        auto const status = url.find('/') == std::string::npos ? read_fixture_file(*m_text_input_fixtures / "open" / url)
                                                                 : std::nullopt;
        int const code = status ? std::atoi(status->c_str()) : 1;
        if (code == 0)
            return CommandOutput { .exit_code = 0 };
        return CommandOutput { .exit_code = code, .standard_error = "open exited with status " + std::to_string(code) };
    }
    // The host's `/usr/bin/open` is another program: only the notification
    // panes are carried out, by the desktop's own settings.
    if (!is_notification_settings_url(url))
        return failed_with("no settings page for " + url + " on this desktop");
    // The first program that starts settles the answer, and its later exit status is not awaited.
    // Both commands have to fail to start before the error below is returned.
    for (auto const& command : notification_settings_commands()) {
        if (start_detached({ .argv = command }))
            return CommandOutput { .exit_code = 0 };
    }
    return failed_with(std::string(NO_NOTIFICATION_SETTINGS_PROGRAM));
}

bool LinuxRunner::application_exists(std::string const& app_path)
{
    // The temporary list is gone after this statement, so the pointer may be compared with null
    // here but must not be kept.
    return application_for(installed_applications(application_dirs()), app_path) != nullptr;
}

Runner& host_runner()
{
    // Initialised once, on the first call, and safely so across threads. Changing the variable
    // later in the process has no effect on this runner; an empty value counts as unset.
    static LinuxRunner runner = [] {
        char const* fixtures = std::getenv("ORVEX_TEXT_INPUT_FIXTURES");
        if (fixtures && *fixtures)
            return LinuxRunner(std::filesystem::path(fixtures));
        return LinuxRunner();
    }();
    return runner;
}

} // namespace open_paths
