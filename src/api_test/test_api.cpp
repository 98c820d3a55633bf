/*
 * Sends one small chat-completion request to the configured provider and turns the outcome into a
 * JSON answer or an error text. test_api trims its input, builds the request, then checks client,
 * send, body, status and JSON in that order, leaving at the first failure. Failures up to and
 * including a non-200 status pass through fail, which yields the user's sentence, while
 * DiagnosticLines writes the details to standard error.
 */
#include "api_test/test_api.h"

#include "identity/transport/http_transport.h"
#include "base/bounded_json.h"
#include "base/deadlines.h"
#include "base/string_utils.h"
#include "net/http/http.h"
#include "net/http/url.h"
#include "open_paths/text.h"

#include <cstdio>

namespace gateway_commands::test_api {

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds API_TEST_TIMEOUT { 15'000 };
// Counted in characters, as clip_for_log does, and applied to log lines only; the text handed to
// fail stays whole.
constexpr std::size_t LOG_CLIP = 500;
constexpr std::string_view DEFAULT_MODEL = "orvex-coder";

// Every line passes here: the key never reaches standard error, and a model
// name or a body holding CR/LF cannot start a line of its own.
struct DiagnosticLines {
    std::string key;

    void write(std::string line) const
    {
        // An empty key would be found at every position, and the loop would keep inserting markers
        // without end.
        if (!key.empty()) {
            // The marker is 10 characters long, so the search resumes behind it. Without that step
            // a key such as "RED" would be found again inside its own replacement. Change the 10
            // together with the marker.
            for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 10))
                line.replace(at, key.size(), "[REDACTED]");
        }
        // Escaping comes after the replacement, since it could alter characters of the key and
        // keep find from matching it.
        line = "[settings:test_api] " + auth_nemora::printable_log_text(line) + "\n";
        // The line goes out in one call, so output other threads send through stderr cannot land
        // in its middle.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

// The base as logs may show it: no user info, no query, no fragment.
std::string base_for_log(std::string const& base)
{
    if (auto url = net_http::Url::parse(base)) {
        std::string text = auth_nemora::redacted_url_for_log(*url);
        // The parser writes an empty path as "/"; the base had none.
        if (text.ends_with('/'))
            text.pop_back();
        return text;
    }
    // Unparsable: still drop whatever could be user info.
    std::string text = base;
    if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
        auto authority_end = text.find('/', scheme_end + 3);
        auto at = text.rfind('@', authority_end);
        if (at != std::string::npos && at > scheme_end)
            text.erase(scheme_end + 3, at - scheme_end - 2);
    }
    // With neither mark present, find_first_of gives npos and substr keeps the whole text.
    return text.substr(0, text.find_first_of("?#"));
}

// Reads choices[0].message.content, then choices[0].text when the former is not a string. Any
// other shape gives an empty text, which test_api turns into "OK" rather than a failure.
std::string reply_text(json const& answer)
{
    // The contains check has to come first: operator[] on a const json is undefined for a missing
    // key.
    json const* choices = answer.is_object() && answer.contains("choices") ? &answer["choices"] : nullptr;
    if (!choices || !choices->is_array() || choices->empty())
        return "";
    json const& first = (*choices)[0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() && first["message"].contains("content")
        && first["message"]["content"].is_string())
        return first["message"]["content"].get<std::string>();
    if (first.is_object() && first.contains("text") && first["text"].is_string())
        return first["text"].get<std::string>();
    return "";
}

} // namespace

std::expected<nlohmann::ordered_json, std::string> test_api(ApiTestInput const& input)
{
    std::string const key(string_utils::trim(input.api_key));
    std::string base(string_utils::trim(input.base_url));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // Matches by prefix, so "zh", "zh-CN" and "ZH" select Chinese; a missing language means
    // English.
    bool const chinese = open_paths::ascii_lower(input.language.value_or("en")).starts_with("zh");
    auto fail = [&](std::string_view raw) { return std::unexpected(sanitize_api_test_error(raw, chinese)); };

    if (key.empty())
        return fail("API error 401: missing API key");
    if (base.empty())
        return fail("could not resolve host: empty base URL");

    // The default stands in for an absent model only; a given one is trimmed and used as it is.
    std::string const model = input.model ? std::string(string_utils::trim(*input.model)) : std::string(DEFAULT_MODEL);
    std::string const endpoint = base + "/chat/completions";
    DiagnosticLines const lines { key };
    lines.write("start base_url=" + base_for_log(base) + " model=" + model);

    json body = {
        { "model", model },
        { "messages", json::array({ { { "role", "user" }, { "content", "Reply with OK only." } } }) },
        { "max_tokens", 16 },
        { "temperature", 0 },
        { "stream", false },
        { "metadata", { { "taskType", "settings_test" }, { "client", "orvex-desktop" } } },
    };
    // The default model has this prefix, so a request without a model goes out without the extra
    // field.
    if (!model.starts_with("orvex-"))
        body["chat_template_kwargs"] = { { "enable_thinking", true } };

    // One limit for the whole call, connecting and the TLS handshake
    // included: the shared client's shorter connect limit would report a
    // slow handshake as a time-out long before it.
    auto const limit = deadlines::limit(API_TEST_TIMEOUT);
    // No redirects are to be followed, so a 302 counts as a non-200 status below.
    auto client = net_http::make_client({ .timeout = limit, .connect_timeout = limit, .max_redirects = 0 });
    if (!client) {
        lines.write("failed to create http client: " + client.error());
        return fail("Failed to create HTTP client: " + client.error());
    }
    net_http::Request request {
        .method = "POST",
        .url = endpoint,
        .headers = { { "Content-Type", "application/json" }, { "Authorization", "Bearer " + key } },
        .body = body.dump(),
    };
    auto response = net_http::send(**client, std::move(request));
    if (!response) {
        lines.write("request failed: " + response.error().message);
        return fail("API request failed: " + response.error().message);
    }
    auto received = response->read_body();
    if (!received) {
        lines.write("failed to read response body: " + received.error().message);
        return fail("Failed to read API response: " + received.error().message);
    }
    std::string const text = string_utils::lossy_utf8(*received);
    std::uint16_t const status = response->status();
    if (status != 200) {
        // A blank body would leave nothing after the colon, so a 302 without one reads "API error
        // 302: API test failed".
        std::string const reason = string_utils::trim(text).empty() ? std::string("API test failed") : text;
        lines.write("non-200 status=" + std::to_string(status) + " reason=" + clip_for_log(reason, LOG_CLIP));
        return fail("API error " + std::to_string(status) + ": " + reason);
    }
    auto answer = base::parse_bounded_json(text);
    if (!answer) {
        lines.write("invalid json response: " + answer.error() + " body=" + clip_for_log(text, LOG_CLIP));
        return std::unexpected("Invalid API response: " + answer.error());
    }
    std::string const reply(string_utils::trim(reply_text(*answer)));
    // The ordered type keeps insertion order, and the page's answer is compared as exact text in
    // the network test, so these assignments must stay in this order.
    nlohmann::ordered_json success;
    success["ok"] = true;
    success["requestId"] = "";
    success["message"] = reply.empty() ? std::string("OK") : reply;
    success["model"] = model;
    return success;
}

} // namespace gateway_commands::test_api
