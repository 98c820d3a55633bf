#pragma once

// Where one cloud account's files live under a data root: R/users/<user>, or
// R/companies/<company>/users/<user> under an enterprise data directory. The
// identity comes from the committed snapshot, read once per call; without a
// committed, authenticated identity no per-identity path exists at all.
// Nothing here touches the disk.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mcp_editable_config {

inline constexpr std::string_view NOT_READY_FOR_TEMPLATE_EDITING = "Current identity is not ready for template editing.";

// The value trimmed and percent-encoded into one path component (the
// characters encodeURIComponent keeps stay as they are); a value of dots
// only has every dot encoded, so the segment is never "." or "..". A blank
// value fails with NOT_READY_FOR_MCP_EDITING.
std::expected<std::string, std::string> encode_identity_segment(std::string_view value);

// <base>/data/v1/templates. A phase other than "authenticated" fails with
// NOT_READY_FOR_TEMPLATE_EDITING.
std::expected<std::filesystem::path, std::string> current_user_template_root(std::filesystem::path const& data_root);

// <base>/mcp/mcp.json. A phase other than "authenticated" fails with
// NOT_READY_FOR_MCP_EDITING.
std::expected<std::filesystem::path, std::string> current_user_mcp_config_path(std::filesystem::path const& data_root);

} // namespace mcp_editable_config
