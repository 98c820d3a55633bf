/*
 * Runs tables of accelerator texts through the parser and compares the canonical spellings,
 * refusals and key symbol names that come out. Some parsed key codes are fed on into the symbol
 * lookup, so a listed key that parses but has no symbol shows up here.
 */
#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Accelerator, ParsesModifiersAndKeysToOneCanonicalText)
{
    std::pair<char const*, char const*> const cases[] = {
        {"CommandOrControl+Shift+2", "Control+Shift+Digit2"},
        {"Alt+Shift+A", "Alt+Shift+KeyA"},
        {"ctrl+alt+KeyZ", "Control+Alt+KeyZ"},
        {"Escape", "Escape"},
        {"Super+F12", "Super+F12"},
        {"Shift + Digit9", "Shift+Digit9"},
        {"Control+ArrowUp", "Control+ArrowUp"},
        {"Control+,", "Control+Comma"},
    };
    for (auto const& [text, canonical] : cases) {
        auto parsed = parse_accelerator(text);
        // Stops the test on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(accelerator_text(*parsed), canonical) << text;
    }
}

TEST(Accelerator, RefusesUnknownPartsAndMissingKeys)
{
    // An empty text, a modifier with no key, an unknown modifier, and keys just beyond known
    // names, such as F25 after F24.
    for (char const* text : {"", "Shift+", "Hyper+A", "Control+F25", "Control+Ü", "Control+KeyAA"})
        EXPECT_FALSE(parse_accelerator(text)) << text;
}

TEST(Accelerator, EveryParsedKeyHasAKeySymbol)
{
    std::pair<char const*, char const*> const cases[] = {
        {"KeyA", "a"}, {"KeyZ", "z"}, {"Digit0", "0"}, {"F1", "F1"}, {"F24", "F24"}, {"Enter", "Return"},
        {"PageDown", "Page_Down"}, {"ArrowLeft", "Left"}, {"Backspace", "BackSpace"}, {"Comma", "comma"}, {"Space", "space"},
    };
    for (auto const& [code, symbol] : cases)
        EXPECT_EQ(key_symbol_name(code), symbol) << code;
    for (char const* text : {"esc", "tab", "delete", "home", "end", "pageup", "up", "down", "right", "period", "9", "q"})
        EXPECT_NE(key_symbol_name(parse_accelerator(text).value().code), "") << text;
    // Codes match with their case, and an unknown one gives an empty name.
    EXPECT_EQ(key_symbol_name("Keya"), "");
    EXPECT_EQ(key_symbol_name("Hyper"), "");
}

} // namespace
} // namespace platform
