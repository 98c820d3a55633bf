#include "base/percent_decode.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    std::string_view input;
    std::string_view expected;
};

TEST(PercentDecode, decodes_hex_escapes_and_keeps_everything_else)
{
    using namespace std::string_view_literals;
    DecodeCase const cases[] = {
        { "", "" },
        { "plain/path", "plain/path" },
        { "a%20b", "a b" },
        { "%2f%2F", "//" },
        { "%E4%BD%A0", "\xe4\xbd\xa0" },
        { "%ff", "\xff" },                 // any byte, UTF-8 or not
        { "%00x", "\0x"sv },
        { "%41", "A" },                    // an escape that ends the text
        { "%", "%" },
        { "%4", "%4" },                    // cut short
        { "a%", "a%" },
        { "%zz%4g%g4", "%zz%4g%g4" },      // not hex
        { "%%41", "%A" },
        { "%2541", "%41" },                // decoded once only
    };
    for (auto const& c : cases)
        EXPECT_EQ(base::percent_decode(c.input), c.expected) << '"' << c.input << '"';
}

} // namespace
