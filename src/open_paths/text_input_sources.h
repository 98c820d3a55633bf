#pragma once

// `defaults read com.apple.HIToolbox <key>` answered from the Linux input
// state, in the property-list text that macOS prints:
//
//   AppleCurrentKeyboardLayoutInputSourceID
//       the active XKB group's layout, "org.freedesktop.xkb.keylayout.<layout>[.<variant>]"
//   AppleSelectedInputSources
//       that layout as a "Keyboard Layout" entry and, while an input method
//       composes (ibus or fcitx5), an "Input Mode" entry
//       "<ibus|fcitx5>.inputmethod.<engine>"
//
// Any other key, or no readable layout, fails the way the tool fails for a
// missing default, so callers take their fallbacks.

#include "open_paths/runner.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

struct KeyboardLayout {
    std::string layout;
    std::string variant; // empty for none
};

// Reads the active layout from the display; the error says why not.
using KeyboardLayoutReader = std::expected<KeyboardLayout, std::string> (*)();

// The reader the host runner uses; set once at start by the shell, which owns
// the display. Without one every read fails as a missing default.
void set_keyboard_layout_reader(KeyboardLayoutReader reader);

// An input method that composes keystrokes.
struct ComposingMethod {
    std::string framework; // "ibus" or "fcitx5"
    std::string engine;
};

// The key `argv` reads, when it is a text-input read.
std::optional<std::string> read_text_input_key(std::vector<std::string> const& argv);

std::string keyboard_layout_source_id(KeyboardLayout const& layout);
std::string selected_input_sources_text(KeyboardLayout const& layout, std::optional<ComposingMethod> const& method);

// `ibus engine`: an engine other than a keyboard ("xkb:...") composes.
std::optional<ComposingMethod> ibus_composing(CommandOutput const& engine);
// `fcitx5-remote` answering 2 (active) and `fcitx5-remote -n` naming a method
// that is not a keyboard ("keyboard-...").
std::optional<ComposingMethod> fcitx5_composing(CommandOutput const& state, CommandOutput const& name);

// What the host reads the state with; tests script both.
struct TextInputHost {
    std::function<std::expected<KeyboardLayout, std::string>()> layout;
    std::function<std::expected<CommandOutput, std::string>(std::vector<std::string> const&)> run;
};

// The live host: the installed layout reader, and ibus and fcitx5 from PATH,
// each given a bounded time so a hung one only loses its entry.
TextInputHost live_text_input_host();

// The answer for `key`. With a fixture directory, "<dir>/<key>" answers with
// its bytes and "<dir>/<key>.stderr" fails with them; the live state is not
// read.
CommandOutput text_input_answer(std::string_view key, TextInputHost const& host,
    std::optional<std::filesystem::path> const& fixtures = std::nullopt);

// A fixture file's bytes; none when it cannot be read.
std::optional<std::string> read_fixture_file(std::filesystem::path const& path);

} // namespace open_paths
