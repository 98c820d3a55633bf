/*
 * Turns the outcome of service calls into log entries and into the error texts handed back to
 * callers. Text from a URL passes through redacted_url_for_log first, so queries, fragments and
 * user info stay out of the logs. log_nemora_network and log_nemora_endpoint queue their entries
 * with write_log_later, while the error mappers go through log_with_level. The helpers that read a
 * failed reply's JSON accept a payload of any shape and yield nothing when the expected member is
 * missing or is not a string.
 */
#include "identity/transport/http_transport.h"

#include "base/string_utils.h"
#include "logging/log.h"
#include "logging/log_config.h"
#include "logging/log_writer.h"

#include <cstdio>

namespace auth_nemora {

namespace {

using nlohmann::json;

void echo(std::string line)
{
    // One write, so lines of several threads never mix.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Looks in order at error.message, at error itself when it is a string, then at the top-level
// message. An error object without a string message still falls through:
// {"error":{"code":"X"},"message":"m"} gives "m".
std::optional<std::string> service_message(json const& payload)
{
    // Points into payload, so nothing is copied until the choice is made.
    json const* found = nullptr;
    if (payload.is_object()) {
        auto error = payload.find("error");
        if (error != payload.end() && error->is_object() && error->contains("message") && (*error)["message"].is_string())
            found = &(*error)["message"];
        else if (error != payload.end() && error->is_string())
            found = &*error;
        else if (payload.contains("message") && payload["message"].is_string())
            found = &payload["message"];
    }
    if (!found)
        return std::nullopt;
    return string_utils::non_empty_string(found->get_ref<std::string const&>());
}

// Reads the code from a nested error object and nowhere else; a top-level code is ignored.
std::optional<std::string> error_code(json const& payload)
{
    if (!payload.is_object())
        return std::nullopt;
    auto error = payload.find("error");
    if (error == payload.end() || !error->is_object())
        return std::nullopt;
    auto code = error->find("code");
    if (code == error->end() || !code->is_string())
        return std::nullopt;
    return code->get<std::string>();
}

// Yields the id only if it has 1 to 128 characters, starts with a letter or digit and otherwise
// holds letters, digits, "-" or "_". Anything else becomes JSON null, which the caller places
// directly in its reply object.
json connector_execution_id(json const& payload)
{
    if (!payload.is_object() || !payload.contains("execution_id") || !payload["execution_id"].is_string())
        return nullptr;
    std::string const& id = payload["execution_id"].get_ref<std::string const&>();
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 0x7F may have.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (id.empty() || id.size() > 128 || !word(id.front()))
        return nullptr;
    for (char c : id) {
        if (!word(c) && c != '-' && c != '_')
            return nullptr;
    }
    return id;
}

// Logs the failure with its redacted endpoint, but returns a shorter text holding just the label
// and code. The transport's own message goes into neither.
std::string send_error_text(net_http::TransportError const& error, net_http::Url const& url, std::string_view label,
    std::string_view event)
{
    // Timeout is tested first, so an error flagged both timeout and connect is reported as
    // network_timeout.
    std::string const code = error.timeout ? "network_timeout" : error.connect ? "network_unreachable" : "network_error";
    logging::log_with_level(logging::NativeLevel::Error, "nemora-auth", event,
        std::string(label) + " failed code=" + code + " timeout=" + (error.timeout ? "true" : "false")
            + " connect=" + (error.connect ? "true" : "false") + " endpoint=" + redacted_url_for_log(url));
    return std::string(label) + " failed: " + code;
}

} // namespace

namespace {

// User info shows as "@" and a fragment as "#" in the text; a URL with
// neither and no query is written as it is.
bool is_its_own_redacted_form(net_http::Url const& url)
{
    // May answer false for a URL that needs no change, such as one with "@" in its path; that
    // costs a copy in the caller but leaks nothing.
    return url.text().find_first_of("@#") == std::string::npos && !url.has_query();
}

} // namespace

std::string redacted_url_for_log(net_http::Url const& url)
{
    if (is_its_own_redacted_form(url))
        return url.text();
    net_http::Url copy(url);
    // Must be read before set_query drops the query, or the marker below would never be added.
    bool const had_query = copy.has_query();
    copy.set_query(std::nullopt);
    copy.clear_fragment();
    copy.clear_user_info();
    // Taken after the fragment is gone, so the marker lands at the end: "/a?x=1#f" becomes
    // "/a?query=redacted".
    std::string text = copy.text();
    if (had_query)
        text += "?query=redacted";
    return text;
}

// elapsedMs counts from the start of the whole call, including an earlier attempt and the wait
// after it; attemptElapsedMs counts from the latest attempt alone.
json response_log_data(NemoraResponseLogContext const& context, std::optional<std::uint64_t> body_bytes,
    runtime::Clock::time_point now)
{
    // Member by member: every call writes this entry, and a braced list
    // builds each member as an array first.
    json data = json::object();
    auto& members = data.get_ref<json::object_t&>();
    members.emplace("requestExecutionId", context.request_execution_id);
    members.emplace("responseExecutionId", context.response_execution_id);
    // "unknown" stands for a response that named no id, which is not counted as a mismatch.
    members.emplace("executionIdMismatch",
        context.response_execution_id != "unknown" && context.response_execution_id != context.request_execution_id);
    members.emplace("action", context.action);
    members.emplace("endpoint", context.endpoint);
    members.emplace("attempt", context.attempt);
    members.emplace("maxAttempts", context.max_attempts);
    members.emplace("status", context.status);
    members.emplace("elapsedMs", runtime::whole_ms(now - context.request_start));
    members.emplace("attemptElapsedMs", runtime::whole_ms(now - context.attempt_start));
    members.emplace("edge", context.edge);
    members.emplace("clientIp", context.client_ip);
    // Null means no byte count was given, as after a failed read; an empty body is logged as 0.
    members.emplace("bodyBytes", body_bytes ? json(*body_bytes) : json(nullptr));
    return data;
}

// Standard exceptions end here, so a logging failure cannot turn a finished service call into a
// failed one.
void log_nemora_network(std::string_view level, std::string_view event, std::string_view request_id, std::string_view message,
    json data)
{
    try {
        // Errors reach stderr at once whatever the debug setting; other levels do so only with
        // debug output on.
        if (level == "error" || logging::debug_stderr_enabled())
            echo("[nemora-auth] " + std::string(event) + " request_id=" + std::string(request_id) + " " + std::string(message));
        // Every service call writes these; their append trails the call
        // rather than holding it up.
        (void)logging::write_log_later(logging::LogInput {
            .level = std::string(level),
            .source = std::string(logging::NATIVE_LOG_SOURCE),
            .component = "nemora-auth",
            .event = std::string(event),
            .message = std::string(message),
            .category = "network",
            .requestId = std::string(request_id),
            .data = std::move(data),
        });
    } catch (std::exception const&) {
        // Out of memory: the entry is lost, the call goes on.
    }
}

// Keeps a text on one log line by escaping control characters. Bytes from 0x80 up pass unchanged,
// so UTF-8 text stays readable.
std::string printable_log_text(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a signed char above 0x7F would be negative and fall under the c < 0x20
    // test.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // High half first, then low: 0x1B is written as \x1b.
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void log_nemora_endpoint(std::string_view event, std::string_view label, net_http::Url const& url)
{
    // Owns the rebuilt text, since redacted is only a view and would dangle once the call's result
    // was gone.
    std::string replaced;
    std::string_view redacted = url.text();
    if (!is_its_own_redacted_form(url))
        redacted = replaced = redacted_url_for_log(url);
    // The stderr line is built once; the entry's message is its middle.
    constexpr std::string_view HEAD = "[auth] ";
    constexpr std::string_view MIDDLE = " endpoint=";
    std::string line;
    // The extra 1 is for the newline.
    line.reserve(HEAD.size() + label.size() + MIDDLE.size() + redacted.size() + 1);
    line.append(HEAD).append(label).append(MIDDLE).append(redacted).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Cuts the 7 characters of HEAD and the final newline, leaving label, MIDDLE and URL. It views
    // line, so line must outlive its uses below.
    std::string_view const message = std::string_view(line).substr(HEAD.size(), line.size() - HEAD.size() - 1);
    // As log_with_level writes it, echo included, but trailing the call.
    try {
        // With debug output on, stderr gets the message a second time, without the "[auth] " head.
        if (logging::debug_stderr_enabled())
            echo(std::string(message));
        (void)logging::write_log_later(logging::LogInput {
            .level = "info",
            .source = std::string(logging::NATIVE_LOG_SOURCE),
            .component = "nemora-auth",
            .event = std::string(event),
            .message = std::string(message),
        });
    } catch (std::exception const&) {
        // Out of memory: the entry is lost, the call goes on.
    }
}

void log_nemora_info(std::string_view event, std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Info, "nemora-auth", event, message);
}

// Logs every failure, then returns either a JSON object as text, for a few known codes, or a plain
// sentence. Callers that need the code must therefore parse the result.
std::string nemora_error_from_payload(net_http::Url const& url, std::uint16_t status, json const& payload, std::string_view label)
{
    logging::log_with_level(logging::NativeLevel::Error, "nemora-auth", "auth.nemora.http_failed",
        std::string(label) + " failed with HTTP " + std::to_string(status) + " @ " + redacted_url_for_log(url));
    auto const message = service_message(payload);
    auto const code = error_code(payload);
    // An empty optional equals no literal, so code holds a value wherever it is dereferenced
    // below.
    if (status == 409 && code == "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS")
        return json { { "code", *code }, { "status", 409 } }.dump();
    // Both statuses are reported as 503, so a 500 with one of these codes looks the same to the
    // caller as a 503.
    if ((status == 500 || status == 503)
        && (code == "ENTERPRISE_STORAGE_CONNECTION_FAILED" || code == "ENTERPRISE_STORAGE_CREDENTIALS_INVALID"))
        return json { { "code", *code }, { "status", 503 } }.dump();
    // The label is compared exactly; rewording it at the call site would turn this branch off. A
    // missing message becomes "" and an unacceptable execution id becomes null.
    if (label == "Talvo template request" && status == 400 && code == "TEMPLATE_CONNECTOR_PACKAGE_INVALID")
        return json {
            { "code", *code },
            { "executionId", connector_execution_id(payload) },
            { "message", message.value_or("") },
            { "status", 400 },
        }.dump();
    // The service's own message is withheld for 5xx replies: a 404 may end in "no such item (HTTP
    // 404)", a 502 just in "HTTP 502".
    if (message && (status < 500 || status > 599))
        return "Nemora " + std::string(label) + " failed: " + *message + " (HTTP " + std::to_string(status) + ")";
    return "Nemora " + std::string(label) + " failed: HTTP " + std::to_string(status);
}

std::string map_talvo_send_error(net_http::TransportError const& error, net_http::Url const& url, std::string_view label)
{
    return send_error_text(error, url, label, "auth.talvo.send_failed");
}

std::string map_feedback_send_error(net_http::TransportError const& error, net_http::Url const& url, std::string_view label)
{
    return send_error_text(error, url, label, "auth.feedback.send_failed");
}

} // namespace auth_nemora
