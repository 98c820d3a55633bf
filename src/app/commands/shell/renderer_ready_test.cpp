/*
 * Tests the phase and payload limits directly, then sends start-up reports through the command
 * table and reads the log lines they leave. The ready flag belongs to the whole process, so tests
 * that depend on it clear it first. Expected messages are compared as complete text, which also
 * pins spacing and key order.
 */
#include "app/commands/shell/renderer_ready.h"

#include <gtest/gtest.h>

#include "app/dispatch/test_support.h"
#include "logging/log_test_support.h"

namespace app {
namespace {

using logging::testing::read_log_lines;
using nlohmann::json;

// One character in two bytes, which tells limits counted in characters from limits counted in
// bytes.
constexpr std::string_view E_ACUTE = "\xc3\xa9";

std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(RendererReady, phases_keep_their_first_eighty_characters)
{
    struct Case {
        std::string phase;
        std::string kept;
    };
    // The row of 81 accented letters is 162 bytes long and must keep 160, which a limit of 80
    // bytes would fail. The row with a trailing space shows that phases are not trimmed.
    for (const Case& c : std::initializer_list<Case> {
             { repeat("a", 81), repeat("a", 80) },
             { repeat("a", 80), repeat("a", 80) },
             { repeat(E_ACUTE, 81), repeat(E_ACUTE, 80) },
             { "react.first_frame ", "react.first_frame " },
             { "", "" },
         })
        EXPECT_EQ(renderer_phase(c.phase), c.kept) << c.phase;
}

// Strings are cut at 2,000 characters before the payload is measured, so
// long payloads are arrays: eight strings of 1,000 letters, then `last`,
// whose first letter is byte 8,026 of the JSON text.
json payload_ending_with(std::string last)
{
    // The opening bracket is 1 byte and each of the eight strings takes 1,003 with its quotes and
    // comma, which makes 8,025. The opening quote of the last string brings it to 8,026 bytes
    // before its first letter.
    json payload = json::array();
    for (int i = 0; i < 8; ++i)
        payload.push_back(std::string(1000, 'a'));
    payload.push_back(std::move(last));
    return payload;
}

TEST(RendererReady, payload_text_is_cut_on_a_character_boundary_at_8192_bytes)
{
    // 8,026 bytes, 164 letters, and the closing quote and bracket make 8,192, the longest text
    // that is left whole.
    json exact = payload_ending_with(std::string(164, 'b'));
    std::string whole = exact.dump();
    ASSERT_EQ(whole.size(), 8192u);
    EXPECT_EQ(renderer_startup_message("p", exact), "phase=p payload=" + whole);

    // One letter more gives 8,193 bytes, so only the closing bracket is lost before the mark is
    // added.
    json longer = payload_ending_with(std::string(165, 'b'));
    std::string cut = longer.dump();
    ASSERT_EQ(cut.size(), 8193u);
    EXPECT_EQ(renderer_startup_message("p", longer), "phase=p payload=" + cut.substr(0, 8192) + "...[truncated]");

    // A two-byte character in bytes 8191 and 8192 does not fit and is dropped whole.
    json straddling = payload_ending_with(std::string(165, 'b') + std::string(E_ACUTE) + "bbb");
    std::string text = straddling.dump();
    // 8,026 + 165 puts the character's first byte at offset 8,191. This check guards the set-up:
    // if the offsets moved, the comparison below would no longer test a split character.
    ASSERT_EQ(text.substr(8191, 2), E_ACUTE);
    EXPECT_EQ(renderer_startup_message("p", straddling), "phase=p payload=" + text.substr(0, 8191) + "...[truncated]");
}

TEST(RendererReady, secrets_in_the_payload_are_redacted_at_any_depth)
{
    json payload = json::parse(R"({"href":"orvex://localhost/","nested":{"password":"p","list":[{"Authorization":"b"}]}})");
    // nlohmann::json sorts object keys, so "list" comes before "password" here although the input
    // has them the other way round. Redaction replaces the values and keeps the keys.
    EXPECT_EQ(renderer_startup_message("renderer.window_load", payload),
        R"(phase=renderer.window_load payload={"href":"orvex://localhost/","nested":{"list":[{"Authorization":"[REDACTED]"}],"password":"[REDACTED]"}})");
}

// Reports are sent as JSON arguments to the registered command, so its declaration and body are
// tested along with the recording.
class RendererStartup : public logging::testing::LogTest {
protected:
    testing::Reply report(std::string_view phase)
    {
        // Built on the first report and then shared by all tests of the fixture, while the states
        // below belong to one test.
        static const CommandTable TABLE = build_command_table();
        json args = { { "phase", phase }, { "payload", { { "readyState", "loading" } } } };
        return testing::call(TABLE, m_states, "renderer_startup_diagnostic", args.dump());
    }

    ManagedStates m_states;
};

TEST_F(RendererStartup, only_an_exact_ready_phase_sets_the_flag)
{
    // An earlier test in the same process may have left the flag set.
    clear_renderer_ready();
    struct Case {
        std::string_view phase;
        bool logged;
        bool ready_after;
    };
    // The rows share one flag and run in order, so the expected value of each depends on the rows
    // before it.
    for (const Case& c : std::initializer_list<Case> {
             { "", false, false },
             { "react.first_frame ", true, false },
             { "renderer.initialization_script", true, false },
             { "react.commit_scheduled", true, true },
             // Once set, nothing clears it.
             { "renderer.native_timeout_direct_probe", true, true },
         }) {
        std::size_t before = read_log_lines(logs()).size();
        auto reply = report(c.phase);
        EXPECT_TRUE(reply.ok) << c.phase;
        EXPECT_EQ(reply.value, nullptr) << c.phase;
        // An empty phase still gets a successful null answer but must add no line to the log.
        EXPECT_EQ(read_log_lines(logs()).size(), before + (c.logged ? 1 : 0)) << c.phase;
        EXPECT_EQ(renderer_ready(), c.ready_after) << c.phase;
    }

    auto lines = read_log_lines(logs());
    ASSERT_FALSE(lines.empty());
    // The empty phase logged nothing, so the first line comes from the second row. Its phase ends
    // in a space, which is why the expected message has two spaces before "payload".
    json line = json::parse(lines[0]);
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["source"], "desktop");
    EXPECT_EQ(line["component"], "desktop-app");
    EXPECT_EQ(line["event"], "webview.renderer_startup");
    EXPECT_EQ(line["message"], R"(phase=react.first_frame  payload={"readyState":"loading"})");
}

TEST_F(RendererStartup, each_ready_phase_marks_the_renderer_ready)
{
    for (std::string_view phase : RENDERER_READY_PHASES) {
        // Cleared in each round, or the first phase would make the later checks pass by itself.
        clear_renderer_ready();
        EXPECT_TRUE(report(phase).ok);
        EXPECT_TRUE(renderer_ready()) << phase;
    }
}

TEST_F(RendererStartup, the_watchdog_entries_are_errors_of_the_desktop_app)
{
    // Must exist before the entries are logged, because their messages are also expected on
    // standard error.
    logging::testing::StderrCapture capture;
    log_renderer_ready_timeout("main", "(unavailable)");
    log_renderer_probe_failure("main", "script failed");
    auto lines = read_log_lines(logs());
    // Both functions log one entry each, and the order of the lines is the order of the calls.
    ASSERT_EQ(lines.size(), 2u);
    json timeout = json::parse(lines[0]);
    EXPECT_EQ(timeout["level"], "error");
    EXPECT_EQ(timeout["component"], "desktop-app");
    EXPECT_EQ(timeout["event"], "webview.renderer_ready_timeout");
    EXPECT_EQ(timeout["message"], "window=main url=(unavailable)");
    json probe = json::parse(lines[1]);
    EXPECT_EQ(probe["event"], "webview.renderer_timeout_eval_failed");
    EXPECT_EQ(probe["message"], "window=main error=script failed");
    EXPECT_EQ(capture.text(), "window=main url=(unavailable)\nwindow=main error=script failed\n");
}

} // namespace
} // namespace app
