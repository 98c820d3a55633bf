/*
 * Translates a picker request into a zenity command line and zenity's result back into
 * osascript's. The script found by read_picker_script must be passed to both later steps, because
 * it decides the options as well as the shape of the answer.
 */
#include "open_paths/picker_dialogs.h"

#include "base/string_utils.h"

namespace open_paths {

namespace {

constexpr std::string_view CANCELLED = "execution error: User canceled. (-128)";

} // namespace

std::optional<PickerScript> read_picker_script(std::vector<std::string> const& argv)
{
    for (auto script : { PickerScript::OneFile, PickerScript::SeveralFiles, PickerScript::Folder }) {
        if (argv == picker_script_command(script))
            return script;
    }
    return std::nullopt;
}

std::vector<std::string> zenity_command(PickerScript script)
{
    std::vector<std::string> argv { "zenity", "--file-selection" };
    if (script == PickerScript::SeveralFiles) {
        argv.emplace_back("--multiple");
        // zenity joins names with "|" by default, which a file name may contain.
        argv.emplace_back("--separator=\n");
    } else if (script == PickerScript::Folder) {
        argv.emplace_back("--directory");
    }
    return argv;
}

CommandOutput osascript_answer(PickerScript script, CommandOutput zenity)
{
    // Must precede the general failure check, which would pass a cancel on as zenity's own error.
    if (zenity.exit_code == 1)
        return { .exit_code = 1, .standard_error = std::string(CANCELLED) + "\n" };
    if (!zenity.succeeded())
        return zenity;
    if (script == PickerScript::Folder) {
        std::string path(string_utils::trim(zenity.standard_output));
        // "/home/me\n" becomes "/home/me/\n", while the root "/" is not doubled.
        if (!path.empty() && !path.ends_with('/'))
            path += '/';
        zenity.standard_output = path.empty() ? std::string() : path + "\n";
    }
    return zenity;
}

} // namespace open_paths
