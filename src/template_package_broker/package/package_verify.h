#pragma once

// The one gate of every version 2 package: verify_and_extract proves that an
// archive on disk is small enough, well formed and described exactly by its
// own manifest, extracts it while recomputing every size and digest, has its
// dependencies validated against the extracted tree and answers the digests
// later steps compare. Whatever it extracted is removed again when it fails.
// Runs on the caller's thread inside its cancellation scope, if any.

#include "fs/fs.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view COMPRESSED_SIZE_EXCEEDED = "template.package.compressed_size_exceeded";
inline constexpr std::string_view FILE_COUNT_EXCEEDED = "template.package.file_count_exceeded";
inline constexpr std::string_view DUPLICATE_PATH = "template.package.duplicate_path";
inline constexpr std::string_view AUTHORING_RECOVERY_REQUIRED = "template.package.authoring_recovery_required";
inline constexpr std::uint64_t MAX_SKILL_DEPENDENCIES = 50;
inline constexpr std::uint64_t SKILL_ENTRY_LIMIT = 500;
inline constexpr std::uint64_t EXISTING_SKILL_ENTRY_LIMIT = 34'799;

// Skill directory name (the dependency id) → the digest a caller already
// holds for it.
using SkillDigests = std::map<std::string, std::string, std::less<>>;

// What every caller passes, apart from the existing digests of the local
// preparation paths.
struct ArchiveLimits {
    SkillDigests const* existing_skill_digests = nullptr;
    std::uint64_t max_compressed_bytes = 104'857'600;
    std::uint64_t max_extracted_bytes = 314'572'800;
    std::uint64_t max_file_bytes = 157'286'400;
    std::uint64_t max_files = 10'000;
    std::uint64_t max_path_depth = 16;
};

struct VerifiedPackage {
    std::string package_digest;
    std::string dependency_manifest_digest;
    std::uint64_t file_count = 0;
    std::uint64_t extracted_bytes = 0;
    bool operator==(VerifiedPackage const&) const = default;
};

// The connector package file of a dependency and the digest its entry names.
using ConnectorVerifier = std::function<Result<void>(std::filesystem::path const& package, std::string_view package_digest)>;
// A skill dependency's directory, its entry, and the digest already held.
using SkillVerifier = std::function<Result<void>(
    std::filesystem::path const& skill_directory, TemplateDependencyFileV1 const& entry, std::optional<std::string_view> existing_digest)>;

// The extracted dependency manifest's bytes, the listed files by path and
// the extracted root; checks each dependency's files against the proofs and
// calls the verifiers. Its error is returned unchanged.
struct DependencyProofs {
    std::string_view manifest_bytes;
    std::map<std::string, TemplatePackageFile, std::less<>> const& files;
    std::filesystem::path const& root;
    ConnectorVerifier const& connector_verifier;
    SkillVerifier const& skill_verifier;
    SkillDigests const* existing_skill_digests;
};
using DependencyValidation = std::function<Result<void>(DependencyProofs const& proofs)>;

struct PackageVerifiers {
    ConnectorVerifier connector;
    SkillVerifier skill;
    DependencyValidation validate_dependencies;
};

// A tree the caller deletes once the checks answer (a build's self-check, a
// preflight) is not flushed file by file: nothing reads it after a crash.
enum class ExtractedTree { Kept, Discarded };

[[nodiscard]] Result<VerifiedPackage> verify_and_extract(file_io::Fs& fs, std::filesystem::path const& archive,
    std::filesystem::path const& destination, ArchiveLimits const& limits, PackageVerifiers const& verifiers,
    ExtractedTree tree = ExtractedTree::Kept);

} // namespace template_package_broker
