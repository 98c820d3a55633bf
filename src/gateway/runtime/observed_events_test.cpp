/*
 * Checks the log lines built from Gateway event frames by comparing whole strings, which pins the
 * order of the fields, the spelling of their names and the "-" for an absent or mistyped member.
 * The event helper builds well-formed frames with fixed ids, while the tests that probe odd shapes
 * write their JSON by hand. observed_event_line is called directly with the process id as a plain
 * argument, so nothing here has to read a log.
 */
#include "gateway/runtime/observed_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

using nlohmann::json;

// A null data leaves the payload without a "data" member, rather than with a null one. That is how
// the cases with nullptr reach a line whose event fields are all "-".
json event(std::string const& name, json data)
{
    json frame = { { "type", "event" }, { "commandId", "cmd_desktop_x_1_2" }, { "traceId", "t-1" },
        { "payload", { { "name", name } } } };
    if (!data.is_null())
        frame["payload"]["data"] = std::move(data);
    return frame;
}

// Mistyped members sit among good ones: the string "true" for ok, the number 5 for stdout and the
// string "4" for afterMessages each print "-" and leave their neighbours intact. Program output
// shows only as a byte count: the accented letter in stdout takes two bytes, so five characters
// give stdoutBytes=6, and an empty stderr gives 0 rather than "-". The errors array likewise shows
// only its length, 2.
TEST(ObservedEvents, LinesOfEachEvent)
{
    struct Case {
        json frame;
        std::string line;
    };
    // The stretch shared by the expected lines: the pid passed to observed_event_line, then the
    // two ids that event() puts at the top of the frame. The event name goes before it and the
    // event's own fields after it.
    std::string const head = " pid=7 commandId=cmd_desktop_x_1_2 traceId=t-1";
    std::vector<Case> const cases = {
        { event("mcp.oauth.failed", { { "name", "github" }, { "ok", false }, { "cancelled", true }, { "error", "denied" } }),
            "Gateway runtime event observed name=mcp.oauth.failed" + head
                + " server=github ok=false cancelled=true error=denied" },
        { event("mcp.oauth.start", nullptr),
            "Gateway runtime event observed name=mcp.oauth.start" + head + " server=- ok=- cancelled=- error=-" },
        { event("mcp.test_config_result", { { "ok", "true" }, { "errors", { "a", "b" } } }),
            "Gateway runtime event observed name=mcp.test_config_result" + head + " ok=- errors=2" },
        { event("mcp.which_result",
              { { "requestId", "r1" }, { "command", "npx" }, { "exists", true }, { "resolved", "/usr/bin/npx" } }),
            "Gateway runtime event observed name=mcp.which_result" + head
                + " requestId=r1 command=npx exists=true resolved=/usr/bin/npx" },
        { event("mcp.dry_run_result",
              { { "requestId", "r2" }, { "ok", true }, { "exitCode", 0 }, { "stdout", "h\xc3\xa9llo" }, { "stderr", "" } }),
            "Gateway runtime event observed name=mcp.dry_run_result" + head
                + " requestId=r2 ok=true exitCode=0 stdoutBytes=6 stderrBytes=0 error=-" },
        { event("mcp.dry_run_result", { { "exitCode", 1.5 }, { "stdout", 5 } }),
            "Gateway runtime event observed name=mcp.dry_run_result" + head
                + " requestId=- ok=- exitCode=1.5 stdoutBytes=- stderrBytes=- error=-" },
        { event("mcp.stderr_result", { { "name", "fs" }, { "requestId", "r3" }, { "ok", true }, { "lines", json::array() } }),
            "Gateway runtime event observed name=mcp.stderr_result" + head + " server=fs requestId=r3 ok=true lines=0" },
        { event("session.compacted", nullptr),
            "Gateway runtime event observed name=session.compacted" + head
                + " sessionId=- ok=- beforeMessages=- afterMessages=- messagesSummarized=- tokensBefore=- tokensAfter=-"
                  " tokensFreed=-" },
        { event("session.compacted",
              { { "sessionId", "s1" }, { "ok", true }, { "beforeMessages", 40 }, { "afterMessages", 5 },
                  { "messagesSummarized", 35 }, { "tokensBefore", 9000 }, { "tokensAfter", 1000 }, { "tokensFreed", 8000 } }),
            "Gateway runtime event observed name=session.compacted" + head
                + " sessionId=s1 ok=true beforeMessages=40 afterMessages=5 messagesSummarized=35 tokensBefore=9000"
                  " tokensAfter=1000 tokensFreed=8000" },
        { event("session.reverted", { { "sessionId", "s1" }, { "ok", true }, { "messageIndex", 3 }, { "afterMessages", "4" } }),
            "Gateway runtime event observed name=session.reverted" + head
                + " sessionId=s1 ok=true messageIndex=3 afterMessages=-" },
        { event("planning.changed", { { "sessionId", "s1" }, { "enabled", false } }),
            "Gateway runtime event observed name=planning.changed" + head + " sessionId=s1 enabled=false" },
        { event("context.microcompact",
              { { "sessionId", "s1" }, { "turnId", "t" }, { "mode", "code" }, { "source", "auto" }, { "step", 2 },
                  { "pruned", 4 }, { "savedChars", 1200 }, { "marker", "m" } }),
            "Gateway runtime event observed name=context.microcompact" + head
                + " sessionId=s1 turnId=t mode=code source=auto step=2 pruned=4 savedChars=1200 marker=m" },
    };
    // The cases share one assertion, so the dumped frame is what tells which of them failed.
    for (auto const& c : cases)
        EXPECT_EQ(observed_event_line(7, c.frame), c.line) << c.frame.dump();
}

TEST(ObservedEvents, TraceIdComesFromTheFrameFirst)
{
    // The trace id sits only in the payload here, and the line takes it from there. The missing
    // command id and the missing data still keep their places in the line as "-".
    json inner = { { "type", "event" }, { "payload", { { "name", "planning.changed" }, { "traceId", "inner" } } } };
    EXPECT_EQ(observed_event_line(1, inner),
        "Gateway runtime event observed name=planning.changed pid=1 commandId=- traceId=inner sessionId=- enabled=-");
    // A traceId on the frame wins by being present, even with the wrong type: the number 5 prints
    // as "-" and the payload's "inner" is not used instead.
    inner["traceId"] = 5;
    EXPECT_EQ(observed_event_line(1, inner),
        "Gateway runtime event observed name=planning.changed pid=1 commandId=- traceId=- sessionId=- enabled=-");
}

TEST(ObservedEvents, OtherFramesLogNothing)
{
    // In order: another frame type, a name that only begins like an observed one, a name in
    // different case, a payload that is a string, a name outside the payload, and a frame that is
    // not an object. Names must therefore match exactly, and malformed shapes must give no line
    // rather than throw.
    std::vector<json> const frames = {
        json { { "type", "result" }, { "payload", { { "name", "session.compacted" } } } },
        json { { "type", "event" }, { "payload", { { "name", "session.compacted.extra" } } } },
        json { { "type", "event" }, { "payload", { { "name", "Session.compacted" } } } },
        json { { "type", "event" }, { "payload", "session.compacted" } },
        json { { "type", "event" }, { "name", "session.compacted" } },
        json(3),
    };
    for (auto const& frame : frames)
        EXPECT_EQ(observed_event_line(1, frame), std::nullopt) << frame.dump();
}

TEST(ObservedEvents, Renderings)
{
    // The string is the euro sign, one character of three UTF-8 bytes, so json_string_len must say
    // 3. The empty object shows that json_array_len does not count the members of an object.
    json const t = true, n = 2.5, a = json::array({ 1 }), s = "\xe2\x82\xac", o = json::object();
    EXPECT_EQ(json_bool(&t), "true");
    EXPECT_EQ(json_bool(&s), "-");
    EXPECT_EQ(json_bool(nullptr), "-");
    EXPECT_EQ(json_number(&n), "2.5");
    EXPECT_EQ(json_number(&t), "-");
    EXPECT_EQ(json_array_len(&a), "1");
    EXPECT_EQ(json_array_len(&o), "-");
    EXPECT_EQ(json_string_len(&s), "3");
    EXPECT_EQ(json_string_len(&a), "-");
    EXPECT_EQ(frame_type(json { { "type", "event" } }), "event");
    EXPECT_EQ(frame_type(json { { "type", 1 } }), std::nullopt);
    EXPECT_EQ(frame_type(json("event")), std::nullopt);
}

} // namespace
} // namespace gateway_runtime
