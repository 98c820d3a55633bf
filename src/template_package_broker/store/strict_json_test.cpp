/*
 * Checks which JSON texts and parsed values the record schemas accept, and what the reader returns
 * for them. Most tests put one variation into an otherwise valid record, so a refusal can be
 * traced to it. `read_text` starts from bytes and `read_value` from an already parsed value; both
 * give a record or an error with a message. Records come back in array form with a fixed field
 * order, which lets the tests compare dumps. The last test sends each text down two roads through
 * the reader and compares the results.
 */
#include "template_package_broker/store/record_schemas.h"
#include "template_package_broker/store/strict_json.h"

#include <gtest/gtest.h>

namespace strict_json_test {

using namespace template_package_broker;
using strict_json::read_text;

// The manifest goes in as raw text, unchecked, so a caller can pass what a serializer would not
// write, such as a repeated key. The record's own braces add one level of nesting around it.
std::string baseline_with_manifest(std::string const& manifest)
{
    return R"({"schemaVersion":1,"templateInstanceId":"t","templateMarkdown":null,"workflowMarkdown":null,"dependencyManifest":)"
        + manifest + R"(,"files":[]})";
}

// Depth 2 gives `[[]]`: the innermost array is empty, so the number of opening brackets is the
// nesting depth.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, one_value_with_only_json_white_space_around_it)
{
    // Holds each field with a value of its type, so what stands around it decides the cases that
    // use it. The array form in the table gives the same five fields by position, without names.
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
    // The sizes are JSON source text, because a parsed number no longer shows its spelling: `1.0`
    // and `1e2` are whole in value and `-0` equals zero, yet they are refused. The upper end is
    // 2^64 - 1; the next integer must fail instead of wrapping to 0.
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
    // The record is level 1, so 126 arrays inside it end at level 127, the last one allowed; 127
    // arrays reach level 128.
    EXPECT_TRUE(read_text(baseline_with_manifest(nested_arrays(126)), record_schemas::IMPORT_BASELINE));
    auto const deep = read_text(baseline_with_manifest(nested_arrays(127)), record_schemas::IMPORT_BASELINE);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "nesting deeper than 127 levels");
    // Depths far past the limit must come back as an ordinary error, inside a record, alone or
    // never closed. A reader that recursed for each bracket without counting could run out of
    // stack here.
    EXPECT_FALSE(read_text(baseline_with_manifest(nested_arrays(100'000)), record_schemas::IMPORT_BASELINE));
    EXPECT_FALSE(read_text(nested_arrays(100'000), record_schemas::IMPORT_BASELINE));
    EXPECT_FALSE(read_text(std::string(100'000, '['), record_schemas::IMPORT_BASELINE));
}

TEST(StrictJson, repeated_keys_refuse_a_record_but_the_later_wins_inside_any_value)
{
    // The outer `a` is first 1 and then an object, in which `b` is first 2 and then 3. The later
    // value wins at both depths, which leaves `{"a":{"b":3}}`.
    auto const inside_any = read_text(baseline_with_manifest(R"({"a":1,"a":{"b":2,"b":3}})"), record_schemas::IMPORT_BASELINE);
    ASSERT_TRUE(inside_any) << inside_any.error().message;
    EXPECT_EQ(inside_any->at(strict_json::place_of(record_schemas::IMPORT_BASELINE, "dependencyManifest")),
        nlohmann::json::parse(R"({"a":{"b":3}})"));
    // `size` and `sha256` are present and well typed, so the second `path` is what refuses the
    // record; neither `p` nor `q` is picked.
    auto const in_record = read_text(R"({"path":"p","size":1,"path":"q","sha256":"s"})", record_schemas::BASELINE_FILE);
    ASSERT_FALSE(in_record);
    EXPECT_EQ(in_record.error().message, "duplicate field `path`");
}

TEST(StrictJson, parsed_values_are_read_by_the_same_rules)
{
    // From the outside in, the brackets are the record, its field `operations` as a list, and one
    // operation with its five fields by position.
    auto const value = nlohmann::json::parse(R"([[["o","t","i","delete","active"]]])");
    auto const read = strict_json::read_value(value, record_schemas::CORE_PENDING_MAINTENANCES);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->dump(), R"([[["o","t","i","delete","active"]]])");
    // Names the same operation with its keys in reverse order. The dumps must still be equal, so
    // the order of keys in the input does not reach the result.
    auto const object_form = strict_json::read_value(
        nlohmann::json::parse(R"({"operations":[{"state":"active","operation":"delete","templateInstanceId":"i","templateId":"t","operationId":"o"}]})"),
        record_schemas::CORE_PENDING_MAINTENANCES);
    ASSERT_TRUE(object_form);
    EXPECT_EQ(object_form->dump(), read->dump()) << "both forms read alike";
    // A list item is held to its own schema: a bare number is neither form of an operation.
    EXPECT_FALSE(strict_json::read_value(nlohmann::json::parse(R"({"operations":[1]})"), record_schemas::CORE_PENDING_MAINTENANCES));
}

// Texts as the store writes them take a shorter road than texts with white
// space in them; the one before each text here sends it down the longer,
// which must read it alike, or refuse it alike.
TEST(StrictJson, a_record_as_the_store_writes_it_reads_as_it_would_with_white_space_before_it)
{
    // The keys are in byte order, so `importOrdinal` stands before `importedAt`, and no white
    // space separates the tokens. `identityKey` holds escaped quotes, so even the unchanged record
    // takes the reader through escapes.
    std::string const operation = R"({"acknowledged":false,"archiveSha256":null,"baselineDigest":null,"createdAt":5,)"
                                  R"("errorCode":null,"identityKey":"[\"u\",\"c\"]","importOrdinal":null,"importedAt":null,)"
                                  R"("operationId":"o","schemaVersion":1,"state":"prepared","templateId":"t",)"
                                  R"("templateInstanceId":"i","title":null})";
    // Replaces the first occurrence only, so `from` has to single out its place: `"o"` with its
    // quotes matches the value of `operationId`. A `from` that does not occur makes `replace`
    // throw `std::out_of_range`, so an unchanged record cannot pass as a case.
    auto const with = [&](std::string const& from, std::string const& to) {
        auto text = operation;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The digit cases sit where counting digits stops being enough: 9999999999999999999 has 19 and
    // fits in 64 bits, but of the two 20-digit numbers 18446744073709551615 fits and
    // 18446744073709551616 does not.
    struct Case {
        char const* what;
        std::string text;
        strict_json::Schema const& schema;
        bool reads;
    } const cases[] = {
        { "an operation record", operation, record_schemas::IMPORT_OPERATION, true },
        { "one-character escapes", with(R"("o")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")"), record_schemas::IMPORT_OPERATION, true },
        { "a \\u escape", with(R"("o")", R"("\u00e9\ud83d\ude00")"), record_schemas::IMPORT_OPERATION, true },
        { "a lone surrogate escape", with(R"("o")", R"("\ud83d")"), record_schemas::IMPORT_OPERATION, false },
        { "an unknown escape", with(R"("o")", R"("\q")"), record_schemas::IMPORT_OPERATION, false },
        { "a text cut after a backslash", R"({"operationId":"o\)", record_schemas::IMPORT_OPERATION, false },
        { "UTF-8", with(R"("o")", "\"\xC3\xA9\""), record_schemas::IMPORT_OPERATION, true },
        { "an ill-formed byte", with(R"("o")", "\"\xFF\""), record_schemas::IMPORT_OPERATION, false },
        { "a raw control character", with(R"("o")", "\"a\tb\""), record_schemas::IMPORT_OPERATION, false },
        { "an escaped key", with(R"("operationId")", R"("operation\u0049d")"), record_schemas::IMPORT_OPERATION, true },
        { "a key given twice", with(R"("title":null)", R"("title":null,"title":"x")"), record_schemas::IMPORT_OPERATION, false },
        { "an unknown key", with(R"("title":null)", R"("title":null,"extra":1)"), record_schemas::IMPORT_OPERATION, false },
        { "a required key left out", with(R"("createdAt":5,)", ""), record_schemas::IMPORT_OPERATION, false },
        { "null for a required value", with(R"("createdAt":5)", R"("createdAt":null)"), record_schemas::IMPORT_OPERATION, false },
        { "a defaulted key left out", with(R"("acknowledged":false,)", ""), record_schemas::IMPORT_OPERATION, true },
        { "null for a defaulted value", with(R"(false)", "null"), record_schemas::IMPORT_OPERATION, false },
        { "an optional key left out", with(R"(,"title":null)", ""), record_schemas::IMPORT_OPERATION, true },
        { "an optional value given", with(R"("title":null)", R"("title":"Weekly")"), record_schemas::IMPORT_OPERATION, true },
        { "a string for a boolean", with(R"(false)", R"("false")"), record_schemas::IMPORT_OPERATION, false },
        { "a number for a string", with(R"("o")", "1"), record_schemas::IMPORT_OPERATION, false },
        { "255 for a u8", with(R"("schemaVersion":1)", R"("schemaVersion":255)"), record_schemas::IMPORT_OPERATION, true },
        { "256 for a u8", with(R"("schemaVersion":1)", R"("schemaVersion":256)"), record_schemas::IMPORT_OPERATION, false },
        { "19 digits", with(R"(:5,)", ":9999999999999999999,"), record_schemas::IMPORT_OPERATION, true },
        { "the largest u64", with(R"(:5,)", ":18446744073709551615,"), record_schemas::IMPORT_OPERATION, true },
        { "one past the largest u64", with(R"(:5,)", ":18446744073709551616,"), record_schemas::IMPORT_OPERATION, false },
        { "a leading zero", with(R"(:5,)", ":05,"), record_schemas::IMPORT_OPERATION, false },
        { "zero", with(R"(:5,)", ":0,"), record_schemas::IMPORT_OPERATION, true },
        { "a negative number", with(R"(:5,)", ":-5,"), record_schemas::IMPORT_OPERATION, false },
        { "a fraction", with(R"(:5,)", ":5.0,"), record_schemas::IMPORT_OPERATION, false },
        { "an exponent", with(R"(:5,)", ":5e0,"), record_schemas::IMPORT_OPERATION, false },
        { "a comma before the end", with(R"(null})", "null,}"), record_schemas::IMPORT_OPERATION, false },
        { "a stray character after it", operation + "x", record_schemas::IMPORT_OPERATION, false },
        { "a truncated record", operation.substr(0, operation.size() - 1), record_schemas::IMPORT_OPERATION, false },
        { "a literal cut short", with(R"(false)", "fals"), record_schemas::IMPORT_OPERATION, false },
        { "a listed word", R"({"kind":"skill_reference","reason":"outside_package","sourcePath":"p"})",
            record_schemas::REFERENCE_DIAGNOSTIC, true },
        { "a word not listed", R"({"kind":"skill_reference","reason":"elsewhere","sourcePath":"p"})",
            record_schemas::REFERENCE_DIAGNOSTIC, false },
        { "a word as its object", R"({"kind":{"skill_reference":null},"reason":"outside_package","sourcePath":"p"})",
            record_schemas::REFERENCE_DIAGNOSTIC, true },
        { "null where a value may end early", R"({"kind":"skill_reference","reason":"outside_package","sourcePath":"p","displayName":null})",
            record_schemas::REFERENCE_DIAGNOSTIC, true },
        { "null where null is refused", R"({"status":"s","name":null})", record_schemas::TEMPLATE_DEPENDENCY_DEPARTMENT, false },
        { "a value where null is refused", R"({"status":"s","name":"n"})", record_schemas::TEMPLATE_DEPENDENCY_DEPARTMENT, true },
        { "an empty object", "{}", record_schemas::TEMPLATE_DEPENDENCY_DEPARTMENT, false },
        { "a nested record", R"({"operations":[]})", record_schemas::CORE_PENDING_MAINTENANCES, true },
    };
    // The table also separates optional from defaulted fields: both may be left out, but null is
    // accepted for `title` and refused for `acknowledged`.
    for (auto const& c : cases) {
        auto const read = read_text(c.text, c.schema);
        auto const spaced = read_text(" " + c.text, c.schema);
        // The longer road is checked against the table first and then serves as the measure for
        // the shorter, so a mismatch here ends the test.
        ASSERT_EQ(spaced.has_value(), c.reads) << c.what << ": " << (spaced ? "" : spaced.error().message);
        EXPECT_EQ(read.has_value(), spaced.has_value()) << c.what;
        // Accepting the same text is not enough: the decoded values have to match too, such as a
        // surrogate pair in a string. There are two dumps to compare only when both reads
        // succeeded.
        if (read && spaced) {
            EXPECT_EQ(read->dump(), spaced->dump()) << c.what;
        }
    }
}

} // namespace strict_json_test
