#pragma once

// The byte-range transfers of one download attempt: a probe asks whether the
// server serves ranges of a file large enough to profit from them; then the
// image arrives in parallel segments on worker threads when nothing is on
// disk yet, else in sequential chunks appended to the partial file; without
// usable ranges the attempt is the single stream. Runs under the download
// guard of `download_artifact_to_temp`; the workers share its client.

#include "updates/download_artifact.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

inline constexpr std::uint64_t RANGED_MIN_TOTAL_BYTES = 16'777'216;
inline constexpr std::uint64_t SEGMENT_TARGET_BYTES = 8'388'608;

// Trimmed, an optional "+", decimal digits within u64; anything else none.
std::optional<std::uint64_t> read_download_setting(std::optional<std::string> const& text);

// ORVEX_UPDATE_DOWNLOAD_MAX_SEGMENTS: 6, clamped to 2..8.
std::uint32_t update_download_max_segments(UpdateSeam const& seam);
// ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES: 4 MiB, clamped to 512 KiB..32 MiB.
std::uint64_t update_range_chunk_bytes(UpdateSeam const& seam);

// The total after the first "/" of a printable Content-Range value; none for
// "*", a missing "/", a sign other than one leading "+" or an overflow.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The total when ranges are to be used: a 206 to "bytes=0-0" with a total of
// at least 16 MiB and Accept-Ranges naming bytes. Its body is never read.
std::optional<std::uint64_t> probe_parallel_download(net_http::Client const& client, std::string_view url,
    UpdateSeam const& seam);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive
};

// ceil(total ÷ 8 MiB) segments, at least 2 and at most `max_segments`, of
// ceil(total ÷ count) bytes; none starts at or past the total.
std::vector<ByteRange> parallel_segments(std::uint64_t total, std::uint32_t max_segments);

// "<part>.seg-<index>".
std::filesystem::path segment_path(UpdateCachePaths const& paths, std::size_t index);

// Every "<part>.seg-*" of the key, left by a failed or killed transfer.
void remove_segment_files(DownloadPlace const& place, UpdateCachePaths const& paths);

// Fills the segment file with bytes start..end in up to three tries; the
// counter holds only the bytes of the segment files that stand.
std::expected<void, std::string> download_segment_with_retry(net_http::Client const& client, std::string_view url,
    std::filesystem::path const& segment, ByteRange range, std::atomic<std::uint64_t>& counter, DownloadPlace const& place,
    UpdateSeam const& seam);

// The segments on worker threads, then merged into a new partial file.
std::expected<void, std::string> download_artifact_parallel_to_part(net_http::Client const& client, std::string_view url,
    std::uint64_t total, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place,
    UpdateSeam const& seam);

// The failure of an attempt that found the partial file longer than the
// image (the artifact behind the URL shrank): "existing partial file larger
// than total bytes: existing=<n> total=<n>". The attempt's caller removes
// the partial file once it has logged this, so the next attempt starts over.
std::string oversize_partial_failure(std::uint64_t existing_bytes, std::uint64_t total);
bool is_oversize_partial_failure(std::string_view failure);

// Chunks of the chunk setting appended to the partial file from
// `existing_bytes`, each written only once it arrived whole.
std::expected<void, std::string> download_artifact_ranged_to_part(net_http::Client const& client, std::string_view url,
    std::uint64_t existing_bytes, std::uint64_t total, std::uint32_t attempt, UpdateCachePaths const& paths,
    DownloadPlace const& place, UpdateSeam const& seam);

// One attempt: the probe, then parallel, ranged or the single stream; on
// success the complete file stands at the final path.
std::expected<void, std::string> download_artifact_attempt(net_http::Client const& client, std::string_view url,
    std::uint64_t existing_bytes, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place,
    UpdateSeam const& seam);

} // namespace updates
