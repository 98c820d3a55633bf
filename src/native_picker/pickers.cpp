/*
 * Runs one dialog and turns its output into paths. A pick stores the language, tries the picker
 * program, and on an error logs the reason and runs the script dialog instead. Results have two
 * layers, an error or an optional choice, and only an error leads to the fallback, so a user who
 * chose nothing is not asked twice. Both routes clean their output the same way, and the file pick
 * then splits the text into lines.
 */
#include "native_picker/pickers.h"

#include "native_picker/language.h"
#include "native_picker/user_defaults.h"

#include "base/string_utils.h"
#include "fs/fs.h"
#include "logging/log.h"
#include "open_paths/process.h"

#include <sys/stat.h>

namespace native_picker {

namespace {

using open_paths::PickerScript;

std::string_view mode_word(PickerMode mode)
{
    return mode == PickerMode::Files ? "files" : "directory";
}

std::optional<std::string> chosen_text(std::string const& output)
{
    // The trimmed view points into the temporary decoded string, so it is copied within the same
    // expression. Output of "\n" gives nothing chosen, "/tmp/dir\n" gives "/tmp/dir".
    std::string text(string_utils::trim(string_utils::lossy_utf8(output)));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::expected<std::filesystem::path, std::string> running_executable()
{
    std::error_code error;
    // If the executable is replaced while running, Linux adds " (deleted)" to this link's text.
    // The search for the program uses only the parent directory, which stays right.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return path;
}

// The program first, then the fallback with the warn entry.
std::expected<std::optional<std::string>, std::string> pick(PickerHost const& host, PickerMode mode,
    std::string_view language, bool multiple, PickerScript fallback)
{
    if (host.set_language)
        host.set_language(language);
    auto bundled = run_bundled_native_picker(host.executable, mode, language, multiple);
    // True for an empty choice too, since only the error state is false here.
    if (bundled)
        return bundled;
    logging::log_with_level(logging::NativeLevel::Warn, "native-picker", "native_picker.bundled_helper_fallback",
        "bundled native-picker helper unavailable for mode=" + std::string(mode_word(mode))
            + ", falling back to AppleScript (loses language localization): " + bundled.error());
    return run_macos_picker_script(host.runner, language, fallback);
}

} // namespace

PickerHost live_picker_host(std::string_view bundle_identifier)
{
    return {
        .runner = open_paths::host_runner(),
        .executable = running_executable,
        .set_language = [identifier = std::string(bundle_identifier)](std::string_view language) {
            // The identifier was copied into the callback, as the caller's view may be gone by the
            // time of a pick. A failed store is ignored, so it cannot stop the dialog.
            if (auto store = user_defaults_path(identifier))
                (void)set_native_app_language(file_io::default_fs(), *store, language);
        },
    };
}

std::expected<std::optional<std::string>, std::string> run_bundled_native_picker(
    std::function<std::expected<std::filesystem::path, std::string>()> const& executable, PickerMode mode,
    std::string_view language, bool multiple)
{
    auto exe = executable ? executable() : std::unexpected(std::string("no executable"));
    if (!exe)
        return std::unexpected("failed to resolve current executable: " + exe.error());
    auto const dir = exe->parent_path();
    // With an empty directory the path below would be relative, and a program from the current
    // working directory would be run.
    if (dir.empty())
        return std::unexpected(std::string("failed to resolve executable directory"));
    auto const helper = dir / PICKER_PROGRAM;
    struct stat info;
    // This only tells whether something exists at the path; a file that cannot be executed shows
    // up as a failure of the run below.
    if (::stat(helper.c_str(), &info) != 0)
        return std::unexpected("native picker helper missing at " + helper.string());
    // The program's arguments are positional: mode, language, then "1" or "0" for several files,
    // for example: files zh 1.
    auto output = open_paths::run_to_end({ .argv = { helper.string(), std::string(mode_word(mode)),
        std::string(string_utils::trim(language)), multiple ? "1" : "0" } });
    if (!output)
        return std::unexpected("failed to launch native picker helper: " + output.error());
    if (!output->succeeded()) {
        std::string const error(string_utils::trim(string_utils::lossy_utf8(output->standard_error)));
        // The program's own words say more than a number, so the status is used only when the
        // error output is blank.
        if (!error.empty())
            return std::unexpected("native picker helper failed: " + error);
        return std::unexpected("native picker helper failed with status " + output->status_text());
    }
    return chosen_text(output->standard_output);
}

std::expected<std::optional<std::string>, std::string> run_macos_picker_script(open_paths::Runner& runner,
    std::string_view language, PickerScript script)
{
    auto output = runner.run(open_paths::picker_script_command(script), picker_environment(picker_language(language)));
    if (!output)
        return std::unexpected("failed to launch macOS picker: " + output.error());
    if (output->succeeded())
        return chosen_text(output->standard_output);
    std::string const error(string_utils::trim(string_utils::lossy_utf8(output->standard_error)));
    std::string lower = error;
    // The cast to unsigned char is needed because tolower is undefined for the negative values
    // that non-ASCII bytes may have as char. The copy serves the search alone; the reported error
    // keeps its case.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // AppleScript reports a cancel as error -128. The number stays the same when the message is
    // translated, and the English words catch a message without it.
    if (error.find("-128") != std::string::npos || lower.find("user canceled") != std::string::npos)
        return std::nullopt;
    if (error.empty())
        return std::unexpected(std::string("macOS picker failed with unknown error"));
    return std::unexpected("macOS picker failed: " + error);
}

std::vector<std::string> picked_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        // Without a further "\n", end is npos and substr takes all that is left, so a last line
        // without a line break counts too. "a\r\n\nb" gives "a" and "b".
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto const trimmed = string_utils::trim(line); !trimmed.empty())
            lines.emplace_back(trimmed);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::expected<std::optional<std::vector<std::string>>, std::string> pick_native_files(PickerHost const& host,
    std::string_view language, bool multiple)
{
    auto text = pick(host, PickerMode::Files, language, multiple,
        multiple ? PickerScript::SeveralFiles : PickerScript::OneFile);
    if (!text)
        return std::unexpected(std::move(text).error());
    // The outer layer held no error, so this is the inner one: the dialog closed without a choice.
    if (!*text)
        return std::nullopt;
    auto lines = picked_lines(**text);
    if (lines.empty())
        return std::nullopt;
    return lines;
}

std::expected<std::optional<std::string>, std::string> pick_native_directory(PickerHost const& host,
    std::string_view language)
{
    // The text is returned as one path and not split into lines, as a folder pick never asks for
    // several.
    return pick(host, PickerMode::Directory, language, false, PickerScript::Folder);
}

} // namespace native_picker
