/*
 * Checks how many replacement characters lossy decoding puts in place of invalid UTF-8.
 */
#include "gateway/runtime/path_text.h"

#include <gtest/gtest.h>

namespace {

using gateway_runtime::lossy_utf8;

TEST(LossyUtf8, replaces_each_maximal_invalid_sequence_once)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    // U+FFFD in UTF-8, so the expected text shows one r for each invalid sequence. F0 9F 98 is a
    // valid start of a four-byte character and gives one; in ED A0 80 the A0 may not follow ED, so
    // the three bytes give three.
    std::string const r = "\xEF\xBF\xBD";
    Case const cases[] = {
        { "/opt/orvex/node", "/opt/orvex/node" },
        { "/home/j\xC3\xB6rg", "/home/j\xC3\xB6rg" },
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "a\xFF" "b", "a" + r + "b" },
        { "a\xC3", "a" + r },                        // cut short at the end
        { "\xE2\x82" "x", r + "x" },                  // a valid prefix counts once
        { "\xF0\x9F\x98", r },
        { "\xC0\xAF", r + r },                        // overlong: never a prefix
        { "\xED\xA0\x80", r + r + r },                // surrogate
        { "\xF4\x90\x80\x80", r + r + r + r },        // above U+10FFFF
        { "\x80\x80", r + r },
    };
    for (auto const& c : cases)
        EXPECT_EQ(lossy_utf8(c.bytes), c.text);
}

} // namespace
