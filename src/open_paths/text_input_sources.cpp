/*
 * Answers reads of macOS text-input defaults with property-list text built from the Linux keyboard
 * layout and input method. read_text_input_key picks the key out of a command line, and
 * text_input_answer then serves it from fixture files or from a TextInputHost. For the live state,
 * the layout is read first and is required, while a composing method is an optional extra entry.
 * The ibus_composing and fcitx5_composing functions only judge finished command output, so they
 * work without either tool.
 */
#include "open_paths/text_input_sources.h"

#include "open_paths/command_lines.h"
#include "open_paths/process.h"

#include "base/string_utils.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace open_paths {

namespace {

constexpr std::string_view SELECTED_SOURCES_KEY = "AppleSelectedInputSources";
constexpr std::string_view CURRENT_LAYOUT_KEY = "AppleCurrentKeyboardLayoutInputSourceID";
constexpr std::string_view LAYOUT_PREFIX = "org.freedesktop.xkb.keylayout.";
// An input-method tool that hangs must not hold the page's call for long.
constexpr std::chrono::seconds PROBE_LIMIT { 2 };

// Atomic, so that the reader can be installed while another thread is answering a read.
std::atomic<KeyboardLayoutReader> LAYOUT_READER { nullptr };

// Names go into quoted property-list values; anything that could end the
// quote or the line is replaced.
std::string plist_safe(std::string_view text)
{
    std::string out;
    for (char c : string_utils::trim(text)) {
        // Where char is signed, UTF-8 bytes would be negative and count as control characters. As
        // unsigned they are kept, while a"b;c becomes a_b_c.
        auto const byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || c == '"' || c == '\\' || c == ';' || byte == 0x7F) ? '_' : c;
    }
    return out;
}

CommandOutput missing_default(std::string_view key)
{
    return { .exit_code = 1,
        .standard_error = "\nThe domain/default pair of (" + std::string(TEXT_INPUT_DOMAIN) + ", " + std::string(key)
            + ") does not exist\n" };
}

std::optional<ComposingMethod> composing_method(TextInputHost const& host)
{
    if (!host.run)
        return std::nullopt;
    // A plain ibus keyboard engine does not settle the matter; fcitx5 is still asked. Its name is
    // requested only once it reports state 2, which saves a process when it is inactive.
    if (auto engine = host.run({ "ibus", "engine" }); engine) {
        if (auto method = ibus_composing(*engine))
            return method;
    }
    auto state = host.run({ "fcitx5-remote" });
    if (!state || !state->succeeded() || string_utils::trim(state->standard_output) != "2")
        return std::nullopt;
    auto name = host.run({ "fcitx5-remote", "-n" });
    return name ? fcitx5_composing(*state, *name) : std::nullopt;
}

} // namespace

void set_keyboard_layout_reader(KeyboardLayoutReader reader)
{
    LAYOUT_READER.store(reader);
}

std::optional<std::string> read_text_input_key(std::vector<std::string> const& argv)
{
    // The size test comes first because argv[3] is used to rebuild the command that argv must
    // equal.
    if (argv.size() == 4 && argv == text_input_read_command(argv[3]))
        return argv[3];
    return std::nullopt;
}

std::string keyboard_layout_source_id(KeyboardLayout const& layout)
{
    std::string id = std::string(LAYOUT_PREFIX) + plist_safe(layout.layout);
    // Tested after trimming, so a blank variant adds no dot. "us" with "intl" ends in
    // "keylayout.us.intl", and "us" alone in "keylayout.us".
    if (auto const variant = plist_safe(layout.variant); !variant.empty())
        id += "." + variant;
    return id;
}

std::string selected_input_sources_text(KeyboardLayout const& layout, std::optional<ComposingMethod> const& method)
{
    std::string text = "(\n        {\n        InputSourceKind = \"Keyboard Layout\";\n        \"Input Source ID\" = \""
        + keyboard_layout_source_id(layout) + "\";\n    }";
    if (method) {
        // The same id fills both quoted values below, so its parts are cleaned first; "ibus" and
        // "anthy" give "ibus.inputmethod.anthy".
        std::string const id = plist_safe(method->framework) + ".inputmethod." + plist_safe(method->engine);
        text += ",\n        {\n        \"Input Mode\" = \"" + id + "\";\n        InputSourceKind = \"Input Mode\";\n"
            "        \"Input Source ID\" = \"" + id + "\";\n    }";
    }
    return text + "\n)\n";
}

std::optional<ComposingMethod> ibus_composing(CommandOutput const& engine)
{
    if (!engine.succeeded())
        return std::nullopt;
    std::string_view const name = string_utils::trim(engine.standard_output);
    if (name.empty() || name.starts_with("xkb:"))
        return std::nullopt;
    return ComposingMethod { "ibus", std::string(name) };
}

std::optional<ComposingMethod> fcitx5_composing(CommandOutput const& state, CommandOutput const& name)
{
    // Checks the state again although composing_method has done so, which keeps the rule whole for
    // callers that pass outputs directly.
    if (!state.succeeded() || string_utils::trim(state.standard_output) != "2" || !name.succeeded())
        return std::nullopt;
    std::string_view const method = string_utils::trim(name.standard_output);
    if (method.empty() || method.starts_with("keyboard-"))
        return std::nullopt;
    return ComposingMethod { "fcitx5", std::string(method) };
}

TextInputHost live_text_input_host()
{
    return {
        .layout = []() -> std::expected<KeyboardLayout, std::string> {
            if (auto reader = LAYOUT_READER.load())
                return reader();
            return std::unexpected(std::string("no keyboard layout reader"));
        },
        .run = [](std::vector<std::string> const& argv) {
            // The limit applies to each command, so three hanging probes can add up to about six
            // seconds.
            return run_to_end({ .argv = argv }, PROBE_LIMIT);
        },
    };
}

CommandOutput text_input_answer(std::string_view key, TextInputHost const& host,
    std::optional<std::filesystem::path> const& fixtures)
{
    if (fixtures) {
        std::string const name(key);
        // The key becomes a file name. Refusing slashes and leading dots keeps ".." and nested
        // paths from leaving the fixture directory.
        if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.'))
            return missing_default(key);
        // This tests whether the file could be read, not whether it has content: an empty file is
        // a successful empty answer. If both files exist, this one wins over ".stderr".
        if (auto bytes = read_fixture_file(*fixtures / name))
            return { .exit_code = 0, .standard_output = std::move(*bytes) };
        if (auto bytes = read_fixture_file(*fixtures / (name + ".stderr")))
            return { .exit_code = 1, .standard_error = std::move(*bytes) };
        return missing_default(key);
    }
    // Unknown keys are turned away before the layout is read or a process is started.
    if (key != SELECTED_SOURCES_KEY && key != CURRENT_LAYOUT_KEY)
        return missing_default(key);
    auto layout = host.layout ? host.layout() : std::unexpected(std::string("no keyboard layout reader"));
    if (!layout)
        return missing_default(key);
    // Answered before composing_method is called, so this key never waits for an input-method
    // tool.
    if (key == CURRENT_LAYOUT_KEY)
        return { .exit_code = 0, .standard_output = keyboard_layout_source_id(*layout) + "\n" };
    return { .exit_code = 0, .standard_output = selected_input_sources_text(*layout, composing_method(host)) };
}

std::optional<std::string> read_fixture_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

} // namespace open_paths
