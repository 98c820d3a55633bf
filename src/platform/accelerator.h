#pragma once

// Global-shortcut texts such as "CommandOrControl+Shift+2": modifiers and one
// key, written either as a key name ("A", "F5", "Escape") or as a physical
// key code ("KeyA", "Digit2").

#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // The physical key code: "KeyA", "Digit2", "F5", "ArrowUp", "Escape"…
    std::string code;
};

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The canonical text: modifiers in the order Control, Alt, Shift, Super, then
// the code ("Control+Shift+Digit2").
std::string accelerator_text(Accelerator const& accelerator);

// The X11 key symbol name of a code ("a" for "KeyA", "Page_Up" for
// "PageUp"), which GDK's key values share; empty for a code it does not know.
std::string key_symbol_name(std::string_view code);

} // namespace platform
