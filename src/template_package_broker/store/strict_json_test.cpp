#include "template_package_broker/store/record_schemas.h"
#include "template_package_broker/store/strict_json.h"

#include <gtest/gtest.h>

namespace strict_json_test {

using namespace template_package_broker;
using strict_json::read_text;

std::string baseline_with_manifest(std::string const& manifest)
{
    return R"({"schemaVersion":1,"templateInstanceId":"t","templateMarkdown":null,"workflowMarkdown":null,"dependencyManifest":)"
        + manifest + R"(,"files":[]})";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, one_value_with_only_json_white_space_around_it)
{
    std::string const journal = R"({"schema_version":1,"target":"t","partial":"p","backup":"b","replacing":false})";
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] = {
        { "the record", journal, true },
        { "spaces, tabs and newlines around it", " \t\r\n" + journal + " \n", true },
        { "a byte-order mark before it", "\xEF\xBB\xBF" + journal, false },
        { "a form feed before it", "\f" + journal, false },
        { "a no-break space after it", journal + "\xC2\xA0", false },
        { "a second value after it", journal + " {}", false },
        { "a stray character after it", journal + "x", false },
        { "empty input", "", false },
        { "white space only", "  \n", false },
        { "a string instead of a record", R"("journal")", false },
        { "null instead of a record", "null", false },
        { "a comment", "/* c */" + journal, false },
        { "the array form", R"([1,"t","p","b",true])", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_text(c.text, record_schemas::INSTALL_JOURNAL).has_value(), c.reads) << c.what;
}

TEST(StrictJson, strings_must_be_valid_utf8_with_valid_escapes)
{
    struct Case {
        char const* what;
        std::string value;
        bool reads;
    } const cases[] = {
        { "plain text", R"("abc")", true },
        { "a surrogate pair escape", R"("\ud83d\ude00")", true },
        { "multi-byte UTF-8", "\"\xE6\xA8\xA1\"", true },
        { "a lone high surrogate escape", R"("\ud83d")", false },
        { "a lone low surrogate escape", R"("\ude00")", false },
        { "an unknown escape", R"("\q")", false },
        { "an ill-formed byte", "\"a\xFF" "b\"", false },
        { "an overlong encoding", "\"\xC0\xAF\"", false },
        { "a truncated sequence", "\"\xE6\xA8\"", false },
        { "an encoded surrogate", "\"\xED\xA0\x80\"", false },
        { "a raw control character", "\"a\x01\"", false },
    };
    for (auto const& c : cases) {
        std::string const text = R"({"schema_version":1,"target":)" + c.value + R"(,"partial":"p","backup":"b","replacing":true})";
        EXPECT_EQ(read_text(text, record_schemas::INSTALL_JOURNAL).has_value(), c.reads) << c.what;
    }
}

TEST(StrictJson, integers_are_judged_from_their_lexeme)
{
    struct Case {
        std::string size;
        bool reads;
    } const cases[] = {
        { "0", true }, { "18446744073709551615", true }, { "18446744073709551616", false }, { "1.5", false },
        { "1.0", false }, { "1e2", false }, { "-1", false }, { "-0", false }, { "\"1\"", false }, { "null", false },
        { "true", false },
    };
    for (auto const& c : cases) {
        std::string const text = R"({"path":"p","size":)" + c.size + R"(,"sha256":"s"})";
        EXPECT_EQ(read_text(text, record_schemas::BASELINE_FILE).has_value(), c.reads) << c.size;
    }
}

TEST(StrictJson, nesting_stops_at_127_levels_counting_the_record)
{
    EXPECT_TRUE(read_text(baseline_with_manifest(nested_arrays(126)), record_schemas::IMPORT_BASELINE));
    auto const deep = read_text(baseline_with_manifest(nested_arrays(127)), record_schemas::IMPORT_BASELINE);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "nesting deeper than 127 levels");
    EXPECT_FALSE(read_text(baseline_with_manifest(nested_arrays(100'000)), record_schemas::IMPORT_BASELINE));
    EXPECT_FALSE(read_text(nested_arrays(100'000), record_schemas::IMPORT_BASELINE));
    EXPECT_FALSE(read_text(std::string(100'000, '['), record_schemas::IMPORT_BASELINE));
}

TEST(StrictJson, repeated_keys_refuse_a_record_but_the_later_wins_inside_any_value)
{
    auto const inside_any = read_text(baseline_with_manifest(R"({"a":1,"a":{"b":2,"b":3}})"), record_schemas::IMPORT_BASELINE);
    ASSERT_TRUE(inside_any) << inside_any.error().message;
    EXPECT_EQ(inside_any->at(strict_json::place_of(record_schemas::IMPORT_BASELINE, "dependencyManifest")),
        nlohmann::json::parse(R"({"a":{"b":3}})"));
    auto const in_record = read_text(R"({"path":"p","size":1,"path":"q","sha256":"s"})", record_schemas::BASELINE_FILE);
    ASSERT_FALSE(in_record);
    EXPECT_EQ(in_record.error().message, "duplicate field `path`");
}

TEST(StrictJson, parsed_values_are_read_by_the_same_rules)
{
    auto const value = nlohmann::json::parse(R"([[["o","t","i","delete","active"]]])");
    auto const read = strict_json::read_value(value, record_schemas::CORE_PENDING_MAINTENANCES);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->dump(), R"([[["o","t","i","delete","active"]]])");
    auto const object_form = strict_json::read_value(
        nlohmann::json::parse(R"({"operations":[{"state":"active","operation":"delete","templateInstanceId":"i","templateId":"t","operationId":"o"}]})"),
        record_schemas::CORE_PENDING_MAINTENANCES);
    ASSERT_TRUE(object_form);
    EXPECT_EQ(object_form->dump(), read->dump()) << "both forms read alike";
    EXPECT_FALSE(strict_json::read_value(nlohmann::json::parse(R"({"operations":[1]})"), record_schemas::CORE_PENDING_MAINTENANCES));
}

} // namespace strict_json_test
