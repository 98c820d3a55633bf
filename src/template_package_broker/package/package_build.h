#pragma once

// A template of the local store built as a version 2 package zip and proved
// readable before anyone uses it: its portable content staged in a work
// directory, completed and checked, listed in manifest.json, written as the
// deterministic zip and verified with the limits every reader applies. Runs
// on the caller's thread inside its cancellation scope, if any; the work
// directory ("package" and "verify") is left for the caller to remove.

#include "fs/fs.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/package/package_verify.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace template_package_broker {

struct PackageBuild {
    std::filesystem::path template_dir;
    // Replaced when something is there.
    std::filesystem::path archive;
    // Emptied first.
    std::filesystem::path work_dir;
    std::uint64_t exported_at = 0;
    std::optional<std::string> app_version;
    std::optional<std::string> source_local_template_id;
    // Given by the local preparation paths only.
    SkillDigests const* existing_skill_digests = nullptr;
};

// The self-verification's answer. The guards' refusals, the portable copy's,
// the skill tree checks' (named after their dependency), the inventory's,
// the writer's and the verification's errors come back unchanged; no
// TEMPLATE.md or a bad dependency manifest is MANIFEST_INVALID, 10,000 files
// or more FILE_COUNT_EXCEEDED, another digest after verification
// DIGEST_MISMATCH, file-system failures STAGE_FAILED.
[[nodiscard]] Result<VerifiedPackage> build_v2_archive(
    file_io::Fs& fs, PackageBuild const& build, PackageServices const& services);

} // namespace template_package_broker
