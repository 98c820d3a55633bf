/*
 * Builds and sends the two feedback requests, a multipart upload of one file and a JSON submit
 * that refers to uploaded files by id. Both follow the same path: trim and check the input,
 * resolve the endpoint, log it, build the request, add the permitted caller headers and hand over
 * to a shared finishing step. Input errors return before anything is logged or sent. The media
 * type of an upload goes through a small hand-written parser first.
 */
#include "identity/sign_in/feedback_api.h"

#include "identity/transport/service_call.h"
#include "base/string_utils.h"

#include <array>

namespace auth_nemora {

namespace {

constexpr std::string_view DEFAULT_FEEDBACK_TYPE = "application/octet-stream";
constexpr std::array<std::string_view, 3> FEEDBACK_HEADER_NAMES { "x-nemora-user-id", "x-nemora-username",
    "x-nemora-company-id" };

// Tells whether a byte may appear in an HTTP token, the form that types, subtypes, parameter names
// and unquoted values share. Bytes of 0x80 and above are refused, so non-ASCII text ends a token.
bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Length of the token at the start of the text; 0 means there is none, which the parser below
// treats as an error wherever a token is required.
std::size_t token_length(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && is_tchar(static_cast<unsigned char>(text[n])))
        ++n;
    return n;
}

std::string_view skip_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Turns the outcome of a call into the result for the caller. A failed send passes its error on, a
// status outside success becomes an error text with the given label, and only a success has its
// body unwrapped.
std::expected<nlohmann::ordered_json, std::string> finish_feedback_call(ServiceCall const& call, net_http::Request request,
    net_http::Url const& url, std::optional<std::string_view> execution_id, std::string_view error_label)
{
    auto answer = send_service_call(call, std::move(request), url, execution_id);
    if (!answer)
        return std::unexpected(answer.error());
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(url, *answer, error_label));
    return data_or_whole(std::move(answer->body));
}

} // namespace

// Consumes the text from the left: type, "/", subtype, then one ";name=value" per turn of the
// loop. For "text/plain; charset=utf-8" the type takes 4 characters and the subtype 5; the loop
// then skips "; ", reads the name "charset" and the value "utf-8", and finds the text empty.
std::optional<std::string> media_type_problem(std::string_view text)
{
    std::size_t const type = token_length(text);
    // The size test has to come before the index: a text of only token characters, such as "text",
    // gives a length equal to its size, and there is no character to read there.
    if (type == 0 || type == text.size() || text[type] != '/')
        return "expected type/subtype";
    text.remove_prefix(type + 1);
    std::size_t const subtype = token_length(text);
    if (subtype == 0)
        return "expected type/subtype";
    text.remove_prefix(subtype);
    for (;;) {
        // Spaces and tabs are allowed around ";" but not around "=", so "a/b; c =d" is an invalid
        // parameter.
        text = skip_spaces(text);
        if (text.empty())
            return std::nullopt;
        if (text.front() != ';')
            return "invalid character after the subtype";
        text = skip_spaces(text.substr(1));
        // A trailing ";" with nothing after it is accepted, as in "text/plain;".
        if (text.empty())
            return std::nullopt;
        std::size_t const name = token_length(text);
        if (name == 0 || name == text.size() || text[name] != '=')
            return "invalid parameter";
        text.remove_prefix(name + 1);
        // A quoted value may hold spaces and ";" and may be empty, unlike an unquoted one. The
        // scan starts at 1, behind the opening quote.
        if (!text.empty() && text.front() == '"') {
            std::size_t at = 1;
            for (; at < text.size() && text[at] != '"'; ++at) {
                unsigned char const c = static_cast<unsigned char>(text[at]);
                // Steps over the escaped character so that \" does not end the value. In "a\"b"
                // with its outer quotes, the scan goes from the backslash at 2 to the b at 4 and
                // stops at the closing quote at 5.
                if (c == '\\')
                    ++at;
                else if ((c < 0x20 && c != '\t') || c == 0x7F)
                    return "invalid parameter value";
            }
            // Needs >= rather than ==, because a backslash as the last character moves the
            // position one past the size.
            if (at >= text.size())
                return "unterminated parameter value";
            text.remove_prefix(at + 1);
        } else {
            std::size_t const value = token_length(text);
            if (value == 0)
                return "invalid parameter value";
            text.remove_prefix(value);
        }
    }
}

void apply_nemora_feedback_headers(net_http::Request& request, CallerHeaders const* headers)
{
    apply_allowed_caller_headers(request, headers, FEEDBACK_HEADER_NAMES);
}

// The trimmed values are views into the caller's strings, which have to stay alive until the call
// returns. The name and the type are copied when the form is built.
std::expected<nlohmann::ordered_json, std::string> nemora_feedback_upload_v2(FeedbackUpload const& upload)
{
    std::string_view const bearer = string_utils::trim(upload.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const name = string_utils::trim(upload.name);
    // A NUL would cut the name where the form part is written.
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return std::unexpected("Nemora feedback upload requires file name");
    auto url = nemora_endpoint(upload.base, FEEDBACK_UPLOAD_PATH);
    if (!url)
        return std::unexpected(url.error());
    log_nemora_endpoint("auth.feedback.upload_v2", "Nemora feedback upload name=" + printable_log_text(name), *url);
    std::string_view type = string_utils::trim(upload.mime_type.value_or(""));
    // A blank type is treated like an absent one and gets the default instead of being rejected.
    if (type.empty())
        type = DEFAULT_FEEDBACK_TYPE;
    if (auto problem = media_type_problem(type))
        return std::unexpected("set Nemora feedback upload MIME failed: " + *problem);

    net_http::Request request { .method = "POST", .url = url->text() };
    request.headers.push_back({ "Authorization", "Bearer " + std::string(bearer) });
    // The bytes are copied into the request, so the caller's buffer is not changed and a second
    // copy exists while the form is built. A null pointer uploads an empty file rather than
    // failing.
    std::string content;
    if (upload.bytes)
        content.assign(upload.bytes->begin(), upload.bytes->end());
    request.form = std::vector<net_http::FormPart> {
        { .name = "file", .data = std::move(content), .file_name = std::string(name), .content_type = std::string(type) },
        { .name = "is_public", .data = upload.is_public ? "true" : "false" },
    };
    apply_nemora_feedback_headers(request, upload.headers);
    // Both limits are five minutes, ten times those of the submit call, since this request carries
    // a whole file.
    ServiceCall const call {
        .client_timeout = std::chrono::seconds(300),
        .budget = std::chrono::seconds(300),
        .action = "feedback_upload",
        .read_label = "Nemora feedback upload",
        .client_name = "Nemora feedback upload",
        .send_label = "Nemora feedback upload request",
        .send_failure = SendFailureText::FeedbackCode,
    };
    return finish_feedback_call(call, std::move(request), *url, upload.execution_id, "feedback upload request");
}

std::expected<nlohmann::ordered_json, std::string> nemora_feedback_submit_v2(FeedbackSubmit const& submit)
{
    std::string_view const bearer = string_utils::trim(submit.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const description = string_utils::trim(submit.description);
    if (description.empty())
        return std::unexpected("Nemora feedback submit requires description");
    auto url = nemora_endpoint(submit.base, FEEDBACK_SUBMIT_PATH);
    if (!url)
        return std::unexpected(url.error());
    log_nemora_endpoint("auth.feedback.submit_v2", "Nemora feedback submit", *url);
    // The id list is always present in the body: a null pointer is sent as an empty array, not as
    // null or a missing member. The description goes out trimmed.
    nlohmann::json const body {
        { "attachment_file_ids", submit.attachment_file_ids ? nlohmann::json(*submit.attachment_file_ids) : nlohmann::json::array() },
        { "description", description },
    };
    net_http::Request request = nemora_json_request("POST", *url, bearer, json_body_text(body));
    apply_nemora_feedback_headers(request, submit.headers);
    ServiceCall const call {
        .client_timeout = std::chrono::seconds(30),
        .budget = std::chrono::seconds(30),
        .action = "feedback_submit",
        .read_label = "Nemora feedback submit",
        .client_name = "Nemora feedback submit",
        .send_label = "Nemora feedback submit request",
        .send_failure = SendFailureText::FeedbackCode,
    };
    // From here on the submit shares the upload's handling of failures and answers; only the label
    // in the error text differs.
    return finish_feedback_call(call, std::move(request), *url, submit.execution_id, "feedback submit request");
}

} // namespace auth_nemora
