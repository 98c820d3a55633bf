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
    return { "osascript", "-l", "JavaScript", "-e", std::string(APPLICATION_LISTING_SCRIPT), std::string(path) };
}

std::expected<void, std::string> check_operand(std::string_view operand)
{
    if (operand.empty())
        return std::unexpected(std::string("a path or URL must not be empty"));
    if (operand.starts_with('-'))
        return std::unexpected(std::string("a path or URL must not begin with \"-\""));
    if (operand.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("a path or URL must not contain a NUL character"));
    return {};
}

} // namespace open_paths
