/*
 * Checks log_input_from_json on both accepted shapes and on a table of malformed values. Accepted
 * entries are compared field by field. Rejected ones are searched only for a fragment of the
 * error, such as a field name in backquotes or the array length, so the rest of the wording may
 * change without breaking the tests.
 */
#include "logging/log_input.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(LogInput, objects_and_arrays_of_fifteen_are_read_in_field_order)
{
    // `component` is null and `sessionId` is left out; both must read as nullopt. `unknownKey`
    // must not cause an error.
    auto const object = logging::log_input_from_json(json::parse(R"({
        "level": "warn", "source": "frontend", "component": null, "event": "chat.sent", "message": "hi",
        "traceId": "t", "target": "x", "data": {"a": 1}, "unknownKey": 5
    })"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->level, "warn");
    EXPECT_EQ(object->source, "frontend");
    EXPECT_EQ(object->component, std::nullopt);
    EXPECT_EQ(object->event, "chat.sent");
    EXPECT_EQ(object->message, "hi");
    EXPECT_EQ(object->traceId, "t");
    EXPECT_EQ(object->target, "x");
    // One pair whose first item is a string makes nlohmann build an object here; the `{ 1, 2 }`
    // further down becomes an array.
    EXPECT_EQ(object->data, json({ { "a", 1 } }));
    EXPECT_EQ(object->sessionId, std::nullopt);

    // Apart from the repeated "audit", each text occurs once, so a shifted position shows up in
    // the comparison.
    auto const array = logging::log_input_from_json(json::parse(
        R"(["audit", "frontend", "audit", "login", "m", "c", "o", "t", "s", "r", "mo", "w", "a", "ta", [1, 2]])"));
    ASSERT_TRUE(array) << array.error();
    std::optional<std::string> const texts[] = { array->level, array->component, array->message, array->category,
        array->outcome, array->traceId, array->sessionId, array->requestId, array->mode, array->workspace,
        array->actor, array->target };
    std::optional<std::string> const expected[] = { "audit", "audit", "m", "c", "o", "t", "s", "r", "mo", "w", "a",
        "ta" };
    EXPECT_TRUE(std::equal(std::begin(texts), std::end(texts), std::begin(expected)));
    EXPECT_EQ(array->source, "frontend");
    EXPECT_EQ(array->event, "login");
    EXPECT_EQ(array->data, json({ 1, 2 }));

    auto const nulls = logging::log_input_from_json(json::parse(
        R"([null, "s", null, "e", null, null, null, null, null, null, null, null, null, null, null])"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->level, std::nullopt);
    EXPECT_TRUE(nulls->data.is_null());
}

TEST(LogInput, malformed_records_are_rejected_naming_the_fault)
{
    // Fields are checked in order, so `{"event": "e"}` fails at `source`, field 1. "Source" with a
    // capital counts as an unknown key, which leaves `source` missing. The arrays of 14 and 16
    // fail on length before an element is read, and the last two rows are matched by their JSON
    // type name.
    struct Case {
        char const* json;
        char const* mentions;
    } const cases[] = {
        { R"({"source": "s"})", "`event`" },
        { R"({"event": "e"})", "`source`" },
        { R"({"source": null, "event": "e"})", "`source`" },
        { R"({"source": "s", "event": 3})", "`event`" },
        { R"({"source": "s", "event": "e", "level": 5})", "`level`" },
        { R"({"source": "s", "event": "e", "target": ["x"]})", "`target`" },
        { R"({"Source": "s", "event": "e"})", "`source`" },
        { R"(["i", "s", null, "e", null, null, null, null, null, null, null, null, null, null])", "14" },
        { R"(["i", "s", null, "e", null, null, null, null, null, null, null, null, null, null, null, null])", "16" },
        { R"([null, null, null, "e", null, null, null, null, null, null, null, null, null, null, null])", "`source`" },
        { R"("just text")", "string" },
        { "null", "null" },
    };
    for (auto const& c : cases) {
        auto const result = logging::log_input_from_json(json::parse(c.json));
        // Stops the test if the entry was accepted, since error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(result) << c.json;
        EXPECT_NE(result.error().find(c.mentions), std::string::npos) << c.json << " -> " << result.error();
    }
}

} // namespace
