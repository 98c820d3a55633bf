#pragma once

// The failure records that reject a page call as a JSON object rather than a
// text: the chat send's and the session commands'. Should a record not be
// writable as JSON, the writer's own error text takes its place, as a JSON
// string.

#include "gateway/runtime/error_message.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/send_acceptance.h"

#include <expected>

#include <nlohmann/json.hpp>

namespace gateway_commands {

// {"code","message","retryable"}.
nlohmann::json send_failure_reply(gateway_runtime::send_acceptance::GatewaySendFailure const& failure);

// {"code","message","retryable"}.
nlohmann::json session_failure_reply(command_state::SessionQueryFailure const& failure);

// A session query's reply as the command's answer: the value unchanged, or
// the failure as its rejection value.
std::expected<nlohmann::json, nlohmann::json> session_failure_reply(command_state::SessionReply reply);

} // namespace gateway_commands
