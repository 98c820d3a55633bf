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
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(accelerator_text(*parsed), canonical) << text;
    }
}

TEST(Accelerator, RefusesUnknownPartsAndMissingKeys)
{
    for (char const* text : {"", "Shift+", "Hyper+A", "Control+F25", "Control+Ü", "Control+KeyAA"})
        EXPECT_FALSE(parse_accelerator(text)) << text;
}

} // namespace
} // namespace platform
