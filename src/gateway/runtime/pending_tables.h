#pragma once

// The process-wide tables in which a command that needs the Gateway's answer
// parks its waiter before queuing its frame. The router answers an entry and
// removes it; the command's Wait removes it otherwise, whatever ends the
// wait. A map table is keyed by command id; a single slot holds one waiter
// with the id of the command that parked it, and only that command's replies
// complete it.

#include "gateway/runtime/error_message.h"
#include "gateway/runtime/waiter_table.h"

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace command_state {

using ValueOrError = std::expected<nlohmann::json, std::string>;
using SessionReply = std::expected<nlohmann::json, SessionQueryFailure>;

template <typename Reply>
class PendingMap {
public:
    using ReplyType = Reply;
    using Wait = typename gateway_runtime::WaiterTable<Reply>::Wait;

    // A waiter already under the id is dropped (its command sees its channel
    // closed).
    Wait insert(std::string command_id) { return m_table.insert(std::move(command_id)); }
    // An entry whose reply goes to `callback` on the router's thread (or
    // Closed when it is dropped unanswered); the Wait only removes it.
    Wait insert_calling(std::string command_id, runtime::OneshotCallback<Reply> callback)
    {
        return m_table.insert_calling(std::move(command_id), std::move(callback));
    }
    // Removes the entry and answers it after the table's lock is released,
    // since a callback may reach the table again; no entry: the reply is
    // dropped.
    bool resolve(std::string_view command_id, Reply reply)
    {
        auto sender = m_table.take(command_id);
        if (!sender)
            return false;
        (void)sender->send(std::move(reply));
        return true;
    }
    std::size_t size() const { return m_table.size(); }

private:
    gateway_runtime::WaiterTable<Reply> m_table;
};

template <typename Reply>
class PendingSlot {
public:
    using ReplyType = Reply;
    using Wait = typename gateway_runtime::WaiterTable<Reply>::Wait;

    // Takes the slot for the command `command_id`; an earlier waiter is
    // dropped, whatever its id.
    Wait insert(std::string command_id) { return m_table.insert_alone(std::move(command_id)); }
    // Answers the waiting command only when the reply carries its id; a
    // reply to any other command of the family completes nothing.
    bool resolve(std::string_view command_id, Reply reply) { return m_table.resolve_locked(command_id, std::move(reply)); }
    std::size_t size() const { return m_table.size(); }

private:
    gateway_runtime::WaiterTable<Reply> m_table;
};

// Created on first use and never destroyed, so a task still running at exit
// cannot reach a table that is gone.
inline PendingSlot<ValueOrError>& PENDING_CONFIG_RESPONSE = *new PendingSlot<ValueOrError>;
inline PendingMap<SessionReply>& PENDING_SESSION_RESPONSE = *new PendingMap<SessionReply>;
inline PendingMap<ValueOrError>& PENDING_WORKSPACE_RESPONSE = *new PendingMap<ValueOrError>;
inline PendingMap<ValueOrError>& PENDING_GIT_BRANCHES_RESPONSE = *new PendingMap<ValueOrError>;
inline PendingMap<ValueOrError>& PENDING_MCP_EDITABLE_RESPONSE = *new PendingMap<ValueOrError>;
inline PendingSlot<nlohmann::json>& PENDING_RUNTIME_DEPS_RESPONSE = *new PendingSlot<nlohmann::json>;
inline PendingMap<ValueOrError>& PENDING_MANAGED_SKILL_RESPONSE = *new PendingMap<ValueOrError>;
inline PendingMap<nlohmann::json>& PENDING_ATTACHMENT_PARSE_RESPONSE = *new PendingMap<nlohmann::json>;

} // namespace command_state

namespace gateway_runtime {

// True for the nine session prefixes: "cmd_desktop_session_" followed by
// "display_page_", "display_search_", "display_content_",
// "display_context_", "load_", "list_", "reset_", "create_" or "update_".
bool is_session_command_id(std::string_view command_id);
// The four "display_" ones among them.
bool is_session_display_command_id(std::string_view command_id);

// Answers the session waiter of a "result" or "error" frame whose command id
// has a session prefix; any other frame is left alone.
void resolve_gateway_session_response(nlohmann::json const& frame);

} // namespace gateway_runtime
