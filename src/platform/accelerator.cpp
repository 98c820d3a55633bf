/*
 * Reads shortcut texts into modifier flags and one key code, writes them back in a fixed form, and
 * translates codes into X11 key symbol names. Parsing splits at "+", takes the last part as the
 * key and the others as modifiers, ignoring case and surrounding spaces. The code that key_code
 * produces is what the other two functions work on, so a key added there also needs a symbol in
 * key_symbol_name. A parsed shortcut written out by accelerator_text parses back to the same
 * value.
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace platform {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces only; a tab stays and makes the part an unknown name.
std::string trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return std::string(text);
}

// Expects a trimmed key and compares it in lower case, but quotes it in errors as it was written.
std::expected<std::string, std::string> key_code(std::string_view key)
{
    std::string name = lower(key);
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z')
        return "Key" + std::string(1, static_cast<char>(name[0] - 'a' + 'A'));
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
        return "Digit" + name;
    if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
        return "Key" + std::string(1, static_cast<char>(name[3] - 'a' + 'A'));
    if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
        return "Digit" + name.substr(5);
    // A lone "f" was already taken as a letter above. Any other name of two or three characters
    // starting with "f" is settled here unless it is all digits, so an alias such as "fn" in the
    // table below would never be reached.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9')
                return std::unexpected("unknown key \"" + std::string(key) + "\"");
            number = number * 10 + (c - '0');
        }
        // "f5" and "f05" both give "F5"; "f0" and "f25" match nothing further down and end as
        // unknown keys.
        if (number >= 1 && number <= 24)
            return "F" + std::to_string(number);
    }
    // Aliases are in lower case to match `name`. The array size must follow the number of rows:
    // with too few rows, empty aliases would fill the rest.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> NAMED = {{
        {"escape", "Escape"}, {"esc", "Escape"}, {"enter", "Enter"}, {"return", "Enter"},
        {"space", "Space"}, {"tab", "Tab"}, {"backspace", "Backspace"}, {"delete", "Delete"},
        {"home", "Home"}, {"end", "End"}, {"pageup", "PageUp"}, {"pagedown", "PageDown"},
        {"up", "ArrowUp"}, {"arrowup", "ArrowUp"}, {"down", "ArrowDown"}, {"arrowdown", "ArrowDown"},
        {"left", "ArrowLeft"}, {"arrowleft", "ArrowLeft"}, {"right", "ArrowRight"}, {"arrowright", "ArrowRight"},
        {"comma", "Comma"}, {",", "Comma"}, {"period", "Period"}, {".", "Period"},
    }};
    for (auto const& [alias, code] : NAMED) {
        if (name == alias)
            return std::string(code);
    }
    return std::unexpected("unknown key \"" + std::string(key) + "\"");
}

} // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text)
{
    Accelerator accelerator;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The "<=" keeps an empty last part: "Ctrl+" has length 5, start reaches 5, and the extra
    // round adds "", which is then reported as a missing key. Empty text likewise gives one empty
    // part.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.push_back(trim(text.substr(start, end - start)));
        start = end + 1;
    }
    if (parts.empty() || parts.back().empty())
        return std::unexpected("shortcut \"" + std::string(text) + "\" has no key");
    // Everything but the last part. An empty one, as in "Ctrl++A", is an unknown modifier, while a
    // repeated one just sets its flag again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string modifier = lower(parts[i]);
        // "CommandOrControl" means Control here, whereas "Command" alone sets super below.
        if (modifier == "commandorcontrol" || modifier == "cmdorctrl" || modifier == "control" || modifier == "ctrl")
            accelerator.control = true;
        else if (modifier == "shift")
            accelerator.shift = true;
        else if (modifier == "alt" || modifier == "option")
            accelerator.alt = true;
        else if (modifier == "super" || modifier == "meta" || modifier == "command" || modifier == "cmd")
            accelerator.super = true;
        else
            return std::unexpected("shortcut \"" + std::string(text) + "\" has an unknown modifier \"" + parts[i] + "\"");
    }
    auto code = key_code(parts.back());
    if (!code)
        return std::unexpected(code.error());
    accelerator.code = std::move(*code);
    return accelerator;
}

// The fixed order gives equal shortcuts equal texts, however they were typed: "shift+ctrl+2"
// becomes "Control+Shift+Digit2".
std::string accelerator_text(Accelerator const& accelerator)
{
    std::string text;
    auto add = [&](bool on, std::string_view name) {
        if (on) {
            text += name;
            text += '+';
        }
    };
    add(accelerator.control, "Control");
    add(accelerator.alt, "Alt");
    add(accelerator.shift, "Shift");
    add(accelerator.super, "Super");
    return text + accelerator.code;
}

// Case matters here, unlike in parsing: codes are expected exactly as key_code spells them.
std::string key_symbol_name(std::string_view code)
{
    // Letters map to the lower-case symbol, so "KeyA" gives "a" whether or not Shift is part of
    // the shortcut.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return std::string(code.substr(5));
    if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9')
        return std::string(code);
    // Lists unchanged names too, such as "Tab", since a code not found here yields an empty
    // result.
    static constexpr std::pair<std::string_view, std::string_view> NAMED[] = {
        {"Escape", "Escape"}, {"Enter", "Return"}, {"Space", "space"}, {"Tab", "Tab"}, {"Backspace", "BackSpace"},
        {"Delete", "Delete"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
        {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"Comma", "comma"},
        {"Period", "period"},
    };
    for (auto const& [name, symbol] : NAMED) {
        if (code == name)
            return std::string(symbol);
    }
    return {};
}

} // namespace platform
