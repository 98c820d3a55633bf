#pragma once

// The template operations the Gateway asks the native side for, each run on
// a worker inside its request's cancellation scope: "capabilities",
// "inspect", "verify", "prepare" and "stage-connector". Every one but
// "capabilities" first checks the request is for the signed-in identity and
// that the local copy inspects as complete (and, past "inspect", still has
// the tree digest the Gateway saw); the identity is tested again before
// each commit, so no answer is made under another identity.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/snapshot_copy.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace template_package_broker::execution {

using Identity = mcp_editable_config::TemplateMaintenanceIdentity;

// What the operations call on; the application binds them to the store, the
// broker state and the Gateway, tests to doubles.
struct ExecutionServices {
    file_io::Fs& fs;
    // Null before the setup step registered it.
    TemplatePackageBrokerState* state = nullptr;
    std::optional<std::filesystem::path> data_dir;
    std::function<Result<Identity>()> identity;
    std::function<Result<std::filesystem::path>()> template_root;
    // The local copy's inspection record as JSON, allow-authored, with both
    // verifiers bound; none when there is no copy.
    std::function<Result<std::optional<nlohmann::json>>(std::filesystem::path const& root, std::string const& template_id,
        std::string const& user_id, std::string const& company_id)>
        inspect;
    std::function<Result<ManagedTemplatePackage>(std::string const& template_id)> prepare_local;
    std::function<Result<ManagedTemplatePackage>(SnapshotCopy const& copy)> copy_snapshot;
    // The staging's file selection, without the user's consent.
    std::function<Result<nlohmann::json>(
        std::string const& template_id, std::string const& dependency_id, std::string const& expected_tree_digest)>
        stage_connector;
    std::function<void(std::string const& source_file_ref)> unregister_source_ref;
};

inline constexpr std::string_view SNAPSHOTS_AREA = "template-package-broker/snapshots";

// The operation's data value, or its error text.
[[nodiscard]] Result<nlohmann::json> execute(ExecutionServices const& services, nlohmann::json const& frame);

} // namespace template_package_broker::execution
