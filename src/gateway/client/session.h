#pragma once

// Frames of the conversation-session commands. Only create, update and
// compact check their inputs; the others send what the calling command
// already checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// Mode (trimmed: "chat", "code", "cowork", "cua") and session id required;
// visibility defaults to "visible", source to "desktop"; scope, when not
// blank, is "project" or "conversation".
FrameResult build_session_create_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::optional<std::string> const& visibility,
    std::optional<std::string> const& source, std::optional<std::string> const& scope,
    std::optional<std::string> const& work_dir, std::string_view command_id);

nlohmann::json build_session_list_frame(std::optional<std::string> const& query, std::optional<std::uint32_t> limit,
    std::optional<std::string> const& mode, std::optional<std::vector<std::string>> const& modes,
    std::optional<std::string> const& scope_work_dir, std::optional<bool> include_all, std::string_view command_id);

// A blank work directory string clears it (null); the route must be an
// object or null.
FrameResult build_session_update_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& scope, std::optional<nlohmann::json> work_dir,
    std::optional<nlohmann::json> workspace_route, std::string_view command_id);

nlohmann::json build_session_delete_frame(std::string const& session_id, std::string_view command_id);

nlohmann::json build_session_reset_frame(std::string const& session_id, std::string_view command_id);

nlohmann::json build_session_revert_frame(std::string const& session_id, std::uint32_t message_index,
    std::string_view command_id);

nlohmann::json build_session_restore_frame(std::string const& mode, std::string const& session_id,
    std::vector<nlohmann::json> messages, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& scope, std::string_view command_id);

// Session id required first, then a mode of "chat", "code" or "cowork".
FrameResult build_session_compact_frame(std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id);

nlohmann::json build_session_turn_states_frame(std::string const& session_id, std::vector<std::string> const& turn_ids,
    std::string_view command_id);

nlohmann::json build_session_display_page_frame(std::string const& session_id, std::optional<std::string> const& cursor,
    std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_bytes, std::string_view command_id);

nlohmann::json build_session_display_search_frame(std::string const& session_id, std::string const& query,
    std::optional<std::string> const& cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint32_t> max_scan_bytes, std::string_view command_id);

nlohmann::json build_session_display_content_frame(std::string const& session_id, std::string const& cursor,
    std::optional<std::uint32_t> max_bytes, std::string_view command_id);

nlohmann::json build_session_display_context_frame(std::string const& session_id, std::string const& locator,
    std::optional<std::uint32_t> max_bytes, std::string_view command_id);

} // namespace gateway_client
