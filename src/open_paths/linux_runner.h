#pragma once

// The host runner on Linux (ORVEX_TEXT_INPUT_FIXTURES names its fixture
// directory, read once; see fixture_answer). Each macOS command line is read back and carried
// out with GIO's command-line tool, so opening follows the desktop's own
// associations (mimeapps.list, mimeinfo.cache):
//
//   open <target>              gio open <target>
//   open -R <target>           gio open <folder holding target>
//   open -a <app> <target>     gio launch <desktop file> <target>
//   open -b <id> <target>      gio launch <desktop file of id> <target>
//   osascript ... <path>       gio info (content type), gio mime (its
//                              applications), .desktop files (their names)
//   osascript -e <picker>      zenity --file-selection (picker_dialogs.h)
//   defaults read HIToolbox    the X keyboard layout, ibus and fcitx5
//                              (text_input_sources.h)
//   sw_vers -productVersion    "15.0"
//   hdiutil attach <image> ... -mountpoint <folder>
//                              the image extracted there (update_image.h)
//   hdiutil detach <folder> -quiet
//                              the extracted tree removed
//   /usr/bin/open <notification pane URL>
//                              gnome-control-center notifications, else
//                              systemsettings kcm_notifications (started)
//   an installed app bundle    a registered application of the same name
//   swiftc -O -o <p> <s>       cc -x c -O2 -o <p> <s> -lxcb -lm
//
// `gio` knows no "--", so no operand may begin with "-" (check_operand).

#include "open_paths/desktop_entries.h"
#include "open_paths/runner.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

// System Settings panes of macOS; this desktop has none of them.
inline constexpr std::string_view SETTINGS_URL_SCHEME = "x-apple.systempreferences:";

struct HostRequest {
    enum class Kind {
        Open,
        Reveal,
        OpenWithApplication,
        OpenWithBundle,
        ListApplications,
        SystemOpen,
        ProductVersion,
        AttachImage, // application: the image; target: the mount point
        DetachImage, // target: the mount point
    };

    Kind kind;
    std::string application; // the app path or bundle id of the two OpenWith kinds
    std::string target;

    bool operator==(HostRequest const&) const = default;
};

// "swiftc -O -o <program> <source>" read back as the host C compiler's
// build of the same program: "cc -x c -O2 -o <program> <source> -lxcb -lm",
// the source being C for this desktop. None for any other command line.
std::optional<std::vector<std::string>> host_compile_command(std::vector<std::string> const& argv);

// Reads one of the command lines of command_lines.h back. Error: any other
// command line, or an operand that could pass for an option.
std::expected<HostRequest, std::string> read_command_line(std::vector<std::string> const& argv);

std::vector<std::string> gio_open_command(std::string_view target);
std::vector<std::string> gio_launch_command(std::string_view desktop_file, std::string_view target);
std::vector<std::string> gio_content_type_command(std::string_view path);
std::vector<std::string> gio_mime_command(std::string_view content_type);

// What this desktop answers for `sw_vers -productVersion`.
inline constexpr std::string_view HOST_PRODUCT_VERSION = "15.0\n";
inline constexpr std::string_view NO_NOTIFICATION_SETTINGS_PROGRAM = "no notification settings program found";

// Either notification pane of System Settings, with or without a query.
bool is_notification_settings_url(std::string_view url);
// The desktops' notification settings, in the order they are tried.
std::vector<std::vector<std::string>> notification_settings_commands();

// The folder holding the target: "." for a bare name, "/" for a top-level
// entry.
std::string containing_folder(std::string_view target);

// The registered application an `open -a` path means: the entry with that
// .desktop file, else the one named like the path's stem.
DesktopEntry const* application_for(std::span<DesktopEntry const> entries, std::string_view app_path);

// The gio command line for any request but ListApplications. Error: what
// `open` says of an application it cannot find.
std::expected<std::vector<std::string>, std::string> host_command(
    HostRequest const& request, std::span<DesktopEntry const> entries);

// The content type in `gio info --attributes=standard::content-type` output.
std::optional<std::string> parse_content_type(std::string_view gio_info_output);

struct MimeApplications {
    std::string default_id;       // empty when there is none
    std::vector<std::string> ids; // registered, then recommended; each once
};

// `gio mime <type>` output, as printed in the C locale.
MimeApplications parse_gio_mime(std::string_view gio_mime_output);

// What the listing script prints, for these applications: ids that are not
// registered are left out; the default comes first among the rows.
std::string listing_output(MimeApplications const& applications, std::span<DesktopEntry const> entries);

class LinuxRunner final : public Runner {
public:
    // `text_input_fixtures`: a directory whose files answer in place of the
    // live state (tests): the text-input reads (text_input_answer);
    // "sw_vers", the product version printed (with "sw_vers.status" its exit
    // status); with a folder "open", `/usr/bin/open <url>` exits with the
    // status written in "open/<url>", 1 when there is no such file.
    explicit LinuxRunner(std::optional<std::filesystem::path> text_input_fixtures = std::nullopt)
        : m_text_input_fixtures(std::move(text_input_fixtures))
    {
    }

    using Runner::run;
    std::expected<CommandOutput, std::string> run(std::vector<std::string> const& argv,
        AddedEnvironment const& environment) override;
    std::expected<void, std::string> start(std::vector<std::string> const& argv) override;
    bool application_exists(std::string const& app_path) override;

private:
    std::expected<CommandOutput, std::string> product_version() const;
    std::expected<CommandOutput, std::string> system_open(std::string const& url) const;

    std::optional<std::filesystem::path> m_text_input_fixtures;
};

} // namespace open_paths
