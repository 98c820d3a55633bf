#pragma once

// A skill a template depends on is checked in two stages: a walk of its
// directory that holds it to a skill's capacity limits (and, when the digest
// of an earlier package is known, proves the tree unchanged), then the
// Gateway core's judgement of its document and resource references, made on
// a private copy in the broker's work area.

#include "fs/fs.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

inline constexpr std::string_view IDENTITY_CHANGED = "template.package.identity_changed";
inline constexpr std::string_view SKILL_RESOURCES_REFUSED = "template.skill.resources_invalid";

// Limits of the walk; "preserving" applies when an existing digest is given.
struct SkillTreeLimits {
    std::uint64_t max_depth = 16;
    std::uint64_t max_entries = 500;
    std::optional<std::uint64_t> max_files;
    std::uint64_t max_file_bytes = 10'485'760;
    std::uint64_t max_total_bytes = 52'428'800;
};
SkillTreeLimits skill_tree_limits(bool preserving);
inline constexpr std::uint64_t LARGE_SKILL_FILE_BYTES = 10'485'760;
inline constexpr std::uint64_t LARGE_SKILL_TOTAL_BYTES = 20'971'520;

// The walk, in the file system's listing order; the first problem found
// ends it. Capacity errors in the skill_capacity_error form,
// SYMLINK_FORBIDDEN, NON_REGULAR_FILE, TOTAL_SIZE_EXCEEDED, STAGE_FAILED,
// and with an existing digest DIGEST_MISMATCH.
[[nodiscard]] Result<void> validate_native_skill_tree_preserving(
    file_io::Fs& fs, std::filesystem::path const& skill_directory, std::optional<std::string> const& existing_digest);

// The skill tree digest: every regular file, a top-level manifest.json
// included, as {"path","size","sha256"} sorted by path, compact, hashed.
[[nodiscard]] Result<std::string> skill_tree_digest(file_io::Fs& fs, std::filesystem::path const& skill_directory);

// Each element with both "dependencyId" and "existingPackageDigest" as
// texts; the later of two for one id wins; anything else is skipped.
SkillDigests existing_skill_digests_from(nlohmann::json const& elements);

// Whether `path`, lexically normalised, lies strictly below
// <app home>/template-package-broker.
bool inside_broker_work_area(std::filesystem::path const& app_home, std::filesystem::path const& path);

// The Gateway core's check of one skill, blocking the calling thread under
// its cancellation scope. The identity is read before and after; a change
// in between is IDENTITY_CHANGED whatever the core answered.
[[nodiscard]] Result<void> verify_native_skill_with_digest(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway,
    std::filesystem::path const& skill_directory, std::string_view display_name, std::string_view skill_document,
    std::vector<std::string> const& files, std::optional<std::string> const& existing_digest);

// verify_native_skill_with_digest as the skill check of the manifest
// validation, the existing digest looked up in `digests` (may be null).
SkillCheck native_skill_check(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway, SkillDigests const* digests);

} // namespace template_package_broker
