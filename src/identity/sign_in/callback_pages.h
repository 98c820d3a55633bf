#pragma once

// What the loopback listeners of sign-in and sign-out send back to the
// browser: minimal HTTP/1.1 responses written straight onto the accepted
// socket, and the small result pages of a sign-in.

#include <expected>
#include <string>
#include <string_view>

namespace auth_nemora {

enum class LoginCallbackPageState { Success, Processing, Failed };

// Chinese only for a language of exactly "zh" in any case.
std::string render_login_callback_body(LoginCallbackPageState state, std::string_view language,
    std::string_view member_center_url, bool show_button);

// The fixed English page for a callback that does not end the flow.
std::string_view login_waiting_page();

// The status line, Content-Type, Content-Length (bytes), Connection: close,
// then the body, written to `fd` until every byte is out. Neither reads nor
// closes. Error: "write callback response failed: <error>".
std::expected<void, std::string> write_simple_response(int fd, std::string_view status_line,
    std::string_view content_type, std::string_view body);
std::expected<void, std::string> write_no_content_response(int fd);
std::expected<void, std::string> write_json_ok_response(int fd);
std::expected<void, std::string> write_login_waiting_response(int fd);
std::expected<void, std::string> write_login_callback_response(int fd, LoginCallbackPageState state,
    std::string_view language, std::string_view member_center_url, bool show_button);

} // namespace auth_nemora
