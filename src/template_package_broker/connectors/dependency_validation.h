#pragma once

// The check of a template's dependency manifest against the files that
// really accompany it: the structural rules here, the deep check of each
// skill and connector through the two checks the caller supplies. A
// manifest passes only when every dependency passed its check. Reads files,
// never writes; runs on the caller's thread, cancellable between
// dependencies.

#include "fs/fs.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view REGENERATE_REQUIRED = "template.package.regenerate_required";
inline constexpr std::string_view SKILL_COUNT_EXCEEDED = "template.package.skill_count_exceeded";
inline constexpr std::uint64_t SKILL_DOCUMENT_MAX_BYTES = 1'048'576;
inline constexpr std::uint64_t CONFIG_SNAPSHOT_MAX_BYTES = 65'536;
inline constexpr std::uint64_t DESCRIPTION_FILE_MAX_BYTES = 65'536;
inline constexpr std::size_t DESCRIPTION_MAX_UTF16_UNITS = 4'096;

// Package-relative path ("dependencies/<id>/SKILL.md") → its entry.
using PackageFileIndex = std::map<std::string, TemplatePackageFile, std::less<>>;

// The connector package file below the root and the manifest's digest.
using ConnectorCheck = ConnectorVerifier;
// The skill's directory, its display name, the text of its SKILL.md and its
// files relative to the directory, sorted by bytes.
using SkillCheck = std::function<Result<void>(std::filesystem::path const& skill_directory,
    std::string_view display_name, std::string_view skill_document, std::vector<std::string> const& files)>;

// "dep_skill_" or "dep_connector_" by kind, then 1 to 128 of [A-Za-z0-9_-]
// starting with a letter or digit; any other kind is false.
bool valid_dependency_id(std::string_view id, std::string_view kind);

// The paths below "dependencies/<id>/", that prefix removed, in no promised
// order; the '/' ending the prefix keeps "ab"'s files out of "a"'s.
std::vector<std::string> dependency_files(PackageFileIndex const& files, std::string_view id);

// "agent-core.template_dependencies.skill_resources_invalid:<object>:<actual>:<limit>".
std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit);

// The digest known for the skill whose directory this is, by the directory's
// last component.
std::optional<std::string> existing_skill_digest(std::filesystem::path const& skill_directory, SkillDigests const* digests);

namespace read_connector_description {
// The description of "dependencies/<id>/resource.metadata.json" below the
// root; none when the file does not exist; MANIFEST_INVALID. (The record
// reader owns the namespace's name, so the reading is its `read`.)
[[nodiscard]] Result<std::optional<std::string>> read(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view dependency_id);
} // namespace read_connector_description

// Nothing when `actual` is in digest form and equals `expected` byte for
// byte; DIGEST_MISMATCH.
[[nodiscard]] Result<void> require_connector_digest(std::string_view actual, std::string_view expected);

[[nodiscard]] Result<void> validate_dependency_manifest_with_proofs(file_io::Fs& fs, std::string_view manifest_bytes,
    PackageFileIndex const& files, std::filesystem::path const& root, ConnectorCheck const& connector_check,
    SkillCheck const& skill_check, SkillDigests const* existing_skill_digests);

// The directory's own template-dependencies.json against its own files,
// refused while an authoring transaction is open.
[[nodiscard]] Result<void> validate_local_dependencies(file_io::Fs& fs, std::filesystem::path const& template_dir,
    ConnectorCheck const& connector_check, SkillCheck const& skill_check);

// As above, over the directory's files as a walk of it just listed them, so
// a caller that proves the tree unchanged afterwards hashes it once.
[[nodiscard]] Result<void> validate_local_dependencies(file_io::Fs& fs, std::filesystem::path const& template_dir,
    std::vector<TemplatePackageFile> listed, ConnectorCheck const& connector_check, SkillCheck const& skill_check);

// The validation a version 2 package's verification runs, over its
// verifiers: the skill verifier is handed the dependency by its id and
// display name.
DependencyValidation package_dependency_validation(file_io::Fs& fs);

} // namespace template_package_broker
