#pragma once

// What the local copy of a template is: where it came from (authored here,
// imported from a package file, installed from the enterprise service),
// whether its files still match the installed package, its state, its
// local records and the digests of its tree and dependency content. Only
// reads; never repairs. Holds the template's in-process maintenance
// reservation while it runs, on the caller's thread; a change by another
// writer shows as a tree digest that moved.

#include "fs/fs.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::recovery {

inline constexpr std::uint64_t RECORD_FILE_MAX_BYTES = 1'048'576;
inline constexpr std::size_t INSPECTED_MANIFEST_MAX_FILES = 10'000;

struct ExistingLocalCopy {
    std::string state; // "complete", "reinstallable", "blocked"
    std::string copy_origin; // "authored", "imported", "installed"
    std::string template_id;
    std::string template_instance_id;
    std::string file_path;
    std::string template_markdown;
    nlohmann::json dependency_manifest;
    nlohmann::json metadata;
    std::string tree_digest;
    std::uint64_t modified_at = 0;
    bool package_unmodified = false;
    std::string verified_dependency_content_digest;
    std::vector<TemplatePackageFile> files;
    std::vector<TemplatePackageFile> installed_files;
    std::vector<std::string> verified_import_artifact_paths;
    std::optional<std::string> package_dependency_baseline_digest;
    std::optional<std::string> local_dependency_content_digest;
    std::optional<std::string> local_dependency_baseline_digest;
    std::optional<std::string> local_dependency_submitted_digest;
    std::optional<std::string> local_dependency_submitted_version_id;
};

// What the inspection asks of the dependency checks and the import records,
// which live with those areas.
struct InspectionServices {
    ConnectorCheck connector;
    SkillCheck skill;
    // The import artifacts of (dir, template id, template instance id) that
    // verify.
    std::function<Result<std::vector<std::string>>(std::filesystem::path const&, std::string const&, std::string const&)>
        verified_import_artifact_paths;
};

// The copy named by `template_id` in `root`, or none when no directory is
// there. `user_id` and `company_id` are the caller's maintenance identity;
// without `allow_authored` only an installed copy is answered.
// PATH_INVALID, MAINTENANCE_ACTIVE, MAINTENANCE_RECOVERY_REQUIRED,
// INSTALL_CONFLICT, MANIFEST_INVALID and the errors of the checks it runs.
[[nodiscard]] Result<std::optional<ExistingLocalCopy>> inspect_copy_with_mode(file_io::Fs& fs, std::filesystem::path const& root,
    std::string_view template_id, std::string_view user_id, std::string_view company_id, InspectionServices const& services,
    bool allow_authored);

// "sha256:" over the compact {"files": F, "manifest": M}: F the files below
// "dependencies/<id>/" of M's dependencies as {"path","sha256"} without the
// digest's prefix, sorted by UTF-16 code units; keys in byte order at every
// level. MANIFEST_INVALID without a "dependencies" array or for a record
// without a string "id".
[[nodiscard]] Result<std::string> dependency_content_digest(
    std::vector<TemplatePackageFile> const& files, nlohmann::json const& dependency_manifest);

// The record `name` of `dir`: a regular file, looked at without following a
// link (a failed look or read: INSTALL_CONFLICT), of at most 1,048,576
// bytes holding JSON (else MANIFEST_INVALID).
[[nodiscard]] Result<nlohmann::json> read_json(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view name);

// The page's form, its 20 keys in the record's order; the text is the same
// value written compactly.
nlohmann::ordered_json existing_local_copy_json(ExistingLocalCopy const& copy);
std::string existing_local_copy_text(ExistingLocalCopy const& copy);

} // namespace template_package_broker::recovery
