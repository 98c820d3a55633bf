#pragma once

// The prefetch of the latest release's disk image: the metadata the last
// check decided on (or the configured one), its first artifact, and the
// download into the update cache, now or on a thread of its own.

#include "updates/download_artifact.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// The process's file seam and the directory the update cache lives in: the
// per-user temporary directory, since the cache keeps fixed names.
std::expected<DownloadPlace, std::string> update_download_place();

// A URL downloaded and verified; a "file://" or local artifact answered
// unchecked (whoever mounts it checks it).
std::expected<std::filesystem::path, std::string> resolve_or_download_artifact(std::string_view metadata_url,
    std::string_view artifact, ArtifactExpectations const& expected, DownloadPlace const& place,
    UpdateSeam const& seam = real_update_seam());

// Phase "idle", then the metadata, its first artifact and the download.
std::expected<std::filesystem::path, std::string> prefetch_update_artifact_impl(DownloadPlace const& place,
    UpdateSeam const& seam = real_update_seam());

// False while a job is queued, downloading or installing; otherwise "queued",
// a detached thread running the prefetch ("error" when it fails), and true.
bool prefetch_update_artifact_async();

} // namespace updates
