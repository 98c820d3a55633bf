#pragma once

// Which keyboard input source is active, and whether the page should warn
// that keystrokes are being composed rather than typed. Read from the
// text-input preferences through `defaults`; never fails: what cannot be read
// counts as "unknown", which warns.

#include "open_paths/runner.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keyboard_input {

struct KeyboardInputStatus {
    std::string source_id;
    bool is_english = false;
    bool needs_warning = true;

    bool operator==(KeyboardInputStatus const&) const = default;
};

// {"sourceId", "isEnglish", "needsWarning"} in that order.
nlohmann::ordered_json to_json(KeyboardInputStatus const& status);

// `defaults read com.apple.HIToolbox <key>`, trimmed. Errors: "failed to read
// <key>: <why>", "failed to read <key>", "<key> output is not utf8: <why>".
std::expected<std::string, std::string> read_hitoolbox_value(open_paths::Runner& runner, std::string_view key);

// The first "Input Source ID" line's value; none when that line has no "="
// or no line gives a value.
std::optional<std::string> source_id_from_preferences(std::string_view preferences);

KeyboardInputStatus classify(std::string source_id, std::string_view preferences);

KeyboardInputStatus get_keyboard_input_status(open_paths::Runner& runner);

} // namespace keyboard_input
