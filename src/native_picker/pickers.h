#pragma once

// The open dialogs the page asks for, in the page's language. The dialogs
// come from the "native-picker" program beside the running executable; when
// it is missing or fails, from the AppleScript dialogs run through the host
// runner (zenity on Linux). The program's failures never reach the page: they
// are logged and the fallback runs. Each call blocks until its dialog closes.

#include "open_paths/command_lines.h"
#include "open_paths/runner.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_picker {

inline constexpr std::string_view PICKER_PROGRAM = "native-picker";

enum class PickerMode { Files, Directory };

struct PickerHost {
    open_paths::Runner& runner;
    // The running executable; the picker program is looked for beside it.
    std::function<std::expected<std::filesystem::path, std::string>()> executable;
    // Stores the language before a pick; whatever it answers, the pick goes on.
    std::function<void(std::string_view language)> set_language;
};

// The host runner, /proc/self/exe and the store of `bundle_identifier`.
PickerHost live_picker_host(std::string_view bundle_identifier);

// The picker program's answer: the chosen text trimmed, none when nothing was
// chosen.
std::expected<std::optional<std::string>, std::string> run_bundled_native_picker(
    std::function<std::expected<std::filesystem::path, std::string>()> const& executable, PickerMode mode,
    std::string_view language, bool multiple);

// The same through one of the AppleScript dialogs; a cancelled dialog is
// nothing chosen.
std::expected<std::optional<std::string>, std::string> run_macos_picker_script(open_paths::Runner& runner,
    std::string_view language, open_paths::PickerScript script);

// Each line trimmed, "\r\n" read as "\n", empty lines dropped.
std::vector<std::string> picked_lines(std::string_view text);

// None when the user cancelled or chose nothing.
std::expected<std::optional<std::vector<std::string>>, std::string> pick_native_files(PickerHost const& host,
    std::string_view language, bool multiple);
std::expected<std::optional<std::string>, std::string> pick_native_directory(PickerHost const& host,
    std::string_view language);

} // namespace native_picker
