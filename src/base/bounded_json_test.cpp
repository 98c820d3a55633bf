#include "base/bounded_json.h"

#include <gtest/gtest.h>

namespace {

std::string nested(std::size_t depth, bool closed = true)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? "[" : "{\"a\":";
    if (!closed)
        return text;
    text += "0";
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
            expected = error.what();
        }
        EXPECT_EQ(value.error(), expected) << text;
    }
    EXPECT_EQ(base::parse_bounded_ordered_json("  {\"b\":1,\"a\":[true,null]}\n")->dump(), R"({"b":1,"a":[true,null]})");
}

} // namespace
