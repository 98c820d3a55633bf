#include "template_package_broker/store/gateway_records.h"

#include <gtest/gtest.h>

namespace gateway_records_test {

using namespace template_package_broker;
using nlohmann::json;

TEST(GatewayRecords, pending_lists_read_in_either_form)
{
    struct Case {
        char const* what;
        std::string value;
        bool reads;
    } const cases[] = {
        { "no pending operation", R"({"operations":[]})", true },
        { "without operations", R"({})", false },
        { "operations null", R"({"operations":null})", false },
        { "an entry with phase instead of state",
            R"({"operations":[{"operationId":"o","templateId":"t","templateInstanceId":"i","operation":"delete","phase":"active"}]})",
            false },
        { "an array-form list of an array-form entry", R"([[["o","t","i","delete","active"]]])", true },
        { "an entry that is a string", R"({"operations":["o"]})", false },
        { "a null entry", R"({"operations":[null]})", false },
        { "one bad entry among good ones", R"({"operations":[["o","t","i","delete","active"],["o","t"]]})", false },
        { "a string instead of a list", R"("operations")", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_core_pending_maintenances(json::parse(c.value)).has_value(), c.reads) << c.what;
    auto const read = read_core_pending_maintenances(json::parse(R"([[["o","t","i","delete","active"]]])"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->operations.size(), 1u);
    EXPECT_EQ(read->operations[0].template_instance_id, "i");
    EXPECT_EQ(read->operations[0].state, "active");
}

TEST(GatewayRecords, grants_may_leave_the_rejection_code_off)
{
    std::string const head = R"("operationId":"o","templateId":"t","templateInstanceId":"i","operation":"delete","identityKey":"k","maintenanceToken":"m")";
    struct Case {
        char const* what;
        std::string value;
        bool reads;
    } const cases[] = {
        { "without rejectionCode", "{" + head + R"(,"state":"granted"})", true },
        { "a null rejectionCode", "{" + head + R"(,"state":"granted","rejectionCode":null})", true },
        { "a numeric rejectionCode", "{" + head + R"(,"state":"granted","rejectionCode":7})", false },
        { "an unexpected state", "{" + head + R"(,"state":"whatever"})", true },
        { "a null state", "{" + head + R"(,"state":null})", false },
        { "seven values", R"(["o","t","i","delete","k","m","rejected"])", true },
        { "eight values", R"(["o","t","i","delete","k","m","rejected","maintenance.busy"])", true },
        { "six values", R"(["o","t","i","delete","k","m"])", false },
        { "nine values", R"(["o","t","i","delete","k","m","rejected",null,null])", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_maintenance_grant(json::parse(c.value)).has_value(), c.reads) << c.what;
    EXPECT_EQ(read_maintenance_grant(json::parse(R"(["o","t","i","delete","k","m","rejected","maintenance.busy"])"))->rejection_code,
        "maintenance.busy");
}

TEST(GatewayRecords, diagnostics_take_their_words_plain_or_as_an_object_of_null)
{
    struct Case {
        char const* what;
        std::string value;
        bool reads;
    } const cases[] = {
        { "the plain word", R"({"kind":"skill_reference","reason":"absolute_path","sourcePath":"s"})", true },
        { "the word as an object of null", R"({"kind":{"skill_reference":null},"reason":{"missing_resource":null},"sourcePath":"s"})", true },
        { "the word in capitals", R"({"kind":"SKILL_REFERENCE","reason":"absolute_path","sourcePath":"s"})", false },
        { "an object with a second key", R"({"kind":{"skill_reference":null,"x":null},"reason":"absolute_path","sourcePath":"s"})", false },
        { "an object with no key", R"({"kind":{},"reason":"absolute_path","sourcePath":"s"})", false },
        { "a value under the word", R"({"kind":{"skill_reference":1},"reason":"absolute_path","sourcePath":"s"})", false },
        { "the word as a number", R"({"kind":1,"reason":"absolute_path","sourcePath":"s"})", false },
        { "reason outside_package", R"({"kind":"skill_reference","reason":"outside_package","sourcePath":"s"})", true },
        { "reason invalid_reference", R"({"kind":"skill_reference","reason":"invalid_reference","sourcePath":"s"})", true },
        { "a fifth reason", R"({"kind":"skill_reference","reason":"too_large","sourcePath":"s"})", false },
        { "without sourcePath", R"({"kind":"skill_reference","reason":"absolute_path"})", false },
        { "with both names", R"({"kind":"skill_reference","reason":"absolute_path","sourcePath":"s","displayName":"d","resourceName":"r"})", true },
        { "three values", R"(["skill_reference","missing_resource","s"])", true },
        { "four values", R"(["skill_reference","missing_resource","s","d"])", true },
        { "five values", R"(["skill_reference","missing_resource","s","d","r"])", true },
        { "six values", R"(["skill_reference","missing_resource","s","d","r","x"])", false },
        { "two values", R"(["skill_reference","missing_resource"])", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(skill_reference::read_reference_diagnostic(json::parse(c.value)).has_value(), c.reads) << c.what;
    auto const three = skill_reference::read_reference_diagnostic(json::parse(R"(["skill_reference",{"missing_resource":null},"s"])"));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->reason, skill_reference::ReferenceReason::MissingResource);
    EXPECT_EQ(three->source_path, "s");
    EXPECT_FALSE(three->display_name);
    EXPECT_FALSE(three->resource_name);
    auto const four = skill_reference::read_reference_diagnostic(json::parse(R"(["skill_reference","outside_package","s","d"])"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->display_name, "d");
    EXPECT_FALSE(four->resource_name);
}

} // namespace gateway_records_test
