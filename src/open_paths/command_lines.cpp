/*
 * Builds the argument vectors for the macOS tools that open, reveal, list and pick files, mount
 * images and read preferences, without running them. Each operand is copied into an element of its
 * own, so spaces and quotes need no escaping and the result outlives the views passed in. The
 * builders do not check their operands; check_operand is a separate step that has to come first.
 * Picker commands are made in two stages, the script lines and then one "-e" per line.
 */
#include "open_paths/command_lines.h"

namespace open_paths {

// Every value goes through clean(), so no field can hold a tab or a line
// break and the rows split unambiguously.
std::string_view const APPLICATION_LISTING_SCRIPT = R"js(ObjC.import('AppKit');
function clean(value) {
  if (value === undefined || value === null) return '';
  if (typeof value.isNil === 'function' && value.isNil()) return '';
  var text = ObjC.unwrap(value);
  if (text === undefined || text === null) return '';
  return String(text).replace(/[\t\r\n]/g, ' ').trim();
}
function run(argv) {
  var workspace = $.NSWorkspace.sharedWorkspace;
  var fileUrl = $.NSURL.fileURLWithPath(argv[0]);
  var defaultApp = workspace.URLForApplicationToOpenURL(fileUrl);
  var rows = [['__DEFAULT__', '', defaultApp.isNil() ? '' : clean(defaultApp.path)].join('\t')];
  var apps = workspace.URLsForApplicationsToOpenURL(fileUrl);
  var count = apps.isNil() ? 0 : apps.count;
  for (var i = 0; i < count; i++) {
    var appUrl = apps.objectAtIndex(i);
    var bundle = $.NSBundle.bundleWithURL(appUrl);
    var name = '';
    var identifier = '';
    if (!bundle.isNil()) {
      name = clean(bundle.objectForInfoDictionaryKey('CFBundleDisplayName'));
      if (name === '') name = clean(bundle.objectForInfoDictionaryKey('CFBundleName'));
      identifier = clean(bundle.bundleIdentifier);
    }
    rows.push([name, identifier, clean(appUrl.path)].join('\t'));
  }
  return rows.join('\n');
})js";

std::vector<std::string> open_command(std::string_view target)
{
    return { "open", std::string(target) };
}

std::vector<std::string> system_open_command(std::string_view url)
{
    return { "/usr/bin/open", std::string(url) };
}

std::vector<std::string> image_attach_command(std::string_view image, std::string_view mount_point)
{
    // The caller chooses the mount point, so the same path can later be given to
    // image_detach_command; -nobrowse keeps the volume out of the Finder.
    return { "/usr/bin/hdiutil", "attach", std::string(image), "-nobrowse", "-readonly", "-mountpoint", std::string(mount_point) };
}

std::vector<std::string> image_detach_command(std::string_view mount_point)
{
    return { "/usr/bin/hdiutil", "detach", std::string(mount_point), "-quiet" };
}

std::vector<std::string> product_version_command()
{
    return { "/usr/bin/sw_vers", "-productVersion" };
}

std::vector<std::string> open_with_application_command(std::string_view app_path, std::string_view target)
{
    return { "open", "-a", std::string(app_path), std::string(target) };
}

std::vector<std::string> open_with_bundle_command(std::string_view bundle_id, std::string_view target)
{
    return { "open", "-b", std::string(bundle_id), std::string(target) };
}

std::vector<std::string> reveal_command(std::string_view target)
{
    return { "open", "-R", std::string(target) };
}

std::vector<std::string> application_listing_command(std::string_view path)
{
    // The path follows the script text, so osascript hands it to run() as argv[0] and it never
    // becomes part of the program's source.
    return { "osascript", "-l", "JavaScript", "-e", std::string(APPLICATION_LISTING_SCRIPT), std::string(path) };
}

// The views point at string literals, so they stay valid after the return.
std::vector<std::string_view> picker_script_lines(PickerScript script)
{
    switch (script) {
    case PickerScript::OneFile:
        return { "set chosenItem to choose file", "return POSIX path of chosenItem" };
    case PickerScript::SeveralFiles:
        // The linefeed delimiter puts each path on a line of its own; with AppleScript's default
        // delimiter "as text" would run the paths together.
        return { "set chosenItems to choose file with multiple selections allowed true", "set outputItems to {}",
            "repeat with chosenItem in chosenItems", "set end of outputItems to POSIX path of chosenItem", "end repeat",
            "set AppleScript's text item delimiters to linefeed", "return outputItems as text" };
    case PickerScript::Folder:
        return { "set chosenFolder to choose folder", "return POSIX path of chosenFolder" };
    }
    // Reached only by a value outside the three enumerators; picker_script_command then returns
    // "osascript" alone.
    return {};
}

std::vector<std::string> picker_script_command(PickerScript script)
{
    std::vector<std::string> argv { "osascript" };
    // The two lines of the one-file script give five elements: osascript, -e, line, -e, line.
    for (auto const line : picker_script_lines(script)) {
        argv.emplace_back("-e");
        argv.emplace_back(line);
    }
    return argv;
}

std::vector<std::string> text_input_read_command(std::string_view key)
{
    return { "/usr/bin/defaults", "read", std::string(TEXT_INPUT_DOMAIN), std::string(key) };
}

std::expected<void, std::string> check_operand(std::string_view operand)
{
    if (operand.empty())
        return std::unexpected(std::string("a path or URL must not be empty"));
    // Only the first character counts: "/tmp/-rf.docx" passes, while "-" alone is refused.
    if (operand.starts_with('-'))
        return std::unexpected(std::string("a path or URL must not begin with \"-\""));
    // A program receives its arguments as NUL-terminated strings, so "/tmp/a\0-x" would arrive as
    // "/tmp/a".
    if (operand.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("a path or URL must not contain a NUL character"));
    return {};
}

} // namespace open_paths
