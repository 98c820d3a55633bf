#pragma once

// The last step of an enterprise package install: the verified package tree
// becomes the template directory. The new directory is assembled and flushed
// beside the target under ".<templateId>.<install ref>.partial", the marker
// is given the proof of the tree replaced and the tree put in place, and the
// checked replacement swaps the directories. Runs on the caller's thread
// inside the install lock and the install's maintenance operation;
// cancellable through its scope while it copies and digests.

#include "fs/fs.h"
#include "template_package_broker/install/install_baseline.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace template_package_broker {

inline constexpr std::string_view LOCAL_METADATA_FILE_NAME = "template-local-metadata.json";
inline constexpr std::string_view TEMPLATE_INSTANCE_FILE_NAME = "template-instance.json";

// What an install answers the page.
struct InstalledEnterpriseTemplatePackage {
    std::string template_id;
    std::string template_instance_id;
    std::string file_path; // the installed TEMPLATE.md
    std::string template_markdown;
    nlohmann::json dependency_manifest;
};

struct EnterpriseCommit {
    std::filesystem::path verified_dir;
    std::filesystem::path target; // <templates root>/<templateId>
    std::string template_id;
    std::string package_digest;
    nlohmann::json local_metadata;
    InstallBaseline baseline;
    std::optional<std::string> template_instance_id;
};

// What the commit asks of the maintenance operation it runs under and of the
// import records, which live with those areas.
struct EnterpriseCommitServices {
    // The guard's marker as now on disk, held to the guard's operation.
    std::function<Result<NativeMaintenanceMarker>()> checked_marker;
    // Carries the existing copy's verified import artifacts into the new tree:
    // (existing, replacement, template id, template instance id).
    std::function<Result<void>(std::filesystem::path const&, std::filesystem::path const&, std::string const&,
        std::string const&)>
        preserve_import_artifacts;
};

// The new tree flushed whole before the marker records "mutating" with its
// proof, and before any journal. A failure before the journal leaves the
// target untouched and no partial directory; one after it leaves what the
// recovery decided. A partial directory stays only while a journal does.
// PATH_INVALID, STAGE_FAILED, MANIFEST_INVALID, INSTALL_CONFLICT and the
// errors of the services and checks it runs.
[[nodiscard]] Result<InstalledEnterpriseTemplatePackage> commit_enterprise_package(
    file_io::Fs& fs, EnterpriseCommit const& commit, EnterpriseCommitServices const& services);

// The record as the page reads it, keys templateId, templateInstanceId,
// filePath, templateMarkdown, dependencyManifest.
nlohmann::ordered_json installed_package_json(InstalledEnterpriseTemplatePackage const& installed);

} // namespace template_package_broker
