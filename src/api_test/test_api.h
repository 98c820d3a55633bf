#pragma once

// "test_api": one tiny chat-completion request to a model provider, straight
// from the native side, answered with a short sentence for the user when it
// fails. The raw error goes to standard error only, one
// "[settings:test_api] " line per failure, never with the key, the URL's user
// info or its query. Runs on its caller's thread; keeps nothing.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands::test_api {

struct ApiTestInput {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> model;
    std::optional<std::string> language;
};

// {ok, requestId, message, model} in that order, or the failure text.
std::expected<nlohmann::ordered_json, std::string> test_api(ApiTestInput const& input);

// The user's sentence for a raw error text.
std::string sanitize_api_test_error(std::string_view raw, bool chinese);

// A three-digit 4xx or 5xx code found in the text, markers first.
std::optional<std::string> extract_http_status_code(std::string_view text);

// At most `limit` characters (Unicode scalar values), then "..." when cut.
std::string clip_for_log(std::string_view text, std::size_t limit);

} // namespace gateway_commands::test_api
