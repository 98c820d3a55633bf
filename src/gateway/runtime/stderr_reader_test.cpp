/*
 * Checks how the child's standard error is sorted into info and warning, which values turn debug
 * mode on, and how a stream becomes log entries and page events. The classification and switch
 * tests call their functions on literal input. The drain tests share a fixture whose state records
 * emitted events, so they can compare what would reach the page. Two of them push real bytes
 * through a pipe and a line reader; the third scripts the read results, so that errors fall
 * between lines.
 */
#include "gateway/runtime/stderr_reader.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using namespace gateway_runtime;

TEST(StderrClassification, routine_reports_are_info_everything_else_a_warning)
{
    struct Case {
        std::string line;
        bool warning;
    };
    // The rows pin the edges of the rule. "auth.retry" is info while "auth.retry_wait" warns, and
    // "model.ERROR" is info because the suffix match is case-sensitive. An event that is not a
    // string, or a JSON array, still counts as a routine report. The prefix needs a space and then
    // JSON after it, so a missing space or an empty rest is a warning.
    Case const cases[] = {
        { R"([orvex-provider] {"event":"auth.retry_wait"})", true },
        { R"([orvex-provider] {"event":"auth.retry"})", false },
        { R"([orvex-provider] {"event":"model.error"})", true },
        { R"([orvex-provider] {"event":"model_error"})", true },
        { R"([orvex-provider] {"event":"stream.failed"})", true },
        { R"([orvex-provider] {"event":"stream_failed"})", true },
        { R"([orvex-provider] {"event":"auth_retry_wait"})", true },
        { R"([orvex-provider] {"event":"model.ERROR"})", false },
        { R"([orvex-provider] {"event":7})", false },
        { R"([orvex-provider]  [1, 2] )", false },
        { R"([orvex-cua] {"step":3})", false },
        { R"([orvex-cua] {"event":"click.failed"})", true },
        { "[orvex-cua] clicked the button", true },
        { R"([orvex-provider]{"event":"auth.retry"})", true },
        { "[orvex-provider] ", true },
        { "ok", true },
        { "[orvex-cua]", true },
        { "a plain line of text from node", true },
        { R"({"event":"auth.retry"})", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(gateway_stderr_is_warning(c.line), c.warning) << c.line;
}

TEST(StderrDebugSwitch, one_or_true_in_any_case)
{
    EXPECT_TRUE(gateway_debug_enabled({ "ORVEX_DEBUG=1" }));
    EXPECT_TRUE(gateway_debug_enabled({ "ORVEX_DEBUG=True" }));
    EXPECT_FALSE(gateway_debug_enabled({ "ORVEX_DEBUG=yes" }));
    // The value is not trimmed, so a leading space leaves debug off, as does a missing variable.
    EXPECT_FALSE(gateway_debug_enabled({ "ORVEX_DEBUG= 1" }));
    EXPECT_FALSE(gateway_debug_enabled({}));
}

// Owns copies, because the callback receives only a view and a reference.
struct Recorded {
    std::string name;
    nlohmann::json payload;
};

class StderrDrain : public logging::testing::LogTest {
protected:
    // The callback writes to m_events, which is built after m_state and destroyed before it, so
    // events may be emitted only while both are alive.
    GatewayRuntimeState m_state { [this](std::string_view name, nlohmann::json const& payload)
                                      -> std::expected<void, std::string> {
        m_events.push_back({ std::string(name), payload });
        return {};
    } };
    std::vector<Recorded> m_events;

    void drain(std::string const& bytes, bool debug)
    {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // Everything is written before anything reads, so the input must fit in the pipe's buffer
        // or this call would block. The write end is then closed to give the reader its end of
        // stream; without that the drain would not return.
        ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(ends[1]);
        auto reader = runtime::LineReader::create(runtime::Fd(ends[0]), 8192);
        ASSERT_TRUE(reader);
        drain_gateway_stderr(m_state, 4242, [&] { return reader->read_line(); }, debug);
    }
};

// Five lines come out: the carriage return is dropped with its newline, the blank line is kept as
// an empty message, and the final line counts without a newline. The invalid byte 0xFF becomes
// U+FFFD, which is EF BF BD in UTF-8.
TEST_F(StderrDrain, debug_emits_every_line_as_read)
{
    drain("first\r\n[orvex-cua] {\"step\":1}\n\nbad \xFF byte\nlast without newline", true);
    std::vector<std::string> messages;
    for (auto const& e : m_events) {
        EXPECT_EQ(e.name, "gateway:debug");
        EXPECT_EQ(e.payload["pid"], 4242);
        EXPECT_EQ(e.payload["source"], "gateway-stderr");
        EXPECT_EQ(e.payload.size(), 3u);
        messages.push_back(e.payload["message"]);
    }
    EXPECT_EQ(messages, (std::vector<std::string> { "first", "[orvex-cua] {\"step\":1}", "", "bad \xEF\xBF\xBD byte",
                            "last without newline" }));
}

TEST_F(StderrDrain, without_debug_nothing_reaches_the_page)
{
    drain("one\ntwo\n", false);
    EXPECT_TRUE(m_events.empty());
}

TEST_F(StderrDrain, a_failed_read_is_logged_once_and_draining_goes_on)
{
    using Read = std::expected<std::optional<std::string>, runtime::IoError>;
    runtime::IoError const failed { runtime::IoErrorKind::Failed, EIO };
    // Six results: a line, two errors in a row, a second line, a third error, then the end of the
    // stream.
    std::deque<Read> reads { std::optional<std::string>("before"), std::unexpected(failed), std::unexpected(failed),
        std::optional<std::string>("after"), std::unexpected(failed), std::optional<std::string>() };
    drain_gateway_stderr(
        m_state, 4242,
        [&]() -> Read {
            // Copied before the pop, which would invalidate a reference to the front. The drain
            // must stop at the end marker, since another call would find the deque empty.
            auto next = reads.front();
            reads.pop_front();
            return next;
        },
        true);
    EXPECT_TRUE(reads.empty()) << "read up to the end of the stream";

    std::vector<std::string> messages;
    for (auto const& e : m_events)
        messages.push_back(e.payload["message"]);
    EXPECT_EQ(messages, (std::vector<std::string> { "before", "after" }));
    int failures = 0;
    // Each matching line adds one. Three reads failed, yet the total must be one, even with a good
    // line between the failures.
    for (auto const& line : logging::testing::read_log_lines(logs()))
        failures += line.find("Gateway stderr read failed: Input/output error") != std::string::npos;
    EXPECT_EQ(failures, 1);
}

} // namespace
