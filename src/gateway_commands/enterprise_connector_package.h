#pragma once

// The second half of the enterprise connector download: the checked bytes
// staged as a private package file in the temporary directory and handed to
// the Gateway by a source reference whose frame carries the enterprise
// origin. The file is deleted at once when the frame cannot be queued, else
// when its reference runs out.

#include "marketplace/talvo_enterprise_connector.h"
#include "fs/fs.h"
#include "gateway/runtime/state.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::chrono::seconds STAGED_CONNECTOR_PACKAGE_LIFETIME { 600 };

struct ConnectorPackageStagingPlace {
    file_io::Fs* fs = nullptr;
    std::filesystem::path temp_dir;
    // Runs `action` once `delay` has passed; not awaited by the command.
    std::function<void(std::chrono::seconds delay, std::function<void()> action)> schedule;
};

// The per-user private temporary directory (empty when there is none: the
// staging then fails) and a detached sleeping thread per action.
ConnectorPackageStagingPlace live_connector_package_staging_place();

// <temp_dir>/orvex-enterprise-<pid>-<reference>.orvex-connector
std::filesystem::path staged_connector_package_path(std::filesystem::path const& temp_dir, std::string_view reference);

// The selection record {sourceFileRef, fileName (unchanged), byteSize}, or a
// bare "package.*" code.
std::expected<nlohmann::ordered_json, std::string> stage_downloaded_connector_package(
    gateway_runtime::GatewayRuntimeState& state, auth_nemora::DownloadedConnectorPackage downloaded,
    std::string const& file_name, ConnectorPackageStagingPlace const& place = live_connector_package_staging_place());

} // namespace gateway_commands
