#pragma once

// The checks a connector staging repeats between its steps, so it never
// hands the Gateway a package from a template, identity or templates root
// that changed since the staging began, and its progress line. They only
// read; a failure ends the staging at that step.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/store/template_package_broker.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

// Captured when the staging begins.
struct StagingPrepared {
    std::filesystem::path root;
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::filesystem::path template_dir;
    std::string instance_id;
    std::string manifest_bytes;
    std::optional<std::string> expected_tree_digest;
};

// Whether the captured connector configuration is unchanged since.
using SourceStillCurrent = std::function<Result<void>()>;

// In order: the cancellation scope, the templates root, the identity
// (IDENTITY_CHANGED), the configuration snapshot (no authoring transaction,
// the same instance and manifest bytes), the captured source, and with an
// expected tree digest the digest of the directory now (INSTALL_CONFLICT).
[[nodiscard]] Result<void> staging_guard(file_io::Fs& fs, StagingPrepared const& prepared, SourceStillCurrent const& source);

// The cancellation scope, the templates root, then the identity by
// validate_prepared_install_identity; IDENTITY_CHANGED.
[[nodiscard]] Result<void> prepared_identity_guard(
    std::filesystem::path const& root, mcp_editable_config::TemplateMaintenanceIdentity const& identity);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// "operation=<op> phase=<phase> elapsedMs=<whole ms since started>".
std::string staging_progress_message(std::string_view operation, std::chrono::steady_clock::time_point started,
    std::string_view phase, std::chrono::steady_clock::time_point now);

// Logs "template.connector.prepare" of "template-connector" at info.
void log_staging_progress(std::string_view operation, std::chrono::steady_clock::time_point started,
    std::string_view phase, SteadyNow const& now);

} // namespace template_package_broker
