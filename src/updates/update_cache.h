#pragma once

// The cache check a download makes before any transfer: a cached "<key>.dmg"
// is answered when it verifies against what the release metadata expects
// (its MD5, else its size, else nothing when unverified files are allowed),
// and deleted otherwise. Where the metadata gives a SHA-256, the file must
// match it too, also where nothing else would have been checked. Runs under
// the download guard of its caller.

#include "fs/fs.h"
#include "updates/artifact_source.h"
#include "updates/update_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace updates {

struct ArtifactExpectations {
    std::optional<std::string> md5;
    std::optional<std::uint64_t> size; // 0 counts as unknown
    std::optional<std::string> sha256;
    bool allow_unverified_cache = false;
};

// The final path on a hit, with the phase "downloaded" (0, null, 0); none when
// there is no cached file or it was deleted for failing its check. Each
// outcome is logged with its own line.
std::optional<std::filesystem::path> check_update_cache(file_io::Fs& fs, UpdateSeam const& seam, UpdateCachePaths const& paths,
    ArtifactExpectations const& expected);

} // namespace updates
