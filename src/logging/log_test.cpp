/*
 * Runs log_with_level inside the temporary HOME that LogTest sets up, then looks at its two
 * outputs: the lines in the log files and the echo on standard error. Files are read through
 * read_log_lines, which drains the writer first, so an entry need not be on disk when the call
 * returns. The outputs are checked separately because either can occur without the other.
 */
#include "logging/log.h"
#include "logging/log_config.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using logging::NativeLevel;
using logging::testing::LogTest;
using logging::testing::read_log_lines;
using nlohmann::json;

TEST_F(LogTest, native_entries_carry_the_native_source)
{
    // The outer spaces are there to show that the written message is trimmed.
    logging::log_with_level(NativeLevel::Warn, "gateway-runtime", "gateway.warn", "  restarting  ");
    auto const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    json const line = json::parse(lines[0]);
    EXPECT_EQ(line["source"], "desktop");
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["component"], "gateway-runtime");
    EXPECT_EQ(line["event"], "gateway.warn");
    EXPECT_EQ(line["message"], "restarting");
}

TEST_F(LogTest, native_messages_echo_to_stderr_at_error_or_when_debugging)
{
    // Errors echo whatever ORVEX_DEBUG says. Lower levels need an accepted value: "1" and "TRUE"
    // count, " 1" with its space and "yes" do not.
    struct Case {
        NativeLevel level;
        char const* debug;
        bool echoed;
    } const cases[] = {
        { NativeLevel::Error, nullptr, true },
        { NativeLevel::Error, "0", true },
        { NativeLevel::Info, nullptr, false },
        { NativeLevel::Warn, nullptr, false },
        { NativeLevel::Info, "1", true },
        { NativeLevel::Warn, "TRUE", true },
        { NativeLevel::Info, " 1", false },
        { NativeLevel::Info, "yes", false },
    };
    for (auto const& c : cases) {
        c.debug ? setenv("ORVEX_DEBUG", c.debug, 1) : unsetenv("ORVEX_DEBUG");
        // A new capture truncates its file, so each case sees only its own echo. Unlike the log
        // line, the echo keeps the outer spaces.
        logging::testing::StderrCapture capture;
        logging::log_with_level(c.level, "desktop-app", "app.test", "  the message  ");
        EXPECT_EQ(capture.text(), c.echoed ? "  the message  \n" : "") << (c.debug ? c.debug : "(unset)");
    }
    EXPECT_EQ(read_log_lines(logs()).size(), std::size(cases));
}

TEST_F(LogTest, an_error_is_echoed_even_when_its_level_is_not_written)
{
    // With only "debug" enabled the error is left out of the files, yet it must still reach
    // standard error.
    logging::set_runtime_log_config(true, std::vector<std::string> { "debug" });
    logging::testing::StderrCapture capture;
    logging::log_with_level(NativeLevel::Error, "desktop-app", "app.failed", "it broke");
    EXPECT_EQ(capture.text(), "it broke\n");
    EXPECT_TRUE(read_log_lines(logs()).empty());
}

TEST_F(LogTest, an_unwritable_log_never_troubles_the_caller)
{
    // A regular file where the application directory belongs keeps the logs directory from being
    // created beneath it.
    logging::testing::write_file(app_home(), "a regular file");
    logging::testing::StderrCapture capture;
    logging::log_with_level(NativeLevel::Error, "desktop-app", "app.failed", "still echoed");
    logging::log_with_level(NativeLevel::Info, "desktop-app", "app.info", "dropped");
    EXPECT_EQ(capture.text(), "still echoed\n");

    // /proc takes no new directories, and afterwards HOME is gone altogether. Nothing is asserted:
    // the calls just have to return normally.
    setenv("HOME", "/proc", 1);
    logging::log_with_level(NativeLevel::Warn, "desktop-app", "app.warn", "dropped");
    unsetenv("HOME");
    logging::log_with_level(NativeLevel::Warn, "desktop-app", "app.warn", "dropped");
}

} // namespace
