#pragma once

// The pickers' AppleScript dialogs carried out with zenity. Only the three
// scripts of command_lines.h are recognised, line for line; zenity's answer
// is given back in the shape osascript gives it, so the picker code reads one
// shape on every host.

#include "open_paths/command_lines.h"
#include "open_paths/runner.h"

#include <optional>
#include <string>
#include <vector>

namespace open_paths {

// Which of the three scripts `argv` runs; none for any other command line.
std::optional<PickerScript> read_picker_script(std::vector<std::string> const& argv);

// zenity --file-selection, with --multiple and a line-feed separator for
// several files, --directory for a folder.
std::vector<std::string> zenity_command(PickerScript script);

// A folder gets the trailing "/" of AppleScript's POSIX path; zenity's cancel
// (status 1) becomes osascript's "User canceled. (-128)"; other statuses keep
// zenity's standard error.
CommandOutput osascript_answer(PickerScript script, CommandOutput zenity);

} // namespace open_paths
