#pragma once

// What the two package downloads from the usage service share once the
// response head is in: the declared length, a body read whole under a
// ceiling, and the text of an answer that is not 2xx.

#include "identity/transport/http_transport.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

// "Content-Length" as a number; none when absent or not all digits
// (saturating on overflow, so a huge value still reads as too large).
std::optional<std::uint64_t> declared_content_length(net_http::Headers const& headers);

enum class BoundedBodyError {
    TooLarge,
    ReadFailed,
};

// The whole body in one buffer, of a request sent with `body_limit` set to
// `limit`: the transport checks the running total before each append, so no
// more than `limit` bytes are ever held, and copies the bytes once.
std::expected<std::string, BoundedBodyError> read_bounded_body(NemoraResponse& response, std::uint64_t limit);

// The service's text for a status outside 200..299: the body read as text
// under `response_label` (its read failure answered as is), parsed as JSON
// (null when it is not), and formed for `failure_label`.
std::string talvo_status_failure(NemoraResponse& response, net_http::Url const& url, std::string_view response_label,
    std::string_view failure_label);

} // namespace auth_nemora
