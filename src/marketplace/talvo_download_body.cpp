/*
 * Reads from a download's response the declared length, the body under a limit, and the error text
 * for a failed status. The length is only what the header claims, so the real size is known after
 * the bounded read.
 */
#include "marketplace/talvo_download_body.h"

#include "base/bounded_json.h"

#include <limits>

namespace auth_nemora {

std::optional<std::uint64_t> declared_content_length(net_http::Headers const& headers)
{
    auto const value = net_http::find_header(headers, "Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t length = 0;
    for (char c : *value) {
        // A sign, a space or a list such as "10, 10" gives no length at all.
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // The division tests for overflow before multiplying. With a maximum of 255, 25 followed
        // by 5 fits (250 / 10 = 25), while 25 followed by 6 saturates (249 / 10 = 24). Once
        // saturated, the length stays so.
        length = length > (most - digit) / 10 ? most : length * 10 + digit;
    }
    return length;
}

std::expected<std::string, BoundedBodyError> read_bounded_body(NemoraResponse& response, std::uint64_t limit)
{
    auto body = response.response.read_body();
    if (!body)
        return std::unexpected(body.error().too_large ? BoundedBodyError::TooLarge : BoundedBodyError::ReadFailed);
    // A request sent without the transport's ceiling is held to it here.
    if (body->size() > limit)
        return std::unexpected(BoundedBodyError::TooLarge);
    return std::move(*body);
}

std::string talvo_status_failure(NemoraResponse& response, net_http::Url const& url, std::string_view response_label,
    std::string_view failure_label)
{
    auto text = read_nemora_response_text(response, response_label);
    if (!text)
        return std::move(text.error());
    auto read = base::parse_bounded_json(*text);
    nlohmann::json const parsed = read ? std::move(*read) : nullptr;
    return nemora_error_from_payload(url, response.response.status(), parsed, failure_label);
}

} // namespace auth_nemora
