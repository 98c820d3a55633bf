/*
 * Cleans and checks the caller-supplied parts of an HTTP exchange and turns its outcome into plain
 * words or JSON. The functions keep no state, so their order matters only through their inputs.
 * Two of them use an empty optional in opposite ways: bearer_authorization returns it to refuse,
 * while add_key_and_json_body returns it for success and otherwise returns the error text.
 */
#include "knowledge/stowra_exchange.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"

#include <algorithm>

namespace knowledge_object_storage {

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string normalized_method(std::string_view method)
{
    return ascii_upper(string_utils::trim(method));
}

bool has_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would
        // count as below 0x20 and be refused.
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

std::optional<std::string> bearer_authorization(std::string_view authorization)
{
    constexpr std::string_view SCHEME = "Bearer ";
    std::string_view const value = string_utils::trim(authorization);
    // The value is already trimmed, so "Bearer" followed only by blanks has lost them and fails
    // the prefix test, which includes the space.
    if (!value.starts_with(SCHEME) || string_utils::trim(value.substr(SCHEME.size())).empty()
        || has_control_character(value))
        return std::nullopt;
    return std::string(value);
}

bool is_method_token(std::string_view method)
{
    // A method is a token, as a header name is.
    return !net_http::header_problem({ std::string(method), "" });
}

std::optional<std::string> add_key_and_json_body(net_http::Request& request, std::optional<std::string> const& key,
    std::optional<nlohmann::json> const& body, std::string_view key_error, std::string_view body_error)
{
    if (key) {
        std::string_view const trimmed = string_utils::trim(*key);
        if (!trimmed.empty()) {
            if (has_control_character(trimmed))
                return std::string(key_error);
            request.headers.push_back({ "Idempotency-Key", std::string(trimmed) });
        }
    }
    if (body) {
        // The names are compared in upper case, so the method must be normalized before this call.
        if (request.method == "GET" || request.method == "HEAD")
            return std::string(body_error);
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = body->dump();
    }
    return std::nullopt;
}

nlohmann::json answer_body(std::string_view body)
{
    if (body.empty())
        return nullptr;
    if (auto parsed = base::parse_bounded_json(body))
        return std::move(*parsed);
    return { { "message", string_utils::lossy_utf8(body) } };
}

std::string_view transport_word(net_http::TransportError const& error)
{
    return error.timeout ? "timeout" : "network";
}

} // namespace knowledge_object_storage
