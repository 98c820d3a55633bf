/*
 * Produces the pages a browser sees around a login callback and writes them to a socket as
 * complete HTTP responses. A page state and language select fixed texts and an icon, which
 * render_login_callback_body joins with a shared style and countdown script. The waiting page is a
 * separate constant that uses none of those parts. Every response, HTML, JSON or empty, ends in
 * write_simple_response, which adds the headers and loops until all bytes are sent. Nothing here
 * closes the descriptor, so that stays with the caller.
 */
#include "identity/sign_in/callback_pages.h"

#include "base/string_utils.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace auth_nemora {

namespace {

// Views into string literals, so copies of this struct stay valid for the whole run. An empty
// field marks a part that the state does not show.
struct CallbackPageTexts {
    std::string_view title;
    std::string_view heading;
    std::string_view subline;
    std::string_view button;
    std::string_view close_notice;
};

CallbackPageTexts callback_page_texts(LoginCallbackPageState state, bool chinese)
{
    switch (state) {
    case LoginCallbackPageState::Success:
        return chinese ? CallbackPageTexts { "登录成功", "登录成功", {}, "前往会员中心", "页面将在 60 秒后关闭" }
                       : CallbackPageTexts { "Sign-in complete", "Sign-in complete", {}, "Go to member center",
                             "This page will close in 60 seconds" };
    case LoginCallbackPageState::Processing:
        return chinese ? CallbackPageTexts { "正在完成登录", "正在完成登录", "请返回 Orvex 查看登录结果", {}, "页面将在 60 秒后关闭" }
                       : CallbackPageTexts { "Completing sign-in", "Completing sign-in", "Return to Orvex to view the result", {},
                             "This page will close in 60 seconds" };
    // Failed leaves the switch and gets its texts from the return below. That return also covers a
    // value outside the enumeration, so the function has a result on every path.
    case LoginCallbackPageState::Failed:
        break;
    }
    return chinese ? CallbackPageTexts { "登录失败", "登录失败", {}, {}, "页面将在 60 秒后关闭" }
                   : CallbackPageTexts { "Login Failed", "Sign-in failed", {}, {}, "This page will close in 60 seconds" };
}

// The screen outline shared by the success and failure icons, which each draw their own mark with
// it. Processing draws a clock and does not use it.
constexpr std::string_view SCREEN_SHAPES
    = R"(<rect width="20" height="14" x="2" y="3" rx="2"/><path d="M12 17v4"/><path d="M8 21h8"/>)";

// The name becomes a second CSS class beside "icon". The style sheet has colour rules for "failed"
// and "processing"; "success" has none and keeps the colour of the plain icon rule.
std::string callback_page_icon(LoginCallbackPageState state)
{
    std::string_view name;
    std::string shapes;
    switch (state) {
    case LoginCallbackPageState::Success:
        name = "success";
        // The first piece is made a std::string because a literal and a string_view cannot be
        // joined with +.
        shapes = std::string(R"(<path d="m9 10 2 2 4-4"/>)") + std::string(SCREEN_SHAPES);
        break;
    case LoginCallbackPageState::Processing:
        name = "processing";
        shapes = R"(<path d="M12 6v6l4 2"/><circle cx="12" cy="12" r="9"/>)";
        break;
    case LoginCallbackPageState::Failed:
        name = "failed";
        shapes = std::string(R"(<path d="m14.5 12.5-5-5"/><path d="m9.5 12.5 5-5"/>)") + std::string(SCREEN_SHAPES);
        break;
    }
    return R"(<svg class="icon )" + std::string(name)
        + R"(" viewBox="0 0 24 24" fill="none" aria-hidden="true" xmlns="http://www.w3.org/2000/svg">)" + shapes + "</svg>";
}

// The member-centre URL comes from the page; a serialised URL may still hold
// a quote in its host.
std::string escape_html_attribute(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands it writes are not escaped again: a&"b becomes
    // a&amp;&quot;b. Bytes of multi-byte characters match no case and pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A raw literal ends at the first closing parenthesis followed directly by a double quote. An edit
// that brings those two characters together cuts the string short; the script below has the same
// limit.
constexpr std::string_view CALLBACK_PAGE_STYLE = R"(<style>
:root{--bg:#f4fff9;--text:#171717;--muted:#c7c7c7;--button:#111111;--line:#d9d9d9}
*{box-sizing:border-box}
html,body{height:100%;min-height:100%;margin:0}
body{overflow:hidden;color:var(--text);background:var(--bg);font-family:-apple-system,BlinkMacSystemFont,"SF Pro Display","PingFang SC","Segoe UI",sans-serif}
.page{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:32px}
.panel{display:flex;flex-direction:column;align-items:center;width:min(100%,260px)}
.icon{width:64px;height:64px;color:var(--text);stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}
.icon.failed{color:#c2410c}
.icon.processing{color:#171717}
h1{margin:18px 0 0;font-size:28px;line-height:1.2;font-weight:760;letter-spacing:0}
.subline{margin:12px 0 0;color:#737373;font-size:15px;line-height:1.5;text-align:center}
.actions{margin-top:36px;display:grid;gap:19px;width:211px}
.button{appearance:none;display:inline-flex;align-items:center;justify-content:center;width:211px;height:58px;border:1px solid var(--button);border-radius:14px;background:var(--button);color:#ffffff;cursor:pointer;text-decoration:none;font-size:22px;font-weight:650;line-height:1;letter-spacing:0;transition:transform 140ms ease,opacity 140ms ease,border-color 140ms ease}
.button:hover{transform:translateY(-1px);opacity:.92}
.button.secondary{background:#ffffff;color:var(--text);border-color:var(--line)}
.countdown{display:flex;align-items:center;justify-content:center;width:211px;min-height:30px;margin-top:29px;border-radius:999px;background:rgba(17,17,17,.035);color:var(--muted);font-size:15px;font-weight:500;line-height:1}
@media (max-width:640px){.page{padding:24px}.panel{width:min(100%,232px)}.actions,.button,.countdown{width:100%}.button{height:54px;font-size:20px}h1{margin-bottom:32px;font-size:26px}}
</style>)";

// The script sits in the head, before the countdown element exists, so it waits for the load
// event. It redraws the notice from 60 down and, on the 60th tick, tries to close the window.
// Browsers may refuse that for a window no script opened, so it also moves to a blank page. The 60
// is repeated in every close notice, which shows until the script runs or when scripts are off;
// change them together.
constexpr std::string_view CALLBACK_PAGE_SCRIPT = R"(<script>
window.addEventListener("load",function(){var el=document.getElementById("countdown");var n=60;var zh=document.documentElement.lang==="zh-CN";
function render(){if(el){el.textContent=zh?"页面将在 "+n+" 秒后关闭":"This page will close in "+n+" seconds";}}
render();var timer=setInterval(function(){n-=1;if(n<=0){clearInterval(timer);window.close();window.location.replace("about:blank");}else{render();}},1000);});
</script>)";

// Complete in itself, with its own style and no script, so it neither counts down nor reloads. The
// text is English whatever the login language is.
constexpr std::string_view LOGIN_WAITING_PAGE = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvex</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;color:#e6f1ff;font-family:system-ui,sans-serif;background:radial-gradient(circle at 12% 8%,rgba(125,211,252,.18),transparent 42%),linear-gradient(135deg,#0b1a3a 0%,#10264f 55%,#071126 100%)}
.card{max-width:520px;margin:8px;padding:3em;border-radius:22px;background:rgba(10,20,44,.72);border:1px solid rgba(147,197,253,.28);box-shadow:0 30px 80px rgba(0,0,0,.45);backdrop-filter:blur(14px)}
.eyebrow{display:inline-flex;align-items:center;gap:8px;padding:4px 12px;border-radius:999px;background:rgba(34,211,238,.12);color:#67e8f9;font-size:12px;letter-spacing:.12em;text-transform:uppercase}
.dot{width:8px;height:8px;border-radius:50%;background:#4ade80;box-shadow:0 0 10px #4ade80}
h1{margin:18px 0 10px;font-size:34px;line-height:1.1;letter-spacing:-.02em}
p{margin:0;color:#a9b8d3;font-size:16px;line-height:1.6}
</style>
</head>
<body>
<section class="card">
<div class="eyebrow"><span class="dot"></span>Orvex</div>
<h1>Waiting for sign-in</h1>
<p>Authorization is still in progress. Please wait a moment...</p>
</section>
</body>
</html>
)";

} // namespace

// Of the caller's values only the member-centre URL is written into the page, and it is escaped
// first. State and language merely choose between fixed texts, which go in as they are.
std::string render_login_callback_body(LoginCallbackPageState state, std::string_view language,
    std::string_view member_center_url, bool show_button)
{
    // Matches the bare code in either case: "zh" and "ZH" give the Chinese page, while "zh-CN" or
    // an empty language gives the English one.
    bool const chinese = language.size() == 2 && string_utils::equals_ascii_case_insensitive(language, "zh");
    CallbackPageTexts const texts = callback_page_texts(state, chinese);
    std::string subline;
    if (state == LoginCallbackPageState::Processing)
        subline = R"(<p class="subline">)" + std::string(texts.subline) + "</p>";
    std::string actions;
    // Both conditions are needed, because only the success texts have a button label. In other
    // states show_button has no effect.
    if (state == LoginCallbackPageState::Success && show_button)
        actions = R"(<div class="actions"><a class="button" href=")" + escape_html_attribute(member_center_url)
            + R"(" target="_blank" rel="noreferrer">)" + std::string(texts.button) + "</a></div>";
    std::string page;
    page.reserve(4096);
    page += "<!doctype html>\n<html lang=\"";
    // The script compares the page language with exactly "zh-CN", so changing this value alone
    // would turn the countdown English on a Chinese page.
    page += chinese ? "zh-CN" : "en";
    page += "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    page += texts.title;
    page += "</title>\n";
    page += CALLBACK_PAGE_STYLE;
    page += "\n";
    page += CALLBACK_PAGE_SCRIPT;
    // The section takes its accessible name from the heading through this id, so it has to match
    // the id on the h1 below.
    page += "\n</head>\n<body>\n<main class=\"page\"><section class=\"panel\" aria-labelledby=\"login-status-title\">";
    page += callback_page_icon(state);
    page += "<h1 id=\"login-status-title\">";
    page += texts.heading;
    page += "</h1>";
    page += subline;
    page += actions;
    page += "<div class=\"countdown\" id=\"countdown\">";
    page += texts.close_notice;
    page += "</div></section></main>\n</body>\n</html>\n";
    return page;
}

// The view points at a constant and stays valid for the whole run.
std::string_view login_waiting_page()
{
    return LOGIN_WAITING_PAGE;
}

// The status line comes without its line ending, which is added here. Headers and body go into one
// buffer, so a single offset tracks progress across both.
std::expected<void, std::string> write_simple_response(int fd, std::string_view status_line,
    std::string_view content_type, std::string_view body)
{
    std::string bytes;
    bytes.reserve(body.size() + 128);
    bytes += status_line;
    bytes += "\r\nContent-Type: ";
    bytes += content_type;
    bytes += "\r\nContent-Length: ";
    // Counts bytes, as HTTP requires, not characters: a Chinese character in the body usually adds
    // 3.
    bytes += std::to_string(body.size());
    bytes += "\r\nConnection: close\r\n\r\n";
    bytes += body;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the buffer: with 5000 bytes and 3000 accepted, the next round
        // sends the remaining 2000 from offset 3000. MSG_NOSIGNAL turns a browser that has already
        // gone away into an EPIPE error instead of a SIGPIPE that could end the process.
        ssize_t const n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A signal arrived before any byte was taken, so the same range is tried again. Any other
        // error ends the write, including EAGAIN on a non-blocking socket, and part of the
        // response may already be out.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected("write callback response failed: " + std::string(std::strerror(errno)));
        // The buffer is not empty here, so a zero would mean no progress, and going round again
        // could loop forever.
        if (n == 0)
            return std::unexpected(std::string("write callback response failed: write zero"));
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_no_content_response(int fd)
{
    return write_simple_response(fd, "HTTP/1.1 204 No Content", "text/plain", "");
}

// The body is 11 bytes, so the response carries "Content-Length: 11".
std::expected<void, std::string> write_json_ok_response(int fd)
{
    return write_simple_response(fd, "HTTP/1.1 200 OK", "application/json; charset=utf-8", R"({"ok":true})");
}

std::expected<void, std::string> write_login_waiting_response(int fd)
{
    return write_simple_response(fd, "HTTP/1.1 200 OK", "text/html; charset=utf-8", LOGIN_WAITING_PAGE);
}

// A failed login is also sent as 200; the outcome shows only in the page. The rendered string is a
// temporary that lives until the call returns, long enough for the view passed on.
std::expected<void, std::string> write_login_callback_response(int fd, LoginCallbackPageState state,
    std::string_view language, std::string_view member_center_url, bool show_button)
{
    return write_simple_response(fd, "HTTP/1.1 200 OK", "text/html; charset=utf-8",
        render_login_callback_body(state, language, member_center_url, show_button));
}

} // namespace auth_nemora
