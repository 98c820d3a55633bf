/*
 * Checks the metadata reader from the outside: JSON literals go through read_release_metadata, and
 * the tests look at the filled struct, the error text or the version picked from it. The private
 * helpers are reached just through that call, so integer rules are tested by way of `buildVersion`
 * and `size`. Tables of inputs cover the accepted and refused forms, and the last test guards
 * against deep nesting.
 */
#include "updates/release_metadata.h"

#include <gtest/gtest.h>

namespace updates {
namespace {

TEST(ReleaseMetadata, AnEmptyObjectReadsAsEmptyWithNoVersion)
{
    // The spaces and newline around the braces are part of the test: white space outside the
    // document is accepted, while other trailing text is refused further down.
    auto metadata = read_release_metadata(" {} \n");
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->build_version, 0u);
    EXPECT_TRUE(metadata->artifacts.empty());
    EXPECT_TRUE(metadata->notes.empty());
    EXPECT_FALSE(pick_release_version(*metadata));
}

TEST(ReleaseMetadata, BuildVersionFollowsTheLenientIntegerRule)
{
    // `read` holds the expected number, or nothing when the document must fail; `error_start`
    // matters just in the second case.
    struct Row {
        char const* value;
        std::optional<std::uint64_t> read;
        char const* error_start;
    };
    // The values are raw JSON, so R"("42")" is a string and "42" a number. The pair around 2^64
    // shows the limit: 18446744073709551615 is read, and one more is refused with a different
    // message as a string than as a number, since the number arrives as a float.
    for (Row const& row : {
             Row { "42", 42, "" },
             Row { R"("42")", 42, "" },
             Row { R"(" +42 ")", 42, "" },
             Row { "null", 0, "" },
             Row { "18446744073709551615", 18446744073709551615ull, "" },
             Row { R"("-1")", std::nullopt, "buildVersion string must be an integer" },
             Row { R"("4.2")", std::nullopt, "buildVersion string must be an integer" },
             Row { R"("")", std::nullopt, "buildVersion string must be an integer" },
             Row { R"("+")", std::nullopt, "buildVersion string must be an integer" },
             Row { R"("18446744073709551616")", std::nullopt, "buildVersion string must be an integer" },
             Row { "4.2", std::nullopt, "buildVersion must be a positive integer" },
             Row { "-1", std::nullopt, "buildVersion must be a positive integer" },
             Row { "18446744073709551616", std::nullopt, "buildVersion must be a positive integer" },
             Row { "true", std::nullopt, "buildVersion unsupported type: true" },
             Row { R"([1, {"a": 2}])", std::nullopt, R"(buildVersion unsupported type: [1,{"a":2}])" },
         }) {
        auto metadata = read_release_metadata(std::string(R"({"buildVersion": )") + row.value + "}");
        if (row.read) {
            ASSERT_TRUE(metadata) << row.value << ": " << metadata.error();
            EXPECT_EQ(metadata->build_version, *row.read) << row.value;
        } else {
            ASSERT_FALSE(metadata) << row.value;
            // Just the beginning is compared, so text after the fixed part may change without
            // breaking the table.
            EXPECT_TRUE(metadata.error().starts_with(row.error_start)) << row.value << ": " << metadata.error();
        }
    }
}

TEST(ReleaseMetadata, ArtifactSizeNullIsUnknownAndAStringCounts)
{
    // The first entry has null for `size` and `md5`, the second a quoted size and an unknown key;
    // neither may make the document unreadable.
    auto metadata = read_release_metadata(
        R"({"artifacts": [{"relativePath": "a.dmg", "size": null, "md5": null}, {"fileName": "b.dmg", "size": "1024", "extra": 1}]})");
    ASSERT_TRUE(metadata) << metadata.error();
    ASSERT_EQ(metadata->artifacts.size(), 2u);
    EXPECT_FALSE(metadata->artifacts[0].size);
    EXPECT_FALSE(metadata->artifacts[0].md5);
    EXPECT_EQ(metadata->artifacts[0].relative_path, "a.dmg");
    EXPECT_EQ(metadata->artifacts[1].size, 1024u);
    EXPECT_EQ(metadata->artifacts[1].file_name, "b.dmg");
}

TEST(ReleaseMetadata, VersionIsAnotherNameForReleaseVersion)
{
    auto only_version = read_release_metadata(R"({"version": " 3.15.0 ", "baseVersion": "3.15"})");
    ASSERT_TRUE(only_version) << only_version.error();
    EXPECT_EQ(pick_release_version(*only_version), "3.15.0");
    // A blank `releaseVersion` must not hide the base version.
    auto only_base = read_release_metadata(R"({"releaseVersion": "  ", "baseVersion": " 3.15 "})");
    ASSERT_TRUE(only_base);
    EXPECT_EQ(pick_release_version(*only_base), "3.15");
    // The two names are refused together even when their values agree.
    EXPECT_FALSE(read_release_metadata(R"({"version": "1", "releaseVersion": "1"})"));
}

TEST(ReleaseMetadata, UnreadableDocuments)
{
    // The repeated keys appear both at the top level and inside an artifact, so the duplicate
    // check has to work at every depth. The escaped inputs are a UTF-8 byte order mark before an
    // otherwise valid object, and the byte 0xFF, which cannot occur in UTF-8.
    for (char const* text : {
             R"({"notes": null})",
             R"({"notes": 5})",
             R"({"baseVersion": "1", "baseVersion": "2"})",
             R"({"artifacts": [{"md5": "a", "md5": "b"}]})",
             R"({"artifacts": null})",
             R"({"artifacts": [5]})",
             R"({"artifacts": [{"sha256": 7}]})",
             R"({} trailing)",
             "\xEF\xBB\xBF{}",
             "{\"notes\": \"\xFF\"}",
             "[]",
             "",
         }) {
        EXPECT_FALSE(read_release_metadata(text)) << text;
    }
    auto repeated = read_release_metadata(R"({"notes": "a", "notes": "b"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `notes`");
}

TEST(ReleaseMetadata, DeepNestingInAnUnknownKeyIsReadWithoutRecursion)
{
    // 10,000 nested arrays sit under a key the reader ignores, but they must still be parsed; a
    // reader that recursed per level could run out of stack before reaching the end.
    std::string deep = R"({"releaseVersion": "1", "x": )" + std::string(10000, '[') + std::string(10000, ']') + "}";
    auto metadata = read_release_metadata(deep);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->release_version, "1");
}

} // namespace
} // namespace updates
