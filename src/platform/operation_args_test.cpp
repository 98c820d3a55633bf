/*
 * Runs the argument readers against small JSON objects and checks both sides of their contract.
 * One test compares complete refusal texts, so a change of wording in a reader shows up here; the
 * other checks the values and defaults that come back. In both, the JSON object is wrapped in an
 * Arguments together with the operation name, and that name opens the expected refusals.
 */
#include "platform/operation_args.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr char const* OP = "plugin:test|op";

// Gives "(read)" for a success, so a reader that wrongly accepts a value shows up as a text
// mismatch instead of an invalid call to error().
template <typename T>
std::string error_of(Argument<T> const& argument)
{
    return argument ? std::string("(read)") : argument.error();
}

TEST(OperationArgs, WrongShapesNameTheOperationTheArgumentAndWhatWasExpected)
{
    // Most entries are chosen to fail some reader: "list" mixes a text with a number, 300 is above
    // a byte, "rid" 0 is refused as an id, and "big" does not fit a signed 64-bit integer.
    nlohmann::json const args = {{"text", "t"}, {"number", 5}, {"flag", true}, {"null", nullptr}, {"list", {"a", 1}},
        {"bytes", {1, 2, 300}}, {"rid", 0}, {"big", 18446744073709551615ull}, {"word", "sideways"}, {"event", "a b"}};
    // Arguments keeps a reference to the JSON object, so args has to outlive in.
    Arguments const in{OP, args};
    char const* const choices[] = {"up", "down"};
    // A required argument is refused with "needs", an optional one with "takes". The three-element
    // "bytes" is tried with two limits: with 10 the bad element 300 is reported, with 2 the count
    // is, so the size refusal comes first.
    std::pair<std::string, std::string> const cases[] = {
        {error_of(text_argument(in, "missing")), "plugin:test|op needs a text \"missing\""},
        {error_of(text_argument(in, "number")), "plugin:test|op needs a text \"number\""},
        {error_of(text_argument(in, "null")), "plugin:test|op needs a text \"null\""},
        {error_of(optional_text_argument(in, "flag")), "plugin:test|op takes a text \"flag\""},
        {error_of(flag_argument(in, "text")), "plugin:test|op needs a boolean \"text\""},
        {error_of(optional_flag_argument(in, "number", false)), "plugin:test|op takes a boolean \"number\""},
        {error_of(number_argument(in, "number", 10, 20)), "plugin:test|op needs a number \"number\" from 10 to 20"},
        {error_of(number_argument(in, "text", 0.5, 2)), "plugin:test|op needs a number \"text\" from 0.500000 to 2"},
        {error_of(integer_argument(in, "big", 0, 10)), "plugin:test|op needs a whole number \"big\" from 0 to 10"},
        {error_of(resource_argument(in)), "plugin:test|op needs a resource id \"rid\""},
        {error_of(optional_resource_argument(in, "text")), "plugin:test|op takes a resource id \"text\""},
        {error_of(resource_list_argument(in, "list")), "plugin:test|op needs a list of resource ids \"list\""},
        {error_of(text_list_argument(in, "list")), "plugin:test|op needs a list of texts \"list\""},
        {error_of(bytes_argument(in, "bytes", 10)), "plugin:test|op needs a byte list (numbers from 0 to 255) \"bytes\""},
        {error_of(bytes_argument(in, "bytes", 2)), "plugin:test|op: \"bytes\" holds 3 bytes; at most 2 are taken"},
        {error_of(choice_argument(in, "word", choices)), "plugin:test|op takes one of \"up\", \"down\" as \"word\""},
        {error_of(event_name_argument(in)),
            "plugin:test|op needs an event name of 1 to 256 letters, digits, \"-\", \"/\", \":\", \"_\" or \".\" as \"event\""},
    };
    for (auto const& [error, expected] : cases)
        EXPECT_EQ(error, expected);
}

TEST(OperationArgs, ReadsValuesAndDefaults)
{
    // 4294967295 is the largest value a 32-bit ResourceId holds, and 0 and 255 are the ends of the
    // byte range.
    nlohmann::json const args = {{"text", "t"}, {"number", 1.5}, {"count", 3}, {"flag", false}, {"null", nullptr},
        {"rids", {1, 4294967295ull}}, {"bytes", {0, 255}}, {"event", "gateway:frame"}, {"shortcut", "orvex://global-shortcut"}};
    Arguments const in{OP, args};
    char const* const choices[] = {"up", "down"};
    EXPECT_EQ(text_argument(in, "text").value(), "t");
    EXPECT_EQ(optional_text_argument(in, "null").value(), std::nullopt);
    EXPECT_EQ(optional_text_argument(in, "text").value(), "t");
    EXPECT_EQ(number_argument(in, "number", 0, 2).value(), 1.5);
    EXPECT_EQ(integer_argument(in, "count", 0, 3).value(), 3);
    EXPECT_FALSE(integer_argument(in, "number", 0, 3)) << "1.5 is not a whole number";
    EXPECT_EQ(flag_argument(in, "flag").value(), false);
    EXPECT_EQ(optional_flag_argument(in, "missing", true).value(), true);
    EXPECT_EQ(optional_resource_argument(in, "missing").value(), std::nullopt);
    EXPECT_EQ(resource_list_argument(in, "rids").value(), (std::vector<ResourceId>{1, 4294967295u}));
    // The length 2 is needed because the first byte is zero; without it the expected string would
    // end there and be empty.
    EXPECT_EQ(bytes_argument(in, "bytes", 2).value(), std::string("\x00\xff", 2));
    EXPECT_EQ(choice_argument(in, "missing", choices).value(), "up");
    EXPECT_EQ(event_name_argument(in).value(), "gateway:frame");
    EXPECT_EQ(event_name_argument(in, "shortcut").value(), "orvex://global-shortcut");
}

} // namespace
} // namespace platform
