#pragma once

// The reply that a "result" or "error" frame carries for a waiting command:
// the value of payload.data when payload.ok is true (`fallback` when data is
// absent), otherwise a failure made from the error object (null when there
// is none). Frames of other types carry no reply.

#include "gateway/runtime/json_members.h"

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// Only the JSON value true counts as success.
inline bool payload_ok(nlohmann::json const& frame)
{
    auto const* payload = object_member(frame, "payload");
    auto const* ok = payload ? member(*payload, "ok") : nullptr;
    return ok && ok->is_boolean() && ok->get<bool>();
}

// The error object of a failed reply: `error` of an error frame,
// `payload.error` of a result; null when absent.
inline nlohmann::json const& reply_error(nlohmann::json const& frame, std::string_view type)
{
    static nlohmann::json const NONE;
    nlohmann::json const* error = nullptr;
    if (type == "error") {
        error = member(frame, "error");
    } else if (auto const* payload = object_member(frame, "payload")) {
        error = member(*payload, "error");
    }
    return error ? *error : NONE;
}

template <typename Failure, typename MakeFailure>
std::optional<std::expected<nlohmann::json, Failure>> frame_reply(nlohmann::json const& frame, std::string_view type,
    MakeFailure&& make_failure, nlohmann::json const& fallback = nullptr)
{
    if (type != "result" && type != "error")
        return std::nullopt;
    if (type == "result" && payload_ok(frame)) {
        auto const* data = member(*object_member(frame, "payload"), "data");
        return data ? *data : fallback;
    }
    return std::unexpected(make_failure(reply_error(frame, type)));
}

} // namespace gateway_runtime
