#include "template_package_broker/store/capacity.h"

#include <gtest/gtest.h>

namespace capacity_test {

using template_package_broker::capacity::SKILL_RESOURCES_INVALID;
using template_package_broker::capacity::with_skill_name;
using template_package_broker::limits::capacity_error;

TEST(Capacity, archive_failures_carry_five_members_in_order_without_spaces)
{
    EXPECT_EQ(capacity_error("template.package.file_too_large", "attachments/big \"one\".bin", 11, 10, true, false),
        R"(template.package.file_too_large:{"actual":11,"actualIsLowerBound":true,"declared":false,"limit":10,"path":"attachments/big \"one\".bin"})");
    EXPECT_EQ(capacity_error("template.package.total_size_exceeded", "a", 18446744073709551615u, 0, true, true),
        R"(template.package.total_size_exceeded:{"actual":18446744073709551615,"actualIsLowerBound":true,"declared":true,"limit":0,"path":"a"})");
}

TEST(Capacity, a_skill_resource_failure_names_the_skill_only_when_everything_qualifies)
{
    std::string const code(SKILL_RESOURCES_INVALID);
    std::string const record = R"({"code":")" + code
        + R"(","details":{"actual":5,"displayName":"My Skill","limit":4,"object":"fileCount"},"message":")" + code
        + R"(:fileCount:5:4"})";
    std::string const json_form = R"({"code":")" + code + R"(","details":{"object":"fileCount","actual":5,"limit":4}})";
    std::string const padded_json = json_form.substr(0, json_form.size() - 1) + std::string(8'193 - json_form.size(), ' ') + "}";
    struct Case {
        char const* what;
        std::string failure;
        std::string name;
        bool named;
    } const cases[] = {
        { "the short form, a name with spaces around it", code + ":fileCount:5:4", "  My Skill \t", true },
        { "a leading '+' on the numbers", code + ":fileCount:+5:+4", "My Skill", true },
        { "the JSON form", json_form, "My Skill", true },
        { "the JSON form of 8,192 bytes", padded_json.substr(0, 8'191) + "}", "My Skill", true },
        { "actual equal to the limit", code + ":fileCount:4:4", "My Skill", false },
        { "actual below the limit", code + ":fileCount:3:4", "My Skill", false },
        { "actual of 2^53", code + ":fileCount:9007199254740992:4", "My Skill", false },
        { "an object not in the list", code + ":fileSize:5:4", "My Skill", false },
        { "a fourth part", code + ":fileCount:5:4:1", "My Skill", false },
        { "two parts", code + ":fileCount:5", "My Skill", false },
        { "a sign other than '+'", code + ":fileCount:-5:4", "My Skill", false },
        { "a number beyond u64", code + ":fileCount:18446744073709551616:4", "My Skill", false },
        { "a name with '/'", code + ":fileCount:5:4", "my/skill", false },
        { "a name with ':'", code + ":fileCount:5:4", "my:skill", false },
        { "a name with '\\'", code + ":fileCount:5:4", "my\\skill", false },
        { "a name with a zero-width space", code + ":fileCount:5:4", "my\u200bskill", false },
        { "a name with a bidi override", code + ":fileCount:5:4", "my\u202eskill", false },
        { "a name with a control character", code + ":fileCount:5:4", "my\u0085skill", false },
        { "a blank name", code + ":fileCount:5:4", " \u3000 ", false },
        { "a name of 121 characters", code + ":fileCount:5:4", std::string(121, 'n'), false },
        { "a JSON failure of 8,193 bytes", padded_json, "My Skill", false },
        { "another code", "template.package.stage_failed", "My Skill", false },
        { "another code in the JSON form", R"({"code":"x","details":{"object":"fileCount","actual":5,"limit":4}})", "My Skill", false },
        { "a fractional actual", R"({"code":")" + code + R"(","details":{"object":"fileCount","actual":5.0,"limit":4}})",
            "My Skill", false },
    };
    for (auto const& c : cases) {
        auto const answer = with_skill_name(c.failure, c.name);
        if (c.named)
            EXPECT_EQ(answer, record) << c.what;
        else
            EXPECT_EQ(answer, c.failure) << c.what;
    }
    auto const longest = with_skill_name(code + ":maxDepth:17:16", std::string(120, 'n'));
    EXPECT_NE(longest.find(R"("displayName":")" + std::string(120, 'n') + "\""), std::string::npos) << longest;
}

} // namespace capacity_test
