/*
 * Pins the rules that need no file on disk: which names each package kind accepts, which failure
 * code wins, how times saturate, what a reference looks like and what a path's last component is.
 * Tables and literal values sit right at the limits, so moving a bound by one breaks a row.
 */
#include "gateway/file_selection_broker/file_selection_broker.h"

#include <gtest/gtest.h>

#include <limits>

namespace package_rules_test {

namespace broker = file_selection_broker;

struct NameCase {
    char const* name;
    bool connector;
    bool skill;
};

TEST(PackageRules, names_follow_each_kind_after_ascii_lower_casing)
{
    // The two bare endings are refused by both kinds. "x.orvex-connector.zip" shows that only the
    // final ending counts, and "my-skill.md" that "skill.md" must be the whole name.
    NameCase const cases[] = {
        { "tool.orvex-connector", true, false },
        { "Tool.ORVEX-CONNECTOR", true, false },
        { ".orvex-connector", false, false },
        { "x.orvex-connector.zip", false, true },
        { "skill.md", false, true },
        { "SKILL.MD", false, true },
        { "Skill.md", false, true },
        { "my-skill.md", false, false },
        { "skill.markdown", false, false },
        { ".zip", false, false },
        { "a.zip", false, true },
        { "bundle.tar", false, false },
        { "", false, false },
    };
    for (auto const& row : cases) {
        EXPECT_EQ(broker::has_package_extension(row.name), row.connector) << row.name;
        EXPECT_EQ(broker::has_skill_package_name(row.name), row.skill) << row.name;
    }
}

TEST(PackageRules, checks_stop_at_the_first_failure_in_order)
{
    struct Row {
        bool regular;
        bool valid;
        std::uint64_t size;
        std::optional<std::string> code;
    };
    // The first row fails all three checks and the second the last two, so the expected code shows
    // which check comes first. Against the limit of 10, size 11 fails while 10 itself and an empty
    // file pass.
    Row const rows[] = {
        { false, false, 99, "package.not_a_regular_file" },
        { true, false, 99, "package.invalid_file_type" },
        { true, true, 11, "package.file_too_large" },
        { true, true, 10, std::nullopt },
        { true, true, 0, std::nullopt },
    };
    for (auto const& row : rows)
        EXPECT_EQ(broker::validate_selected_package_file(row.regular, row.valid, row.size, 10), row.code);
}

TEST(PackageRules, epoch_milliseconds_saturate_and_start_at_zero)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // Negative seconds give 0 whatever the nanoseconds hold.
    EXPECT_EQ(broker::epoch_ms_at(-5, 999'000'000), 0u);
    EXPECT_EQ(broker::epoch_ms_at(0, 0), 0u);
    // 1 * 1000 + 999'999'999 / 1'000'000 = 1000 + 999; the rest of the division is dropped, not
    // rounded up.
    EXPECT_EQ(broker::epoch_ms_at(1, 999'999'999), 1999u);
    // About 9.2e18 seconds is far above the largest value / 1000, about 1.8e16, so the product is
    // never formed.
    EXPECT_EQ(broker::epoch_ms_at(std::numeric_limits<std::int64_t>::max(), 0), most);
    EXPECT_EQ(broker::reference_expiry(0), 600'000u);
    EXPECT_EQ(broker::reference_expiry(most - 5), most);
    EXPECT_TRUE(broker::is_expired(600'000, 600'000));
    EXPECT_FALSE(broker::is_expired(599'999, 600'000));
}

TEST(PackageRules, references_have_the_sfr_form_and_two_in_a_row_differ)
{
    std::string const first = broker::generate_source_file_ref();
    std::string const second = broker::generate_source_file_ref();
    EXPECT_NE(first, second);
    for (auto const& reference : { first, second }) {
        // "sfr_" is 4 characters and the two 16-digit halves make 32.
        ASSERT_EQ(reference.size(), 36u);
        EXPECT_EQ(reference.substr(0, 4), "sfr_");
        EXPECT_EQ(reference.find_first_not_of("0123456789abcdef", 4), std::string::npos) << reference;
        EXPECT_TRUE(broker::is_valid_reference_form(reference));
    }
}

TEST(PackageRules, the_reference_form_check)
{
    EXPECT_TRUE(broker::is_valid_reference_form("a"));
    EXPECT_TRUE(broker::is_valid_reference_form("9x-y.z_"));
    EXPECT_TRUE(broker::is_valid_reference_form(std::string(256, 'a')));
    EXPECT_FALSE(broker::is_valid_reference_form(std::string(257, 'a')));
    EXPECT_FALSE(broker::is_valid_reference_form(""));
    // An underscore is allowed later in a reference but not as its first character.
    EXPECT_FALSE(broker::is_valid_reference_form("_a"));
    EXPECT_FALSE(broker::is_valid_reference_form("a:b"));
    EXPECT_FALSE(broker::is_valid_reference_form("a/b"));
}

TEST(PackageRules, the_last_component_keeps_its_case_and_replaces_invalid_utf8)
{
    EXPECT_EQ(broker::path_file_name("/tmp/Tool.ORVEX-CONNECTOR"), "Tool.ORVEX-CONNECTOR");
    EXPECT_EQ(broker::path_file_name("dir/x.zip/"), "x.zip");
    EXPECT_EQ(broker::path_file_name("dir/x.zip/."), "x.zip");
    // The byte ff cannot occur in UTF-8 and becomes ef bf bd, the encoding of U+FFFD.
    EXPECT_EQ(broker::path_file_name("/tmp/a\xff.orvex-connector"), "a\xef\xbf\xbd.orvex-connector");
    EXPECT_EQ(broker::path_file_name("/"), std::nullopt);
    EXPECT_EQ(broker::path_file_name("a/.."), std::nullopt);
    EXPECT_EQ(broker::path_file_name(""), std::nullopt);
}

} // namespace package_rules_test
