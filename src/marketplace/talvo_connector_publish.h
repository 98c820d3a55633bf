#pragma once

// Publishing a connector package the Gateway wrote into a publish file: as a
// new shared connector, or as a new version of one already published. The
// publish reference is taken once from the registry; from then on the file
// is the command's and is deleted at the end, whatever happens. Three POSTs
// through the connector proxy, each with its own Idempotency-Key: an upload
// session holding the package in Base64, its finalisation, then the
// publication or new version. Runs on the caller's thread.

#include "identity/transport/caller_headers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::uint64_t CONNECTOR_PUBLISH_FILE_MAX_BYTES = 67'108'864;

// 1..256 characters: an ASCII letter or digit, then letters, digits, '-',
// '.', ':' or '_'. Applied to trimmed text.
bool is_valid_connector_lineage_ref(std::string_view text);

struct ConnectorPublishRequest {
    std::optional<std::string_view> base;
    std::string_view token;
    CallerHeaders const* headers = nullptr;
    std::string_view export_file_ref;
    std::string_view space_id;
    std::string_view title;
    std::optional<std::string_view> summary;
    std::optional<std::string_view> execution_id;
};

struct ConnectorUpdateRequest {
    std::optional<std::string_view> base;
    std::string_view token;
    CallerHeaders const* headers = nullptr;
    std::string_view export_file_ref;
    std::string_view resource_id;
    std::string_view base_live_version_id;
    std::int64_t expected_resource_revision = 0;
    std::string_view title;
    std::optional<std::string_view> summary;
    std::optional<std::string_view> change_log;
    std::optional<std::string_view> execution_id;
};

// The last call's answer as the proxy gives it. Refusals:
// "connector.publish.invalid_request" / "connector.publish_update.invalid_request"
// (the reference stays untaken), the registry's take codes,
// "connector.publish_export_unavailable", "connector.publish_export_invalid",
// "connector.publish_upload_session_missing", or a call's text.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_publish_from_export_ref(
    ConnectorPublishRequest const& request);
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_connector_update_from_export_ref(
    ConnectorUpdateRequest const& request);

// The upload session answer's "upload_session_id" when present, else "id";
// the member taken must be a non-empty string.
std::optional<std::string> connector_upload_session_id(nlohmann::ordered_json const& answer);

} // namespace auth_nemora
