/*
 * Checks the helpers behind the Gateway parse call as tables of inputs and expected results: the
 * inferred directory, the timeout text and the failure message. One further test changes the
 * process environment to show that the timeout is not cached. No Gateway is involved, and
 * parse_attachment_for_context itself is not exercised.
 */
#include "attachments/attachment_parse.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(AttachmentParseWorkDir, parent_of_the_absolute_local_file_or_path)
{
    struct Case {
        json attachment;
        std::optional<std::string> expected;
    };
    // The first row shows "localFile" winning over "path", and the relative one near the end shows
    // that it wins even when it yields nothing. In "/ /b" the parent keeps its space, since
    // trimming applies to the whole path before it is split.
    std::vector<Case> const cases {
        { { { "localFile", { { "path", "/home/ana/report.pdf" } } }, { "path", "/elsewhere/x" } }, "/home/ana" },
        { { { "path", "/report.pdf" } }, "/" },
        { { { "path", "  /tmp/a/b.txt \t" } }, "/tmp/a" },
        { { { "path", "/tmp/dir/" } }, "/tmp" },
        { { { "path", "/tmp//b" } }, "/tmp" },
        { { { "path", "//b" } }, "/" },
        { { { "path", "/ /b" } }, "/ " },
        { { { "localFile", { { "path", 7 } } }, { "path", "/var/x" } }, "/var" },
        { { { "localFile", "/ignored/x" }, { "path", "/var/x" } }, "/var" },
        { { { "path", "docs/report.pdf" } }, std::nullopt },
        { { { "path", "/" } }, std::nullopt },
        { { { "path", "///" } }, std::nullopt },
        { { { "path", "  " } }, std::nullopt },
        { { { "localFile", { { "path", "relative/x" } } }, { "path", "/abs/x" } }, std::nullopt },
        { { { "name", "x" } }, std::nullopt },
        { json(nullptr), std::nullopt },
        { json::array({ "/a/b" }), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(attachments::infer_attachment_parse_work_dir(c.attachment), c.expected) << c.attachment;
}

TEST(AttachmentParseTimeout, reads_an_unsigned_count_of_milliseconds)
{
    struct Case {
        std::optional<std::string> value;
        runtime::Duration expected;
    };
    runtime::Duration const fallback = 900s;
    // The two longest decimal rows sit on either side of the 64-bit limit: 18446744073709551615
    // still parses and is held to the longest duration, while one more overflows the parser and
    // gives the fallback. The last row is not valid UTF-8 and is refused before any digit is read.
    std::vector<Case> const cases {
        { std::nullopt, fallback },
        { "1500", 1500ms },
        { " +2000 ", 2000ms },
        { "\t42\n", 42ms },
        { "0", fallback },
        { "+0", fallback },
        { "-1", fallback },
        { "1.5", fallback },
        { "soon", fallback },
        { "", fallback },
        { "+", fallback },
        { "++5", fallback },
        { "5 0", fallback },
        { "123456789012345678901", fallback },
        { "18446744073709551616", fallback },
        { "18446744073709551615", runtime::Duration::max() },
        { "9223372036854775", runtime::Duration::max() },
        { std::string("12\xff"), fallback },
    };
    // The unset case has no text to print, so a placeholder names it in a failure message.
    for (auto const& c : cases)
        EXPECT_EQ(attachments::attachment_parser_timeout_from(c.value), c.expected) << c.value.value_or("(unset)");
}

TEST(AttachmentParseTimeout, the_environment_is_read_at_every_call)
{
    ::setenv("ATTACHMENT_PARSER_TIMEOUT_MS", "25", 1);
    // The variable belongs to the whole process, so the test ends by unsetting it and later tests
    // see the default again.
    EXPECT_EQ(attachments::effective_attachment_parser_timeout(), 25ms);
    ::setenv("ATTACHMENT_PARSER_TIMEOUT_MS", "x", 1);
    EXPECT_EQ(attachments::effective_attachment_parser_timeout(), 900s);
    ::unsetenv("ATTACHMENT_PARSER_TIMEOUT_MS");
    EXPECT_EQ(attachments::effective_attachment_parser_timeout(), 900s);
}

TEST(AttachmentParseErrorMessage, parse_error_then_error_then_the_default)
{
    struct Case {
        json reply;
        std::string expected;
    };
    // An empty "parseError" is still a text and hides "error", whereas a number or null is passed
    // over. The array and the bare "ready" string have no keys to look up, so both give the
    // default.
    std::vector<Case> const cases {
        { { { "status", "error" }, { "parseError", "bad pdf" }, { "error", "other" } }, "bad pdf" },
        { { { "parseError", "" }, { "error", "other" } }, "" },
        { { { "parseError", 3 }, { "error", "too big" } }, "too big" },
        { { { "status", "processing" } }, "Gateway attachment.parse failed" },
        { { { "error", nullptr } }, "Gateway attachment.parse failed" },
        { json::array({ "parseError", "x" }), "Gateway attachment.parse failed" },
        { "ready", "Gateway attachment.parse failed" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(attachments::attachment_parse_error_message(c.reply), c.expected) << c.reply;
}

} // namespace
