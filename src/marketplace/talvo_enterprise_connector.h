#pragma once

// The download of a connector package the company published on the usage
// service. The answer must say it is an enterprise connector package and
// carry the digest the page expects (the service's declared digest: the
// Gateway verifies the bytes themselves); the bytes are bounded at 64 MiB and
// handed to the caller's staging step. Runs on its caller's thread.

#include "identity/transport/caller_headers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::uint64_t ENTERPRISE_CONNECTOR_PACKAGE_MAX_BYTES = 67'108'864;

// The part before the first "?" is "/api/talvo/connectors/", one segment of
// at least one character without "/", then "/download"; never a traversal.
bool is_allowed_nemora_talvo_enterprise_connector_package_path(std::string_view path);

struct EnterpriseConnectorPackageRequest {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view path;
    CallerHeaders const* headers = nullptr;
    std::string_view expected_digest;
    std::optional<std::uint64_t> installed_version_no;
    std::string_view resource_id;
    std::string_view release_ref;
    std::optional<std::string_view> execution_id;
};

// What the staging step gets: the bytes and the checked, trimmed and
// normalised lineage.
struct DownloadedConnectorPackage {
    std::string bytes;
    std::string resource_id;
    std::string release_ref;
    std::string package_digest;
    std::optional<std::uint64_t> installed_version_no;
};

using ConnectorPackageStaging
    = std::function<std::expected<nlohmann::ordered_json, std::string>(DownloadedConnectorPackage downloaded)>;

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_enterprise_connector_package(
    EnterpriseConnectorPackageRequest const& request, ConnectorPackageStaging const& stage);

} // namespace auth_nemora
