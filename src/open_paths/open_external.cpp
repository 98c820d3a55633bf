/*
 * Opens targets in two ways: started and left alone, or run and waited for. open_external_path
 * checks the operand, starts URLs without looking at the disk, refuses missing paths, then sends
 * Office documents down a waited chain and starts the rest. The chain and open_folder both go
 * through run_macos_open, which turns a child's output into one error text. The Runner is passed
 * along throughout, and the overloads without one supply host_runner().
 */
#include "open_paths/command_lines.h"
#include "open_paths/open_paths.h"
#include "open_paths/text.h"

#include "base/string_utils.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace open_paths {

namespace {

// Lower case and without the dot, because is_office_document lower-cases the extension before it
// searches here.
constexpr std::array<std::string_view, 6> OFFICE_EXTENSIONS = { "doc", "ppt", "xls", "docx", "pptx", "xlsx" };

bool is_office_document(std::string_view target)
{
    auto extension = file_extension(target);
    if (!extension)
        return false;
    // An extension that is not UTF-8 is compared as it stands. It holds a non-ASCII byte, so it
    // matches no entry.
    if (string_utils::is_valid_utf8(*extension))
        extension = ascii_lower(*extension);
    return std::ranges::find(OFFICE_EXTENSIONS, *extension) != OFFICE_EXTENSIONS.end();
}

bool exists_on_disk(std::string_view target)
{
    // With an error code the check reports failure instead of throwing, so a path that cannot be
    // examined counts as missing. Symbolic links are followed.
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::path(target), ignored);
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "scheme:" as URLs begin: a letter, then letters, digits, "+", "-" or ".".
bool is_url(std::string_view target)
{
    // No "//" is needed, so "mailto:x" is a URL, while "/tmp/a:b" is a path because it begins with
    // a slash.
    auto const colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(target[0]))
        return false;
    return std::ranges::all_of(target.substr(1, colon - 1), [](char c) {
        return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

std::expected<void, std::string> open_office_document(Runner& runner, std::string_view target)
{
    // Waiting is what makes the fallbacks possible: only the exit status tells whether the next
    // step is needed.
    if (run_macos_open(runner, open_command(target)))
        return {};
    // The suites are fallbacks only: their failures say nothing the reveal
    // below would not.
    for (auto const app_path : { LIBREOFFICE_APP_PATH, WPS_OFFICE_APP_PATH }) {
        if (runner.application_exists(std::string(app_path))
            && run_macos_open(runner, open_with_application_command(app_path, target)))
            return {};
    }
    // Showing the file in its folder counts as success, so the caller sees an error only when this
    // last step fails too.
    auto revealed = run_macos_open(runner, reveal_command(target));
    if (!revealed)
        return std::unexpected(std::string(OFFICE_REVEAL_FAILED) + revealed.error());
    return {};
}

} // namespace

std::string missing_file_message(std::string_view path)
{
    return "The file " + std::string(path) + " does not exist.";
}

std::optional<std::string> file_extension(std::string_view path)
{
    auto const name = last_path_component(path);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::expected<void, std::string> run_macos_open(Runner& runner, std::vector<std::string> const& argv)
{
    auto output = runner.run(argv);
    if (!output)
        return std::unexpected(output.error());
    if (output->succeeded())
        return {};
    // Standard error comes first. A stream of nothing but white space counts as silent, so the
    // next one is tried, and then the status.
    for (auto const* stream : { &output->standard_error, &output->standard_output }) {
        auto text = std::string(string_utils::trim(string_utils::lossy_utf8(*stream)));
        if (!text.empty())
            return std::unexpected(std::move(text));
    }
    return std::unexpected("open exited with status " + output->status_text());
}

std::expected<void, std::string> open_external_path(Runner& runner, std::string_view target)
{
    if (auto checked = check_operand(target); !checked)
        return checked;
    // This must come before the disk check, which would reject a URL as a missing file.
    if (is_url(target))
        return runner.start(open_command(target));
    // Nobody waits for the opener, so its complaint about a missing file
    // would never reach the caller: say it here, before anything starts.
    if (!exists_on_disk(target))
        return std::unexpected(missing_file_message(target));
    if (is_office_document(target))
        return open_office_document(runner, target);
    return runner.start(open_command(target));
}

std::expected<void, std::string> open_external_path(std::string_view target)
{
    return open_external_path(host_runner(), target);
}

std::expected<void, std::string> open_folder(Runner& runner, std::string_view folder)
{
    if (auto checked = check_operand(folder); !checked)
        return checked;
    if (auto opened = run_macos_open(runner, open_command(folder)); !opened)
        return std::unexpected("cannot open the folder " + std::string(folder) + ": " + opened.error());
    return {};
}

std::expected<void, std::string> open_folder(std::string_view folder)
{
    return open_folder(host_runner(), folder);
}

std::string CommandOutput::status_text() const
{
    // The exit code wins over the signal: 3 gives "3", and signal 9 without an exit code gives
    // "signal 9".
    if (exit_code)
        return std::to_string(*exit_code);
    if (signal)
        return "signal " + std::to_string(*signal);
    return "unknown";
}

} // namespace open_paths
