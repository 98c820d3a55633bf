#pragma once

// Copies of staged managed packages kept in the data directory:
// "template-package-broker/snapshots/<snapshot id>/<digest hex>" holds the
// tree, "managed/<mpr>.json" the descriptor of each new reference, which
// never expires. A target is only ever put in place complete and flushed,
// so one found there is used unchanged; copies of one target in this
// process take turns.

#include "fs/fs.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/store/broker_state.h"

#include <filesystem>
#include <optional>
#include <string>

namespace template_package_broker {

struct SnapshotCopy {
    std::string managed_package_ref;
    std::string snapshot_id;
    std::string template_id;
    std::optional<std::string> template_version;
};

// PATH_INVALID for the ids; an unknown reference REF_INVALID, an expired one
// REF_EXPIRED; the dependency check, the cancellation and the tree copy's
// errors unchanged; a failed rename with no target in place
// "template.package.stage_failed: <message>"; other failures STAGE_FAILED.
[[nodiscard]] Result<ManagedTemplatePackage> copy_snapshot(file_io::Fs& fs, TemplatePackageBrokerState& state,
    std::optional<std::filesystem::path> const& data_dir, SnapshotCopy const& copy, PackageServices const& services);

// {"schema_version":1,"snapshot_id","template_id","template_version" (when
// given),"package_digest","dependency_manifest_digest"}, compact, at
// broker/"managed"/<reference>.json through "."+reference+".partial",
// flushed, renamed and the directory synced. STAGE_FAILED.
[[nodiscard]] Result<void> write_snapshot_descriptor(file_io::Fs& fs, std::filesystem::path const& broker_dir,
    std::string const& reference, std::string const& snapshot_id, std::string const& template_id,
    std::optional<std::string> const& template_version, ManagedTemplatePackage const& package);

} // namespace template_package_broker
