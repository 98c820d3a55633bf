#pragma once

// The native step of an enterprise package install: a downloaded version 2
// package verified into ".<templateId>.<download ref>.verified" beside the
// target, held to the digests the page expects, its connector packages
// accepted, the service asked once more, then committed over the copy the
// page looked at. One install at a time in the process; each stage is
// logged through the install trace. Runs on a blocking-pool thread inside
// the install's maintenance operation.

#include "fs/fs.h"
#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/install/enterprise_commit.h"
#include "template_package_broker/install/install_baseline.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view CONNECTOR_ADMISSION_FAILED = "template.package.connector_admission_failed";

struct EnterpriseInstallRequest {
    std::filesystem::path archive;
    std::string template_id;
    std::string expected_package_digest;
    std::string expected_dependency_manifest_digest;
    nlohmann::json local_metadata;
    std::optional<std::filesystem::path> existing_file_path;
    std::optional<std::string> expected_template_markdown;
    std::vector<ExpectedDependency> expected_dependencies;
    std::optional<std::uint64_t> expected_modified_ms;
    std::optional<std::string> expected_existing_tree_digest;
    bool allow_connector_confirmation = false;
};

// What the install uses of the maintenance operation it runs under: the
// marker's template, operation, instance and operation id as begin handed
// them over, and the guard's checks and phase write.
struct InstallGuardAccess {
    std::string template_id;
    std::string operation;
    std::string template_instance_id;
    std::string operation_id;
    std::function<Result<void>()> assert_current_identity;
    std::function<Result<NativeMaintenanceMarker>()> checked_marker;
    std::function<Result<void>(std::string_view phase)> mark_phase;
};

struct EnterpriseInstallServices {
    // The signed-in identity's templates root.
    std::function<Result<std::filesystem::path>()> template_root;
    PackageVerifiers verifiers;
    ConnectorAcceptance accept_connector_packages;
    // The usage service still offers this very package.
    std::function<Result<void>()> remote_recheck;
    // As the commit's.
    std::function<Result<void>(std::filesystem::path const&, std::filesystem::path const&, std::string const&, std::string const&)>
        preserve_import_artifacts;
};

// Waits for any other install of this process first. Nothing is touched
// before the request and the guard are checked; an interrupted earlier
// install of the template is recovered before the baseline is taken; the
// verified tree is removed whatever the outcome. A failure after the commit
// leaves the marker "mutating" with its proof for the maintenance retry.
// INSTALL_CONFLICT (also once an earlier holder of the lock ended by a
// fault), PATH_INVALID, MAINTENANCE_RECOVERY_REQUIRED, DIGEST_MISMATCH,
// CANCELLED, CONNECTOR_CONFIRMATION_REQUIRED,
// "template.package.connector_admission_failed:<error>", and the errors of
// the checks, services and commit it runs.
[[nodiscard]] Result<InstalledEnterpriseTemplatePackage> install_downloaded_v2_package_with_metadata(file_io::Fs& fs,
    EnterpriseInstallRequest const& request, InstallGuardAccess const& guard, EnterpriseInstallServices const& services);

} // namespace template_package_broker
