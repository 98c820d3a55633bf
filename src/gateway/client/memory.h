#pragma once

// Frames of the memory and profile commands. They check nothing and cannot
// fail: texts go as given, only optional texts are trimmed, and no frame
// carries a trace id. Commands without a builder here wrap their own params
// with gateway_client::build_gateway_command_frame and no trace id.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_memory_client {

// Sets `key` to the trimmed text unless it is absent or blank.
void insert_optional_string(nlohmann::json& params, std::string_view key, std::optional<std::string> const& text);

// "type" defaults to "note" only when none is given.
nlohmann::json build_memory_write_frame(std::string const& name, std::string const& body,
    std::optional<std::string> const& type, std::optional<std::string> const& description,
    std::string_view command_id);

nlohmann::json build_memory_delete_frame(std::string const& slug, std::string_view command_id);

nlohmann::json build_memory_search_frame(std::string const& query, std::string_view command_id);

nlohmann::json build_personality_write_frame(std::string const& text, std::string_view command_id);

// "profession" is sent as given, null included.
nlohmann::json build_understand_user_run_frame(std::string const& request_id, nlohmann::json profession,
    std::string const& scan_scope, bool include_workspace, std::optional<std::string> const& workspace,
    std::string_view command_id);

nlohmann::json build_understand_user_cancel_frame(std::string const& request_id, std::string_view command_id);

nlohmann::json build_rollup_proposal_apply_frame(std::string const& id, std::optional<std::string> const& edited_name,
    std::optional<std::string> const& edited_body, std::string_view command_id);

nlohmann::json build_rollup_proposal_reject_frame(std::string const& id, std::string_view command_id);

} // namespace gateway_memory_client
