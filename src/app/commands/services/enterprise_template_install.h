#pragma once

// The page's install of an enterprise template: admission against the
// signed-in identity and the Gateway core, the download, a preflight of the
// archive, a maintenance operation around the staged install (whose recheck
// asks the usage service once more just before the commit), and the
// connector check of what was committed. The identity admitted at the start
// is compared again before every step that changes something; each step is
// one stage of an install trace. Every seam is a member of InstallServices,
// so the steps run against doubles in tests.

#include "identity/transport/caller_headers.h"
#include "marketplace/template_install_validation.h"
#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "runtime/thread_pool.h"
#include "template_package_broker/install/enterprise_install.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace app::enterprise_template_install {

namespace tpb = template_package_broker;
using Identity = mcp_editable_config::TemplateMaintenanceIdentity;
using auth_nemora::template_install_validation::InstallRecheckCallback;
using auth_nemora::template_install_validation::RecheckService;
using auth_nemora::template_install_validation::TemplatePackageInstallRecheck;

inline constexpr std::string_view IDENTITY_CHANGED = "template.package.identity_changed";

// The command's arguments, as the page passed them.
struct InstallArguments {
    std::optional<std::string> nemora_auth_base;
    std::string token;
    std::string path;
    std::string target_template_id;
    std::string expected_sha256;
    std::string expected_package_digest;
    std::string expected_dependency_manifest_digest;
    nlohmann::json local_metadata;
    std::optional<std::string> existing_file_path;
    std::optional<std::string> expected_template_markdown;
    std::vector<std::pair<std::string, std::string>> expected_dependencies;
    std::optional<std::uint64_t> expected_modified_at;
    std::optional<std::string> expected_existing_tree_digest;
    bool allow_connector_confirmation = false;
    std::optional<auth_nemora::CallerHeaders> headers;
    std::optional<std::string> execution_id;
};

// An open maintenance operation as the install drives it.
struct OpenMaintenance {
    tpb::InstallGuardAccess access;
    std::function<tpb::Result<bool>()> can_finish_before_commit;
    std::function<tpb::Result<void>()> finish;
};

struct InstallServices {
    file_io::Fs& fs;
    // Runs the preflight and the install; a task that throws counts as a
    // dead worker.
    runtime::ThreadPool& blocking;
    // The application's cache directory; none when it cannot be resolved.
    std::function<std::optional<std::filesystem::path>()> cache_dir;
    std::function<tpb::Result<Identity>()> identity;
    std::function<tpb::Result<std::filesystem::path>()> template_root;
    // One request to the Gateway core, answered with its value.
    std::function<tpb::Result<nlohmann::json>(std::string_view name, nlohmann::json params)> control;
    // The archive's bytes, SHA-256 checked.
    std::function<tpb::Result<std::string>(InstallArguments const&)> download;
    std::function<tpb::Result<void>(std::filesystem::path const& archive, InstallArguments const&)> preflight;
    std::function<tpb::Result<OpenMaintenance>(std::string_view template_id, std::string_view external_user_id,
        std::string_view company_id)>
        begin_maintenance;
    std::function<tpb::Result<tpb::InstalledEnterpriseTemplatePackage>(
        tpb::EnterpriseInstallRequest const&, tpb::InstallGuardAccess const&, InstallRecheckCallback)>
        install;
    std::function<InstallRecheckCallback(RecheckService, TemplatePackageInstallRecheck const&)> recheck_callback;
    // Scheduled, never awaited.
    std::function<void(std::string template_id, std::string template_instance_id, std::string operation_id)>
        connector_check;
};

// The identity the install was admitted for, with the templates root taken
// with it and the instance id the Gateway core was told.
struct Admission {
    Identity identity;
    std::filesystem::path root;
    std::string template_instance_id;
};

// Admission steps: the id, the identity against the metadata's author and
// company, the root, no maintenance marker (a dangling link counts), the
// instance id (stored, else a fresh "tinst"), "template.maintenance.check",
// then identity and root again.
[[nodiscard]] tpb::Result<Admission> check_template_install_admission(InstallServices const& services,
    std::string const& template_id, std::string const& author_user_id, std::string const& company_id);

// Writes the bytes to <cache>/template-package-broker/remote/download_<32
// hex>/package.zip, runs `step` on it and removes the directory, also when
// the step throws. STAGE_FAILED when there is no cache directory or the
// directory or the file cannot be made.
[[nodiscard]] tpb::Result<void> with_staged_template_archive(InstallServices const& services, std::string_view archive,
    std::function<tpb::Result<void>(std::filesystem::path const&)> const& step);

// The whole command; its reply is the installed package's record.
[[nodiscard]] tpb::Result<tpb::InstalledEnterpriseTemplatePackage> install_template_package_v2(
    InstallServices const& services, InstallArguments const& arguments);

// The running application's seams; the Gateway may be null. `settled`
// hears the end of the template's reservation.
InstallServices live_install_services(
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway, tpb::SettledEventSink settled);

} // namespace app::enterprise_template_install
