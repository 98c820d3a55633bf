/*
 * Recognises session commands by how their id begins and hands the Gateway's replies to the waiter
 * parked in PENDING_SESSION_RESPONSE. The id is checked before the frame's type is read, so
 * replies to other commands are left alone early.
 */
#include "gateway/runtime/pending_tables.h"

#include "gateway/runtime/frame_reply.h"

#include <array>

namespace gateway_runtime {

namespace {

constexpr std::string_view SESSION_PREFIX = "cmd_desktop_session_";
constexpr std::array<std::string_view, 4> DISPLAY_KINDS = { "display_page_", "display_search_", "display_content_",
    "display_context_" };
constexpr std::array<std::string_view, 5> OTHER_KINDS = { "load_", "list_", "reset_", "create_", "update_" };

template <std::size_t N>
bool has_session_kind(std::string_view command_id, std::array<std::string_view, N> const& kinds)
{
    // Must come before the substr, which throws when the id is shorter than the prefix.
    // "cmd_desktop_session_list_1" leaves "list_1", which starts with "list_";
    // "cmd_desktop_session_list" leaves "list", which matches no kind.
    if (!command_id.starts_with(SESSION_PREFIX))
        return false;
    auto const rest = command_id.substr(SESSION_PREFIX.size());
    for (auto kind : kinds) {
        if (rest.starts_with(kind))
            return true;
    }
    return false;
}

} // namespace

bool is_session_display_command_id(std::string_view command_id)
{
    return has_session_kind(command_id, DISPLAY_KINDS);
}

bool is_session_command_id(std::string_view command_id)
{
    return has_session_kind(command_id, DISPLAY_KINDS) || has_session_kind(command_id, OTHER_KINDS);
}

void resolve_gateway_session_response(nlohmann::json const& frame)
{
    auto const* command_id = text_member(frame, "commandId");
    if (!command_id || !is_session_command_id(*command_id))
        return;
    auto const* type = text_member(frame, "type");
    if (!type)
        return;
    // The result of resolve is ignored: when the waiter has already left, the reply is simply
    // dropped.
    auto reply = frame_reply<command_state::SessionQueryFailure>(frame, *type, session_query_failure);
    if (reply)
        command_state::PENDING_SESSION_RESPONSE.resolve(*command_id, std::move(*reply));
}

} // namespace gateway_runtime
