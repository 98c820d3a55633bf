#include "gateway_commands/failure_replies.h"

namespace gateway_commands {

namespace {

// Written once with the strict writer, which refuses text that is not UTF-8
// instead of mending it, and read back as the value the dispatcher sends.
// The record's keys are already in ascending order, so none moves.
nlohmann::json record_reply(nlohmann::ordered_json const& record)
{
    try {
        return nlohmann::json::parse(record.dump());
    } catch (nlohmann::json::exception const& error) {
        return nlohmann::json(error.what());
    }
}

} // namespace

nlohmann::json send_failure_reply(gateway_runtime::send_acceptance::GatewaySendFailure const& failure)
{
    return record_reply(gateway_runtime::send_acceptance::to_json(failure));
}

nlohmann::json session_failure_reply(command_state::SessionQueryFailure const& failure)
{
    return record_reply(command_state::to_json(failure));
}

std::expected<nlohmann::json, nlohmann::json> session_failure_reply(command_state::SessionReply reply)
{
    if (!reply)
        return std::unexpected(session_failure_reply(reply.error()));
    return std::move(*reply);
}

} // namespace gateway_commands
