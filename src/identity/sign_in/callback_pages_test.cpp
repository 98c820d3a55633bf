/*
 * Checks the sign-in result pages as text and the HTTP responses as exact bytes. The page tests
 * render a body and pull single elements out of it with regular expressions, so a change in markup
 * shows up as a named element that no longer matches. The response tests run each writer over a
 * local socket pair and compare all that reaches the other end. The last test closes the peer
 * first to exercise the error path.
 */
#include "identity/sign_in/callback_pages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace auth_nemora {
namespace {

// Returns the first capture group of the first match. A pattern that matches nothing gives
// "<missing>", which equals none of the expected values, so an absent element fails the comparison
// and shows up in its output.
std::string page_element_text(std::string const& page, std::string const& pattern)
{
    std::smatch match;
    if (!std::regex_search(page, match, std::regex(pattern)))
        return "<missing>";
    return match[1];
}

TEST(CallbackPages, EveryStateLanguageAndFlag)
{
    using S = LoginCallbackPageState;
    struct Row {
        S state;
        std::string_view language;
        bool flag;
        std::string lang, title, heading, icon;
        bool subline, button;
    };
    // The button needs both Success and the flag: Processing with the flag set still expects none.
    // "ZH" selects Chinese while "zh-CN" falls back to English, although "zh-CN" is the lang
    // attribute of the Chinese page.
    Row const rows[] = {
        { S::Success, "en", true, "en", "Sign-in complete", "Sign-in complete", "icon success", false, true },
        { S::Success, "en", false, "en", "Sign-in complete", "Sign-in complete", "icon success", false, false },
        { S::Success, "ZH", true, "zh-CN", "登录成功", "登录成功", "icon success", false, true },
        { S::Success, "zh-CN", true, "en", "Sign-in complete", "Sign-in complete", "icon success", false, true },
        { S::Processing, "", true, "en", "Completing sign-in", "Completing sign-in", "icon processing", true, false },
        { S::Processing, "zh", false, "zh-CN", "正在完成登录", "正在完成登录", "icon processing", true, false },
        { S::Failed, "en", true, "en", "Login Failed", "Sign-in failed", "icon failed", false, false },
        { S::Failed, "zH", false, "zh-CN", "登录失败", "登录失败", "icon failed", false, false },
    };
    for (auto const& row : rows) {
        std::string const page = render_login_callback_body(row.state, row.language, "https://w.example/account", row.flag);
        SCOPED_TRACE(std::string(row.language) + " " + row.title);
        EXPECT_TRUE(page.starts_with("<!doctype html>"));
        // The backslash before the last quote keeps the raw string open, since a bare )" would end
        // it there. The regular expression reads \" as a plain quote.
        EXPECT_EQ(page_element_text(page, R"(<html lang="([^"]*)\")"), row.lang);
        EXPECT_EQ(page_element_text(page, "<title>([^<]*)</title>"), row.title);
        EXPECT_EQ(page_element_text(page, R"(<h1 id="login-status-title">([^<]*)</h1>)"), row.heading);
        EXPECT_EQ(page_element_text(page, R"(<svg class="([^"]*)\")"), row.icon);
        EXPECT_EQ(page.find(R"(class="subline")") != std::string::npos, row.subline);
        EXPECT_EQ(page.find(R"(<div class="actions">)") != std::string::npos, row.button);
        if (row.button)
            EXPECT_EQ(page_element_text(page, R"(<a class="button" href="([^"]*)\")"), "https://w.example/account");
        EXPECT_EQ(page_element_text(page, R"(<div class="countdown" id="countdown">([^<]*)</div>)"),
            row.lang == "zh-CN" ? "页面将在 60 秒后关闭" : "This page will close in 60 seconds");
    }
}

TEST(CallbackPages, MemberCenterHrefCannotLeaveItsAttribute)
{
    std::string const page = render_login_callback_body(LoginCallbackPageState::Success, "en",
        R"(https://a"b<c>'&/x)", true);
    // Each special character is escaped exactly once. If "&" were replaced after the others, the
    // quote would come out as &amp;quot; instead of &quot;.
    EXPECT_NE(page.find(R"(href="https://a&quot;b&lt;c&gt;&#39;&amp;/x")"), std::string::npos);
}

TEST(CallbackPages, WaitingPageIsFixed)
{
    // Pins the length in bytes, so any edit to the page's text or markup has to update this
    // number.
    EXPECT_EQ(login_waiting_page().size(), 1298u);
    EXPECT_NE(login_waiting_page().find("<h1>Waiting for sign-in</h1>"), std::string_view::npos);
    EXPECT_NE(login_waiting_page().find("Authorization is still in progress. Please wait a moment..."), std::string_view::npos);
}

// Writes first and reads afterwards on the same thread, so a response has to fit into the socket's
// buffer or the write would block for good. Closing the written end is what ends the read loop.
std::string written_bytes(auto write)
{
    int fds[2];
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto result = write(fds[0]);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    ::close(fds[0]);
    std::string out;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[1]);
    return out;
}

TEST(CallbackPages, ResponseBytes)
{
    EXPECT_EQ(written_bytes([](int fd) { return write_no_content_response(fd); }),
        "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(written_bytes([](int fd) { return write_json_ok_response(fd); }),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
        "{\"ok\":true}");
    // Rendered separately with the same arguments, so the comparison below also requires rendering
    // to be deterministic.
    std::string const page = render_login_callback_body(LoginCallbackPageState::Failed, "zh", "", false);
    std::string const bytes = written_bytes([](int fd) {
        return write_login_callback_response(fd, LoginCallbackPageState::Failed, "zh", "", false);
    });
    EXPECT_EQ(bytes, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size())
            + "\r\nConnection: close\r\n\r\n" + page);
    // Chinese texts: the length counts bytes, not characters.
    EXPECT_NE(page.find("登录失败"), std::string::npos);
}

// The write has to report the broken connection as an error value. A SIGPIPE with its default
// action would end the test process before the checks run.
TEST(CallbackPages, WriteToAClosedPeerFails)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    auto result = write_json_ok_response(fds[0]);
    ::close(fds[0]);
    // ASSERT stops here on an unexpected success, as error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("write callback response failed: ")) << result.error();
}

} // namespace
} // namespace auth_nemora
