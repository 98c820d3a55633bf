/*
 * Decides from two text-input preferences whether keystrokes arrive as typed or pass through a
 * composing input method. get_keyboard_input_status reads the list of selected sources and the
 * current layout id, scans the list for an id when the second gives none, and hands both to
 * classify. That matches lowercase markers in the id and in the whole list text, and the two must
 * agree before a source counts as English.
 */
#include "keyboard_input/keyboard_input.h"

#include "open_paths/command_lines.h"

#include "base/string_utils.h"

#include <algorithm>
#include <array>

namespace keyboard_input {

namespace {

constexpr std::string_view SELECTED_SOURCES_KEY = "AppleSelectedInputSources";
constexpr std::string_view CURRENT_LAYOUT_KEY = "AppleCurrentKeyboardLayoutInputSourceID";

// Searched for in lowered text, so these constants and the marker tables below must stay lowercase
// to match at all.
constexpr std::string_view INPUT_MODE_KIND = "inputsourcekind = \"input mode\"";
constexpr std::string_view INPUT_METHOD_KIND = "inputsourcekind = \"keyboard input method\"";
constexpr std::array<std::string_view, 3> PREFERENCE_METHOD_MARKERS { "com.apple.inputmethod.", "sogou", "rime" };
constexpr std::array<std::string_view, 9> ID_METHOD_MARKERS { "pinyin", "scim", "zhuyin", "cangjie", "wubi", "shuangpin",
    "chinese", "inputmethod", ".ime" };
constexpr std::array<std::string_view, 4> ID_LAYOUT_MARKERS { ".abc", ".us", "english", "roman" };

std::string lower(std::string_view text)
{
    std::string out(text);
    // std::tolower is undefined for negative values, which non-ASCII bytes give where char is
    // signed, hence the cast.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& parts)
{
    return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

// Kind and marker may stand anywhere in the text, not just in one entry. An input mode counts as
// composing by itself; the input method kind needs a method marker or "googlepinyin" beside it,
// and a marker without a kind counts for nothing.
bool composing_by_preferences(std::string_view preferences)
{
    std::string const text = lower(preferences);
    bool const input_mode = contains(text, INPUT_MODE_KIND);
    bool const input_method = contains(text, INPUT_METHOD_KIND);
    if (contains_any(text, PREFERENCE_METHOD_MARKERS))
        return input_mode || input_method;
    return input_mode || (input_method && contains(text, "googlepinyin"));
}

// Method markers are tested first and win over layout markers. Language plays no part for keyboard
// layouts: "com.apple.keylayout.German" passes by its prefix. An id with neither sort of marker is
// refused.
bool english_identifier(std::string_view source_id)
{
    std::string const id = lower(source_id);
    if (contains_any(id, ID_METHOD_MARKERS))
        return false;
    return contains_any(id, ID_LAYOUT_MARKERS) || id.starts_with("com.apple.keylayout.") || contains(id, ".keylayout.");
}

} // namespace

nlohmann::ordered_json to_json(KeyboardInputStatus const& status)
{
    return { { "sourceId", status.source_id }, { "isEnglish", status.is_english }, { "needsWarning", status.needs_warning } };
}

std::expected<std::string, std::string> read_hitoolbox_value(open_paths::Runner& runner, std::string_view key)
{
    std::string const name(key);
    auto output = runner.run(open_paths::text_input_read_command(key));
    if (!output)
        return std::unexpected("failed to read " + name + ": " + output.error());
    if (!output->succeeded()) {
        // Standard error is only shown, so bad bytes are replaced in it; standard output is used
        // as data, so bad bytes there fail the read.
        std::string const error(string_utils::trim(string_utils::lossy_utf8(output->standard_error)));
        if (error.empty())
            return std::unexpected("failed to read " + name);
        return std::unexpected("failed to read " + name + ": " + error);
    }
    if (!string_utils::is_valid_utf8(output->standard_output))
        return std::unexpected(name + " output is not utf8: invalid utf-8 sequence");
    return std::string(string_utils::trim(output->standard_output));
}

std::optional<std::string> source_id_from_preferences(std::string_view preferences)
{
    while (!preferences.empty()) {
        auto const end = preferences.find('\n');
        auto line = preferences.substr(0, end);
        // The last line has no line feed, and npos + 1 would wrap to 0 and scan the same text
        // forever, so the rest is set to empty instead.
        preferences = end == std::string_view::npos ? std::string_view() : preferences.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = string_utils::trim(line);
        if (!contains(line, "Input Source ID"))
            continue;
        auto const equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        auto value = string_utils::trim(line.substr(equals + 1));
        // The order matters: semicolons hide the closing quote, and spaces may stand between them.
        // "a" ;; loses the semicolons, then the space, then the quotes, and gives a.
        while (value.ends_with(';'))
            value.remove_suffix(1);
        value = string_utils::trim(value);
        while (value.starts_with('"'))
            value.remove_prefix(1);
        while (value.ends_with('"'))
            value.remove_suffix(1);
        if (!value.empty())
            return std::string(value);
    }
    return std::nullopt;
}

KeyboardInputStatus classify(std::string source_id, std::string_view preferences)
{
    // A view into source_id, so it must not be used after the move in the return below.
    std::string_view const trimmed = string_utils::trim(source_id);
    bool english = false;
    if (!trimmed.empty() && !string_utils::equals_ascii_case_insensitive(trimmed, "unknown"))
        english = !composing_by_preferences(preferences) && english_identifier(source_id);
    return { std::move(source_id), english, !english };
}

KeyboardInputStatus get_keyboard_input_status(open_paths::Runner& runner)
{
    std::string const preferences = read_hitoolbox_value(runner, SELECTED_SOURCES_KEY).value_or("");
    std::optional<std::string> source_id;
    // An empty current id is treated like a failed read; both fall back to the first id in the
    // list.
    if (auto current = read_hitoolbox_value(runner, CURRENT_LAYOUT_KEY); current && !current->empty())
        source_id = std::move(*current);
    else
        source_id = source_id_from_preferences(preferences);
    return classify(source_id.value_or("unknown"), preferences);
}

} // namespace keyboard_input
