#pragma once

// The macOS command lines this module runs, as argument vectors. They are
// never passed through a shell; the caller makes sure that no operand can be
// read as an option (check_operand).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

// The JavaScript for Automation program that lists the applications able to
// open its first argument: a "__DEFAULT__\t\t<default app path>" row, then
// "<name>\t<bundle id>\t<app path>" per application, joined by line feeds.
extern std::string_view const APPLICATION_LISTING_SCRIPT;

// open <target>: the default handler.
std::vector<std::string> open_command(std::string_view target);
// open -a <app path> <target>
std::vector<std::string> open_with_application_command(std::string_view app_path, std::string_view target);
// open -b <bundle id> <target>
std::vector<std::string> open_with_bundle_command(std::string_view bundle_id, std::string_view target);
// /usr/bin/open <url>: the System Settings pane of a URL.
std::vector<std::string> system_open_command(std::string_view url);
// /usr/bin/sw_vers -productVersion
std::vector<std::string> product_version_command();
// /usr/bin/hdiutil attach <image> -nobrowse -readonly -mountpoint <mount point>
std::vector<std::string> image_attach_command(std::string_view image, std::string_view mount_point);
// /usr/bin/hdiutil detach <mount point> -quiet
std::vector<std::string> image_detach_command(std::string_view mount_point);
// open -R <target>: shows the target in its folder.
std::vector<std::string> reveal_command(std::string_view target);
// osascript -l JavaScript -e <listing script> <path>
std::vector<std::string> application_listing_command(std::string_view path);

// The three AppleScript dialogs of the pickers, a line per "-e".
enum class PickerScript { OneFile, SeveralFiles, Folder };
std::vector<std::string_view> picker_script_lines(PickerScript script);
// osascript -e <line> -e <line> ...
std::vector<std::string> picker_script_command(PickerScript script);

// The text-input preferences of one key.
inline constexpr std::string_view TEXT_INPUT_DOMAIN = "com.apple.HIToolbox";
// /usr/bin/defaults read com.apple.HIToolbox <key>
std::vector<std::string> text_input_read_command(std::string_view key);

// Refuses an empty path or URL, one that a program could take for an option
// (a leading "-"; neither `open` nor `gio` has an end-of-options marker), and
// one that would be cut short on its way into an argument vector (a NUL).
std::expected<void, std::string> check_operand(std::string_view operand);

} // namespace open_paths
