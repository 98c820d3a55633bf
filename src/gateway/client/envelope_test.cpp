/*
 * Tests the frame builder and the params helpers by comparing exact serialized text. The frame
 * cases are rows with external linkage, run here through expect_rows and open to other tests that
 * want the same frames. The helper cases each start from an empty object, apply one helper and
 * compare the dump, so a key that should have been left out shows up as readily as a wrong value.
 */
#include "gateway/client/envelope.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

std::vector<Row> envelope_rows()
{
    // The lambdas capture this string by value because the rows are returned, and their builders
    // run only after this function has ended.
    auto const id = std::string(COMMAND_ID);
    // A row that gives no trace id as its last argument expects "traceId" at neither level. That
    // is how the blank and ideographic-space rows prove that such an id is dropped, not sent
    // empty.
    return {
        sends("no trace id", [=] { return build_gateway_command_frame("session.list", J(R"({})"), std::nullopt, id); },
            "session.list", "{}"),
        sends("blank trace id", [=] { return build_gateway_command_frame("x.y", J("{}"), "  \t ", id); }, "x.y", "{}"),
        sends("ideographic-space trace id", [=] { return build_gateway_command_frame("x.y", J("{}"), "\u3000", id); },
            "x.y", "{}"),
        sends("padded trace id is trimmed at both levels",
            [=] { return build_gateway_command_frame("x.y", J("{}"), " \u3000trace-1\u00a0 ", id); }, "x.y", "{}",
            "trace-1"),
        sends("non-ASCII trace id", [=] { return build_gateway_command_frame("x.y", J("{}"), "追踪", id); }, "x.y",
            "{}", "追踪"),
        sends("params keys sorted at every level, by byte",
            [=] {
                // The order is by UTF-8 byte: "Z" is 0x5A, "z" is 0x7A and "é" starts with 0xC3,
                // so they come out in that order. Objects inside arrays are sorted too, while
                // array elements keep their places.
                return build_gateway_command_frame("x.y", J(R"({"é":1,"z":{"b":1,"a":2},"Z":[{"y":0,"x":0}]})"),
                    std::nullopt, id);
            },
            "x.y", R"({"Z":[{"x":0,"y":0}],"z":{"a":2,"b":1},"é":1})"),
        sends("params that are not an object pass unchanged",
            [=] { return build_gateway_command_frame("x.y", J(R"([3,"a",null])"), std::nullopt, id); }, "x.y",
            R"([3,"a",null])"),
        sends("escaped text", [=] { return build_gateway_command_frame("x.y", J(R"({"m":"\"\\\n\u0001"})"), "", id); },
            "x.y", R"({"m":"\"\\\n\u0001"})"),
        sends("memory frame, never traced",
            [=] { return build_gateway_command_frame("memory.list", J(R"({"a":1})"), std::nullopt, id); },
            "memory.list", R"({"a":1})"),
        sends("runtime dependency frame, never traced",
            [=] { return build_gateway_command_frame("runtime.deps.gc", J("{}"), std::nullopt, id); },
            "runtime.deps.gc", "{}"),
        sends("handshake frame: empty params, never traced",
            [=] { return build_gateway_command_frame("runtime.version", J("{}"), std::nullopt, id); },
            "runtime.version", "{}"),
    };
}

namespace {

TEST(CommandEnvelope, follows_its_table)
{
    expect_rows(envelope_rows());
}

TEST(CommandEnvelope, is_written_in_the_gateways_key_order)
{
    // The params are given with "b" before "a" and the trace id is padded, so the literal below
    // fixes both the sorting and the trimming. It is spelled out in full and does not go through
    // frame_text, which makes it a separate check on the layout.
    auto const frame = build_gateway_command_frame("session.send", J(R"({"b":1,"a":2})"), " t ", "cmd_a_1_2");
    EXPECT_EQ(frame.dump(),
        R"({"commandId":"cmd_a_1_2","id":"frame_cmd_a_1_2","payload":{"id":"cmd_a_1_2","name":"session.send",)"
        R"("params":{"a":2,"b":1},"protocolVersion":"1","traceId":"t"},"protocolVersion":"1","traceId":"t",)"
        R"("type":"command"})");
}

// One helper call and its outcome: apply changes the params object it is given, expected is that
// object's compact dump, and what labels a failure.
struct HelperCase {
    char const* what;
    std::function<void(nlohmann::json&)> apply;
    char const* expected;
};

TEST(ParameterHelpers, fill_params_as_documented)
{
    using tools = std::vector<nlohmann::json>;
    // The false, 0 and empty-text cases fix the difference between the two insert helpers: a JSON
    // value is dropped only when absent or null, whereas optional text is also dropped when it is
    // empty or blank.
    HelperCase const cases[] = {
        { "value absent", [](auto& p) { insert_optional_value(p, "k", std::nullopt); }, "{}" },
        { "value null", [](auto& p) { insert_optional_value(p, "k", nlohmann::json(nullptr)); }, "{}" },
        { "value false", [](auto& p) { insert_optional_value(p, "k", nlohmann::json(false)); }, R"({"k":false})" },
        { "value 0", [](auto& p) { insert_optional_value(p, "k", nlohmann::json(0)); }, R"({"k":0})" },
        { "value empty text", [](auto& p) { insert_optional_value(p, "k", nlohmann::json("")); }, R"({"k":""})" },
        { "text absent", [](auto& p) { insert_optional_string(p, "k", std::nullopt); }, "{}" },
        { "text empty", [](auto& p) { insert_optional_string(p, "k", ""); }, "{}" },
        { "text of unicode blanks", [](auto& p) { insert_optional_string(p, "k", "\u3000\u2028 \n"); }, "{}" },
        { "text padded", [](auto& p) { insert_optional_string(p, "k", "\u3000 a b\t"); }, R"({"k":"a b"})" },
        { "text replaces a present key",
            [](auto& p) {
                // The key starts out holding a number, to show that the old value is replaced even
                // when its type differs.
                p["k"] = 1;
                insert_optional_string(p, "k", "v");
            },
            R"({"k":"v"})" },
        { "object copied deeply",
            [](auto& p) { copy_object_field(p, J(R"({"o":{"n":{"x":[1]}},"p":2})"), "o"); }, R"({"o":{"n":{"x":[1]}}})" },
        { "array not copied", [](auto& p) { copy_object_field(p, J(R"({"o":[1]})"), "o"); }, "{}" },
        { "string not copied", [](auto& p) { copy_object_field(p, J(R"({"o":"x"})"), "o"); }, "{}" },
        { "null not copied", [](auto& p) { copy_object_field(p, J(R"({"o":null})"), "o"); }, "{}" },
        { "missing key not copied", [](auto& p) { copy_object_field(p, J(R"({"q":{}})"), "o"); }, "{}" },
        { "source not an object", [](auto& p) { copy_object_field(p, J(R"([{"o":{}}])"), "o"); }, "{}" },
        { "tool invocations absent", [](auto& p) { insert_tool_invocations(p, std::nullopt); }, "{}" },
        { "no usable tool invocation",
            [](auto& p) {
                // Each of the five entries fails for its own reason: no name, a name that is not a
                // string, a name blank after trimming, a string in place of an object, and null.
                // With nothing left, the key is omitted and no empty array is written.
                insert_tool_invocations(p,
                    tools { J(R"({"id":1})"), J(R"({"name":3})"), J(R"({"name":" \u3000"})"), J(R"("name")"),
                        J("null") });
            },
            "{}" },
        { "usable tool invocations kept unchanged in order",
            [](auto& p) {
                // Only the middle entry, whose name is empty, is dropped. The first keeps its
                // padded name and its extra field, as entries are filtered but not rewritten.
                insert_tool_invocations(p,
                    tools { J(R"({"name":" b ","x":1})"), J(R"({"name":""})"), J(R"({"name":"a"})") });
            },
            R"({"toolInvocations":[{"name":" b ","x":1},{"name":"a"}]})" },
    };
    for (auto const& c : cases) {
        // A fresh object for each case keeps keys set by one case out of the next one's dump.
        auto params = nlohmann::json::object();
        c.apply(params);
        EXPECT_EQ(params.dump(), c.expected) << c.what;
    }
}

TEST(ParameterHelpers, copy_object_field_answers_whether_it_copied)
{
    auto params = nlohmann::json::object();
    EXPECT_TRUE(copy_object_field(params, J(R"({"o":{}})"), "o"));
    // The refused array comes under a key that already holds an object; the dump below shows that
    // a refusal neither overwrites nor removes the earlier value.
    EXPECT_FALSE(copy_object_field(params, J(R"({"o":[]})"), "o"));
    EXPECT_EQ(params.dump(), R"({"o":{}})");
}

TEST(ParameterHelpers, required_string_is_trimmed_or_refused_under_its_label)
{
    EXPECT_EQ(normalize_required_string("session.create mode", "\u3000 chat \n"), "chat");
    // A letter outside ASCII must survive trimming with all of its bytes.
    EXPECT_EQ(normalize_required_string("a b", "é"), "é");
    // The four blanks are absent, empty, ASCII spaces, and the Unicode spaces U+00A0 and U+3000;
    // all must give the same refusal.
    for (std::optional<std::string> const& blank : { std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>("   "), std::optional<std::string>("\u00a0\u3000") }) {
        auto const result = normalize_required_string("session.create mode", blank);
        // This has to stop the test on failure, because error() may be read only when the result
        // holds no value.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "session.create mode must be a non-empty string");
    }
}

} // namespace

} // namespace frame_table
