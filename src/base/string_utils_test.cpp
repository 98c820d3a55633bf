/*
 * Pins down the text helpers on the inputs where they are easiest to get wrong: Unicode white
 * space, ill-formed UTF-8, non-ASCII letters and the edge of the 64-bit range. Bytes are mostly
 * written as escapes so that each case shows its exact encoding.
 */
#include "base/string_utils.h"

#include <gtest/gtest.h>

namespace {

struct TrimCase {
    const char* input;
    std::optional<std::string> expected;
};

// Covers the trimming as well, since non_empty_string returns what trim leaves, or none when that
// is empty.
TEST(StringUtils, non_empty_string_trims_unicode_white_space)
{
    TrimCase const cases[] = {
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "\t\r\n\v\f", std::nullopt },
        { "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", std::nullopt }, // NBSP, ideographic space, line separator
        { "  a b  ", "a b" },
        { "\t x\n", "x" },
        { "\xe3\x80\x80\xe4\xbd\xa0\xe5\xa5\xbd\xc2\x85", "\xe4\xbd\xa0\xe5\xa5\xbd" }, // NEL is White_Space
        { "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a" }, // zero-width space is not White_Space
        { " \xff ", "\xff" }, // invalid bytes are kept
    };
    for (auto const& c : cases)
        EXPECT_EQ(string_utils::non_empty_string(c.input), c.expected) << '"' << c.input << '"';
}

TEST(StringUtils, utf8_validity)
{
    EXPECT_TRUE(string_utils::is_valid_utf8(""));
    EXPECT_TRUE(string_utils::is_valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(string_utils::is_valid_utf8("\xc3"));
    EXPECT_FALSE(string_utils::is_valid_utf8("\xed\xa0\x80")); // surrogate
    EXPECT_FALSE(string_utils::is_valid_utf8("\xc0\xaf")); // overlong
}

TEST(StringUtils, lossy_utf8_replaces_each_maximal_invalid_sequence_once)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    std::string const r = "\xEF\xBF\xBD";
    // Expected counts follow the longest prefix that could still begin a valid character. E2 82 is
    // such a prefix, so it gives one replacement. After ED only 80 to 9F may follow, so in ED A0
    // 80 each byte fails alone and gives three.
    Case const cases[] = {
        { "", "" },
        { "/opt/orvex/node", "/opt/orvex/node" },
        { "/home/j\xC3\xB6rg", "/home/j\xC3\xB6rg" },
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { std::string("a\0b", 3), std::string("a\0b", 3) },
        { "\xFF", r },
        { "a\xFF" "b", "a" + r + "b" },
        { "a\xC3", "a" + r },                        // cut short at the end
        { "\xE2\x82" "x", r + "x" },                  // a valid prefix counts once
        { "\xF0\x9F\x98", r },
        { "\xC0\xAF", r + r },                        // overlong: never a prefix
        { "\xED\xA0\x80", r + r + r },                // surrogate
        { "\xF4\x90\x80\x80", r + r + r + r },        // above U+10FFFF
        { "\x80\x80", r + r },
    };
    for (auto const& c : cases) {
        auto const text = string_utils::lossy_utf8(c.bytes);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(string_utils::is_valid_utf8(text));
        // Must agree with lossy_utf8 both when the input is returned as it is and when it is
        // rebuilt.
        EXPECT_EQ(string_utils::lossy_utf8_reusing(c.bytes), c.text);
        // The same sequence at every place in and around eight-byte runs.
        for (std::size_t lead : { 1u, 7u, 8u, 9u, 15u, 16u, 17u }) {
            // A lead of 7 puts the sequence's first byte last in an eight-byte word, 8 puts it
            // first in the next word, and 9 one byte further on.
            std::string const run(lead, 'x');
            EXPECT_EQ(string_utils::lossy_utf8(run + c.bytes + run), run + c.text + run) << lead;
            // ASCII around a sequence neither mends nor breaks it, so validity depends on the case
            // alone.
            EXPECT_EQ(string_utils::is_valid_utf8(run + c.bytes + run), c.bytes == c.text) << lead;
            // The second copy ends the text, so a sequence cut short is tried both before ASCII
            // and at the very end.
            EXPECT_EQ(string_utils::lossy_utf8(run + c.bytes + run + c.bytes), run + c.text + run + c.text) << lead;
        }
    }
}

TEST(StringUtils, ascii_lower_leaves_other_bytes)
{
    // Ä is outside ASCII and keeps its case.
    EXPECT_EQ(string_utils::ascii_lower("LocalHost-Ä.EXAMPLE"), "localhost-Ä.example");
    EXPECT_EQ(string_utils::ascii_lower(""), "");
}

TEST(StringUtils, decimal_u64_takes_one_plus_and_digits_within_64_bits)
{
    struct Case {
        char const* text;
        std::optional<std::uint64_t> value;
    };
    // The two long numbers are the largest 64-bit value and the one after it, which must give
    // none.
    for (Case const& c : std::initializer_list<Case> { { "0", 0 }, { "+42", 42 }, { "18446744073709551615", 18446744073709551615ull },
             { "18446744073709551616", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt }, { "+-5", std::nullopt },
             { "-5", std::nullopt }, { " 5", std::nullopt }, { "5x", std::nullopt }, { "++5", std::nullopt } }) {
        EXPECT_EQ(string_utils::decimal_u64(c.text), c.value) << c.text;
    }
}

} // namespace
