#pragma once

// A chat attachment parsed by the Gateway ("attachment.parse"): the command
// parks its waiter, queues the frame and answers the Gateway's parse record
// once it reports the attachment ready. No logs: the frame carries the
// provider's token.

#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace attachments {

inline constexpr std::chrono::seconds DEFAULT_ATTACHMENT_PARSER_TIMEOUT { 900 };

// The directory the attached file lies in: the parent of the absolute path
// under "localFile"."path", else under "path".
std::optional<std::string> infer_attachment_parse_work_dir(nlohmann::json const& attachment);

// `ATTACHMENT_PARSER_TIMEOUT_MS` as it stands now (an unsigned decimal, one
// "+" allowed), 900 s when it is unset, unusable or 0. A wait too long to
// be represented is as long as the clock allows.
runtime::Duration attachment_parser_timeout_from(std::optional<std::string> const& value);
runtime::Duration effective_attachment_parser_timeout();

// "parseError" when a text, else "error" when a text, else the default.
std::string attachment_parse_error_message(nlohmann::json const& reply);

// The Gateway's parse record when its "status" is "ready", else the
// failure text.
std::expected<nlohmann::json, std::string> parse_attachment_for_context(gateway_runtime::GatewayRuntimeState& state,
    nlohmann::json const& attachment, std::optional<std::string> const& session_id);

} // namespace attachments
