// "get_gateway_diagnostics" through the harness's states while the stand-in
// Gateway writes garbage: a line of 70 MiB, then before every reply a line
// that is no frame (bytes that are not UTF-8 and a lone surrogate escape
// among them). The diagnostics stay readable and the Gateway keeps serving.

#include "tools/invoke/standin_session_for_test.h"

#include "base/string_utils.h"

namespace invoke_testing {
namespace {

std::string const INVALID_JSON = "Gateway stdout emitted invalid JSON after handshake: [json.exception.parse_error.101] "
                                 "parse error at line 1, column 1: syntax error while parsing value - ";

TEST(HeadlessDiagnostics, stay_readable_while_the_gateway_writes_garbage)
{
    StandinSession gateway({ "STANDIN_SCENARIO=garbage" });
    ASSERT_TRUE(gateway.start_life());

    // The last error after each reply, by the garbage line before it; the
    // 70 MiB line comes before all of them.
    std::vector<std::string> const last_errors {
        INVALID_JSON + "invalid literal; last read: 's'",
        "Gateway stdout emitted invalid JSON after handshake: [json.exception.parse_error.101] parse error at line 1, "
        "column 27: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
        INVALID_JSON + "invalid literal; last read: '<'",
        INVALID_JSON + "invalid literal; last read: '\uFFFD'",
        INVALID_JSON + "invalid literal; last read: '\uFFFD'",
        "Gateway stdout emitted invalid JSON after handshake: [json.exception.parse_error.101] parse error at line 1, "
        "column 132: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
        "U+DC00..U+DFFF; last read: '\"\\ud800\"'",
    };
    for (auto const& last_error : last_errors) {
        SCOPED_TRACE(last_error);
        auto const sessions = gateway.call("list_sessions", { { "limit", 1 } });
        ASSERT_TRUE(sessions.ok) << sessions;
        EXPECT_NE(sessions.text.find(R"("sessionId":"standin-welcome")"), std::string::npos) << sessions;

        auto const answer = gateway.call("get_gateway_diagnostics", json::object());
        ASSERT_TRUE(answer.ok) << answer;
        ASSERT_TRUE(string_utils::is_valid_utf8(answer.text));
        auto const diagnostics = json::parse(answer.text);
        EXPECT_EQ(diagnostics["status"], "unavailable") << "a bad line marks the runtime, the life goes on";
        EXPECT_EQ(diagnostics["lastError"], last_error);
        EXPECT_EQ(diagnostics["runtimeInstanceId"], gateway.instance_id());
    }
}

} // namespace
} // namespace invoke_testing
