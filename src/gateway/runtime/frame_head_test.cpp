#include "gateway/runtime/frame_head.h"

#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

std::string nested(std::size_t depth, std::string_view inner)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += inner;
    text += std::string(depth, '}');
    return text;
}

// The head read off the text is the head of the parsed frame, whatever the
// members' types, order, repetition and nesting.
TEST(FrameHead, ReadOffTheTextAsFromTheParsedFrame)
{
    std::vector<std::pair<std::string, FrameHead>> const cases = {
        { R"({"type":"event","commandId":"cmd_1","payload":{"name":"message.delta","data":{"delta":"hi","name":"x"}}})",
            { "event", "cmd_1", "", "message.delta" } },
        { R"({"payload":{"data":{"name":"inner","payload":{"name":"deeper"}},"name":"late"},"type":"event"})",
            { "event", "", "", "late" } },
        { R"({"type":"control","name":"template.execution.request","requestId":"t"})",
            { "control", "", "template.execution.request", "" } },
        // a key given twice keeps its last value, whatever its type
        { R"({"type":"result","type":"event","commandId":"a","commandId":"b"})", { "event", "b", "", "" } },
        { R"({"type":"event","type":7,"commandId":"a","commandId":null})", {} },
        { R"({"payload":{"name":"first"},"payload":{"data":1}})", {} },
        { R"({"payload":{"name":"first"},"payload":"text"})", {} },
        { R"({"payload":{"name":"first"},"payload":[{"name":"in an array"}]})", {} },
        { R"({"payload":{"name":{"name":"not a string"}}})", {} },
        { R"({"payload":{"name":"a","name":"b"}})", { "", "", "", "b" } },
        // members of the right name elsewhere are not the head's
        { R"({"data":{"type":"event","commandId":"c","name":"n","payload":{"name":"p"}}})", {} },
        { R"({"other":{"name":"x"},"payload":{"name":"p"},"after":{"name":"y"}})", { "", "", "", "p" } },
        { R"({"payload":{"list":[{"name":"x"}],"data":{"a":{"name":"y"}},"name":"p"}})", { "", "", "", "p" } },
        { R"([{"type":"event"}])", {} },
        { R"("event")", {} },
        { "42", {} },
        { R"({"type":"\u0065vent","name":"caf\u00e9 \ud83d\ude00"})", { "event", "", "café 😀", "" } },
        { "  {\"type\" : \"event\" }\t", { "event", "", "", "" } },
        // what only the parser reads: escapes in the head's keys and values,
        // exponents, long numbers
        { R"({"\u0074ype":"event","payload":{"n\u0061me":"x","n":1e5}})", { "event", "", "", "x" } },
        { R"({"payload":{"data":{"a":{"b":1}},"name":"late"},"n":1e5})", { "", "", "", "late" } },
        { R"({"type":"event","n":-0.5E-3,"m":123456789012345678901234567890123456789})", { "event", "", "", "" } },
        { nested(base::MAX_JSON_DEPTH - 1, "[]"), {} },
        { nested(base::MAX_JSON_DEPTH, "1"), {} },
    };
    for (auto const& [line, expected] : cases) {
        SCOPED_TRACE(line);
        auto const parsed = base::parse_bounded_json(line);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(frame_head_of(*parsed), expected);
        auto const read = read_frame_head(line);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, expected);
    }
}

// A line fails exactly where the bounded parse fails.
TEST(FrameHead, FailsWhereTheBoundedParseFails)
{
    std::vector<std::string> const cases = {
        "{not json",
        R"({"a":1} trailing)",
        R"({"type":"event",})",
        "\xFF",
        "{\"type\":\"\xC3\"}",
        R"({"type":"event","payload":{"name":"\ud800"}})",
        "{\"type\":\"a\nb\"}",
        R"({"type":"event"} {"type":"event"})",
        nested(base::MAX_JSON_DEPTH + 1, "1"),
        nested(base::MAX_JSON_DEPTH - 1, "[[]]"),
        std::string(10000, '['),
    };
    for (auto const& line : cases) {
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_FALSE(base::parse_bounded_json(line));
        EXPECT_FALSE(read_frame_head(line));
    }
}

// The quick scan reads the usual frame itself, and whatever it reads, changed
// byte by byte, it reads as the parser does or leaves to it.
TEST(FrameHead, TheQuickScanAgreesWithTheParserOrLeavesTheLineToIt)
{
    std::vector<std::string> const seeds = {
        R"({"type":"event","protocolVersion":"1","id":"event_7","commandId":"cmd_desktop_send_1","traceId":"t","payload":{"name":"message.delta","data":{"sessionId":"s","index":7,"delta":"[8/20] streamed \"piece\" \\ caf\u00e9 \ud83d\ude00 \u2028\n\n"}}})",
        R"({"type":"result","commandId":"cmd_desktop_config_get_1","payload":{"ok":true,"data":{"a":[1,-2.5,0,true,false,null,{}],"b":[]}}})",
        R"({"type":"control","name":"template.execution.request","requestId":"t","payload":{"name":"x"},"payload":{"data":[{"name":"y"}]}})",
        "{\"type\":\"event\",\"payload\":{\"name\":\"caf\xc3\xa9\",\"data\":\"\xe2\x80\xa8\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\"}}",
        R"([{"type":"event"},"x",1.25,{"payload":{"name":"n"}}])",
    };
    for (auto const& seed : seeds) {
        SCOPED_TRACE(seed);
        auto const parsed = base::parse_bounded_json(seed);
        ASSERT_TRUE(parsed);
        auto const quick = scan_frame_head(seed);
        ASSERT_TRUE(quick) << "the quick scan reads the usual frame";
        EXPECT_EQ(*quick, frame_head_of(*parsed));
    }
    // bytes that matter to the grammar, and some that are not UTF-8
    std::string const alphabet = std::string("{}[]:,\"\\ \t\r\nutrefalsn0123456789-+.eEbx/") + "\x00\x1f\x7f\x80\xbf\xc0\xc2\xe0\xed\xf0\xf4\xf5\xff";
    std::mt19937 random(20261218);
    std::size_t quick_reads = 0;
    std::size_t agreed_invalid = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string line = seeds[random() % seeds.size()];
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !line.empty(); --edits) {
            std::size_t const at = random() % line.size();
            char const byte = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
            case 0: line[at] = byte; break;
            case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
            case 2: line.erase(at, 1); break;
            default: line.resize(at); break;
            }
        }
        auto const quick = scan_frame_head(line);
        auto const parsed = base::parse_bounded_json(line);
        if (quick) {
            ++quick_reads;
            ASSERT_TRUE(parsed) << "read a line the parser rejects: " << line;
            ASSERT_EQ(*quick, frame_head_of(*parsed)) << line;
        } else if (!parsed) {
            ++agreed_invalid;
        }
        // whatever the quick scan leaves, the whole read still agrees
        auto const read = read_frame_head(line);
        ASSERT_EQ(read.has_value(), parsed.has_value()) << line;
        if (read)
            ASSERT_EQ(*read, frame_head_of(*parsed)) << line;
    }
    // both kinds of line came up often enough to mean something
    EXPECT_GT(quick_reads, 1000u);
    EXPECT_GT(agreed_invalid, 10000u);
}

} // namespace
} // namespace gateway_runtime
