#pragma once

// What the page may know of an MCP server's pre-registered OAuth client, read
// from "mcp-oauth.json" beside the MCP configuration file: never the secret,
// only whether a usable one is stored.

#include "fs/fs.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_editable_config {

struct PreRegisteredOAuthClientSummary {
    std::string clientId;                // trimmed, not empty
    bool hasClientSecret = false;        // a non-blank secret is stored
    std::vector<std::string> scopes;     // valid scope tokens, each once, in first order; not empty
    std::string tokenEndpointAuthMethod; // "none", "client_secret_post" or "client_secret_basic"
};

// {"clientId", "hasClientSecret", "scopes", "tokenEndpointAuthMethod"}, in
// that order: the page's "oauthClient" value.
nlohmann::ordered_json summary_json(PreRegisteredOAuthClientSummary const& summary);

// The summary of `server_name`'s entry, or none when the settings file is
// missing or the entry is unusable. Fails with "Unable to read the current
// OAuth client settings." on any other read failure or text that is not
// UTF-8, and "Current OAuth client settings are not valid JSON." when the
// text does not parse.
std::expected<std::optional<PreRegisteredOAuthClientSummary>, std::string> read_pre_registered_oauth_client_summary(
    std::filesystem::path const& mcp_config_path, std::string_view server_name, file_io::Fs& fs = file_io::default_fs());

} // namespace mcp_editable_config
