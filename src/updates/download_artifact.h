#pragma once

// The download of a release's disk image into the update cache: one
// download at a time in the process (the download guard), the cache check,
// up to four attempts that resume the partial file, and the checks of MD5,
// size and SHA-256 of the result. An attempt is a single stream through a
// 65,536-byte buffer or the ranged transfers of download_ranges; nothing of
// the image is held whole.
// Blocking, on the caller's thread; progress goes to the shared record.

#include "fs/fs.h"
#include "updates/update_cache.h"
#include "updates/update_state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace updates {

inline constexpr std::uint32_t DOWNLOAD_MAX_ATTEMPTS = 4;

// Where the download reads and writes: the file seam and the directory the
// update cache lives in (the per-user temporary directory).
struct DownloadPlace {
    file_io::Fs& fs;
    std::filesystem::path temporary_dir;
};

// The path of the verified "<key>.dmg", or the failure's text.
std::expected<std::filesystem::path, std::string> download_artifact_to_temp(std::string_view url,
    ArtifactExpectations const& expected, DownloadPlace const& place, UpdateSeam const& seam = real_update_seam());

// The partial file opened for appending (created when missing) or created
// empty, never through a link; the texts of the transfers' failures.
std::expected<int, std::string> open_update_partial(DownloadPlace const& place, UpdateCachePaths const& paths, bool append);

// Synced, then closed, so a power cut never leaves a final file of zeros.
std::expected<void, std::string> close_update_partial(DownloadPlace const& place, int fd);

// The final file replaced by the partial one and its directory synced.
// Error "finalize temp installer file failed: <error>".
std::expected<void, std::string> finalize_update_partial(DownloadPlace const& place, UpdateCachePaths const& paths);

// One single-stream transfer into the partial file, resuming from
// `existing_bytes`; on success the complete file stands at the final path.
std::expected<void, std::string> download_artifact_stream_to_part(net_http::Client const& client, std::string_view url,
    std::uint64_t existing_bytes, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place,
    UpdateSeam const& seam);

} // namespace updates
