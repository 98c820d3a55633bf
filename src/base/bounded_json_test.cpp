/*
 * Checks the bounded JSON parsers at the depth limit, on syntax errors and on very long strings.
 * nlohmann's own parser supplies the expected values and error texts for the plain calls, and the
 * plain ordered parser in turn is the reference for the one that takes its text over. Those
 * comparisons follow the library's wording; only the depth message is spelled out here.
 */
#include "base/bounded_json.h"

#include <gtest/gtest.h>

namespace {

// Objects and arrays alternate from an outer object: nested(2) is {"a":[0]}. Unclosed text stops
// after the last opening, with neither value nor closers.
std::string nested(std::size_t depth, bool closed = true)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? "[" : "{\"a\":";
    if (!closed)
        return text;
    text += "0";
    // Runs from the innermost level outwards so that each closer matches its opener; testing
    // before the decrement keeps the unsigned index from wrapping.
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 ? "]" : "}";
    return text;
}

TEST(BoundedJson, values_up_to_the_limit_parse_and_deeper_ones_are_refused_where_they_cross_it)
{
    struct Row {
        std::string text;
        bool parsed;
    } const rows[] = {
        { nested(1), true },
        { nested(100), true },
        { nested(base::MAX_JSON_DEPTH), true },
        { nested(base::MAX_JSON_DEPTH + 1), false },
        { nested(100'000), false },
        { std::string(8 << 20, '['), false },
        { nested(base::MAX_JSON_DEPTH + 1, false), false },
    };
    // The last two rows are never closed, yet they must report depth and not a syntax error,
    // because the parse stops at level 129 before it meets the end of the text.
    for (Row const& row : rows) {
        auto value = base::parse_bounded_json(row.text);
        auto ordered = base::parse_bounded_ordered_json(row.text);
        EXPECT_EQ(value.has_value(), row.parsed) << row.text.substr(0, 40);
        EXPECT_EQ(ordered.has_value(), row.parsed) << row.text.substr(0, 40);
        if (row.parsed)
            EXPECT_EQ(*value, nlohmann::json::parse(row.text));
        else
            EXPECT_EQ(value.error(), "nesting deeper than 128 levels") << row.text.substr(0, 40);
    }
}

TEST(BoundedJson, syntax_errors_keep_the_parsers_own_text_and_the_whole_text_is_one_value)
{
    for (char const* text : { "", "{\"a\":", "[1,]", "1 2", "{} x", "\"\\ud800\"x" }) {
        auto value = base::parse_bounded_json(text);
        ASSERT_FALSE(value) << text;
        std::string expected;
        try {
            auto const ignored = nlohmann::json::parse(text);
            ADD_FAILURE() << "parsed: " << ignored.dump();
        } catch (nlohmann::json::parse_error const& error) {
            // Stays empty if the library accepts the text, so the comparison below fails as well.
            expected = error.what();
        }
        EXPECT_EQ(value.error(), expected) << text;
    }
    // "b" stays ahead of "a" here, where the unordered type would sort the keys.
    EXPECT_EQ(base::parse_bounded_ordered_json("  {\"b\":1,\"a\":[true,null]}\n")->dump(), R"({"b":1,"a":[true,null]})");
}

TEST(BoundedJson, taking_the_text_gives_the_same_value_or_failure_with_long_strings)
{
    // Strings of 65,536 plain bytes or more are cut out before parsing. This is the longest such
    // string in its rows, so it keeps the text's buffer while `other` is copied.
    std::string const base64(200'000, 'Q');
    std::string const other(70'000, 'z');
    // An escape, a byte above 0x7F or a control character leaves a string to the parser, but it
    // must still be counted, or the long string after it would land in the wrong place.
    std::string const escaped = std::string(80'000, 'a') + "\\/\\n" + std::string(80'000, 'b');
    std::string const accented = std::string(80'000, 'a') + "\xc3\xa9";
    std::string const control = std::string(80'000, 'a') + "\x01";
    std::string const q = "\"";
    std::string const rows[] = {
        "{\"data\":{\"content_base64\":" + q + base64 + q + ",\"size_bytes\":1}}",
        q + base64 + q,
        "[" + q + other + q + "," + q + base64 + q + ",\"short\"," + q + other + q + "]",
        "{" + q + base64 + q + ":1,\"k\":" + q + other + q + "}",
        "{\"a\":" + q + other + q + ",\"a\":" + q + base64 + q + ",\"b\":2}",
        "{\"e\":\"" + escaped + q + ",\"l\":" + q + base64 + q + "}",
        "[\"" + accented + q + "," + q + base64 + q + "]",
        "[\"" + control + q + "," + q + base64 + q + "]",
        "{\"a\":" + q + base64 + q + "," + "\"b\": -0, \"c\": 1.0, \"d\": 18446744073709551615}",
        "{\"a\":" + q + base64 + q + "} x",
        "{\"a\":" + q + base64,
        "{\"a\":" + q + base64 + q + ",}",
        "[" + q + base64 + q + "," + nested(base::MAX_JSON_DEPTH) + "]",
        "[" + q + base64 + q + "," + nested(base::MAX_JSON_DEPTH + 1) + "]",
        "{\"a\":1}",
    };
    // The rows put long strings in keys, in repeated keys and in broken texts. The array around
    // nested(MAX_JSON_DEPTH) adds a level, so that row is already too deep.
    for (std::string const& text : rows) {
        auto const expected = base::parse_bounded_ordered_json(text);
        auto const taken = base::parse_bounded_ordered_json_taking(text);
        // Only success is compared, since cutting out the long strings shifts the positions named
        // in syntax errors.
        ASSERT_EQ(taken.has_value(), expected.has_value()) << text.substr(0, 60);
        if (expected) {
            EXPECT_EQ(taken->dump(), expected->dump()) << text.substr(0, 60);
        }
    }
    // The depth message names no position, so here the text itself can be checked.
    EXPECT_EQ(base::parse_bounded_ordered_json_taking("[" + q + base64 + q + "," + nested(200) + "]").error(),
        "nesting deeper than 128 levels");
}

} // namespace
