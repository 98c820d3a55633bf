#pragma once

// What the knowledge commands share about one exchange with the service:
// the Authorization rule, header values the page supplies, the answer body
// as the page sees it, and the word for a transport failure.

#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

std::string ascii_upper(std::string_view text);

// Trimmed and upper-cased as the allow-lists expect.
std::string normalized_method(std::string_view method);

// The trimmed value when it is "Bearer " and a token, with no control
// character anywhere (a tab is no control character here).
std::optional<std::string> bearer_authorization(std::string_view authorization);

// True when the text has a control character other than tab.
bool has_control_character(std::string_view text);

// An HTTP method token.
bool is_method_token(std::string_view method);

// Adds the page's idempotency key (trimmed; a blank one is left out) and
// JSON body to the request. Fails with `key_error` for a key with a control
// character, and with `body_error` for a body on GET or HEAD.
std::optional<std::string> add_key_and_json_body(net_http::Request& request, std::optional<std::string> const& key,
    std::optional<nlohmann::json> const& body, std::string_view key_error, std::string_view body_error);

// Null for an empty body, the JSON when it parses, else {"message": text}.
nlohmann::json answer_body(std::string_view body);

// "timeout" or "network".
std::string_view transport_word(net_http::TransportError const& error);

} // namespace knowledge_object_storage
