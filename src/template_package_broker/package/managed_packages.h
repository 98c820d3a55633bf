#pragma once

// Verified packages kept for later steps: an extracted copy in the cache
// directory's "template-package-broker/staged", named by an "mpr" reference
// that lives 30 minutes (snapshot copies never expire). Expired entries are
// swept only when a staging or a publish preparation starts; their trees are
// deleted only below a component "staged". Also the check of a downloaded
// package before its install, and the emptying of the work areas no entry
// can name at start-up.

#include "fs/fs.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/broker_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t NEVER_EXPIRES = UINT64_MAX;

struct ManagedTemplatePackage {
    std::string managed_package_ref;
    std::string package_digest;
    std::string dependency_manifest_digest;
    std::uint64_t file_count = 0;
    std::uint64_t extracted_bytes = 0;
    std::uint8_t format_version = 2;
    bool operator==(ManagedTemplatePackage const&) const = default;
};

// Compact, keys in the order managedPackageRef, formatVersion, packageDigest,
// dependencyManifestDigest, fileCount, extractedBytes.
nlohmann::ordered_json managed_package_json(ManagedTemplatePackage const& package);

struct ManagedPackage {
    std::filesystem::path directory;
    ManagedTemplatePackage package;
    std::uint64_t expiry = 0;
};

std::uint64_t saturating_expiry(std::uint64_t now, std::uint64_t lifetime);

// A copy of the entry, none for an unknown reference.
std::optional<ManagedPackage> find_managed(TemplatePackageBrokerState& state, std::string const& reference);
// Inserts or replaces the entry of its reference.
void insert_managed(TemplatePackageBrokerState& state, ManagedPackage package);
// Takes the entry out of the table, then deletes its tree when the path has
// a component "staged": for a package whose reference no one else holds.
void discard_managed(file_io::Fs& fs, TemplatePackageBrokerState& state, std::string const& reference);

// <cache>/template-package-broker/staged.
std::filesystem::path staging_directory(std::filesystem::path const& cache_dir);

// Drops the entries of both tables whose expiry is before `now`, then
// deletes their trees: a managed one only when its path has a component
// "staged", a publish one as the directory holding its file.
void cleanup_expired_managed(file_io::Fs& fs, TemplatePackageBrokerState& state, std::uint64_t now);

// Sweeps, verifies `archive` into "staged/.<mpr>.partial" with `limits`,
// renames it to "staged/<mpr>" and keeps it for 30 minutes. No cache
// directory, a failed directory creation: STAGE_FAILED; a failed rename:
// "template.package.stage_failed: <message>"; verification errors unchanged,
// with nothing left in "staged".
[[nodiscard]] Result<ManagedTemplatePackage> verify_and_stage_v2_with_limits(file_io::Fs& fs,
    TemplatePackageBrokerState& state, std::optional<std::filesystem::path> const& cache_dir,
    std::filesystem::path const& archive, ArchiveLimits const& limits, PackageServices const& services);

// Verifies a downloaded package in a throw-away directory beside it (removed
// in every case), compares both digests byte for byte (DIGEST_MISMATCH) and
// has its connector packages accepted with the caller's consent. An archive
// path without a parent: PATH_INVALID.
[[nodiscard]] Result<void> preflight_downloaded_v2_package(file_io::Fs& fs, std::filesystem::path const& archive,
    std::string_view expected_package_digest, std::string_view expected_dependency_manifest_digest, bool connector_consent,
    PackageServices const& services);

// Before the first broker command of a run: "staged" in the cache directory
// and "publish" and "exports" in the data directory's broker directory hold
// only what an ended run left, since no entry can name them yet. Snapshots
// and descriptors stay. Failures are ignored.
void clear_package_work_areas(file_io::Fs& fs, std::optional<std::filesystem::path> const& data_dir,
    std::optional<std::filesystem::path> const& cache_dir);

} // namespace template_package_broker
