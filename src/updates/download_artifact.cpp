/*
 * Fetches one artifact into the update cache and returns its path once the requested digests and
 * size match. Control passes from download_artifact_to_temp, which takes the process-wide guard,
 * to the cache lookup and, on a miss, to a retry loop. A streamed attempt fills the partial file,
 * syncs and closes it, and renames it to the final path; the checks run on that final file. The
 * length of the partial file on disk is what one attempt leaves to the next, so it is measured
 * again before each. Failures travel back as text in std::expected, while progress is also written
 * to a shared record.
 */
#include "updates/download_artifact.h"

#include "base/string_utils.h"
#include "fs/crash_safe_write.h"
#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "updates/download_figures.h"
#include "updates/download_ranges.h"
#include "updates/file_digests.h"
#include "updates/update_retry.h"

#include <fcntl.h>

#include <charconv>
#include <mutex>

namespace updates {

namespace {

// Between pieces the gathered data stays shorter than this; the subtraction that works out how
// much still fits depends on it.
constexpr std::size_t STREAM_BLOCK_BYTES = 65'536;
// Moving exactly this much in a window is enough; 262,143 bytes fail the attempt.
constexpr std::uint64_t THROUGHPUT_FLOOR_BYTES = 262'144;
constexpr auto THROUGHPUT_WINDOW = std::chrono::seconds(14);
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(3);
// The comparison is a strict one, so 12,582,912 bytes, exactly 12 MiB, is the first amount that
// passes.
constexpr std::uint64_t PROGRESS_BYTES = 12'582'911;

// Both fields belong together: broken is read and written only while lock is held.
struct DownloadGuard {
    std::mutex lock;
    bool broken = false;
};

DownloadGuard& download_guard()
{
    // Allocated once and never destroyed, so a thread still downloading while the process exits
    // cannot meet a destroyed mutex. Initialisation of a local static is thread-safe, so two first
    // callers get the same guard.
    static auto* const UPDATE_DOWNLOAD_GUARD = new DownloadGuard();
    return *UPDATE_DOWNLOAD_GUARD;
}

// The whole value must be decimal digits that fit 64 bits. "300000" gives 300000, while an empty
// value, "300000 " with a trailing space or a number that overflows gives nothing, and the total
// then counts as unknown.
std::optional<std::uint64_t> content_length(net_http::Headers const& headers)
{
    auto value = net_http::find_header(headers, "content-length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

// Progress lines and writes at a new decile, or every 3 s and 12 MiB.
struct ProgressReporter {
    UpdateSeam const& seam;
    std::optional<std::uint64_t> total;
    std::uint32_t attempt;
    // The three last_ fields hold the state at the latest report. They move only when a report is
    // made, so small blocks add up until one is due.
    std::uint64_t last_decile = 0;
    std::uint64_t last_bytes = 0;
    runtime::Clock::time_point last_time;

    // Expects received never to fall below last_bytes, since the unsigned subtraction would wrap.
    // The time rule needs both conditions: 20 MiB within one second or 1 MiB within a minute
    // reports nothing unless a new decile is reached.
    void after_block(std::uint64_t received)
    {
        auto const now = seam.now_steady();
        // A total of zero is treated like an unknown one, so no share of zero is ever worked out.
        bool const known = total && *total != 0;
        bool const by_decile = known && progress_decile(received, *total) > last_decile;
        bool const by_time = now - last_time >= PROGRESS_INTERVAL && received - last_bytes > PROGRESS_BYTES;
        if (!by_decile && !by_time)
            return;
        if (known) {
            seam_info(seam, "download_artifact_to_temp progress: " + progress_figures(received, *total));
            set_update_download_progress(PHASE_DOWNLOADING, received, total, attempt);
            last_decile = progress_decile(received, *total);
        } else {
            seam_info(seam, "download_artifact_to_temp progress: " + megabytes_text(received) + "MB downloaded");
            set_update_download_progress(PHASE_DOWNLOADING, received, std::nullopt, attempt);
        }
        last_bytes = received;
        last_time = now;
    }
};

// A link in its place is removed, never followed; anything else but a file
// counts as nothing and fails when it is opened.
std::uint64_t partial_length(DownloadPlace const& place, UpdateCachePaths const& paths)
{
    // lstat describes the directory entry itself, which is how a link can be told from the file it
    // points to.
    auto part = place.fs.lstat(paths.part_path);
    if (!part)
        return 0;
    if (S_ISLNK(part->st_mode))
        (void)place.fs.unlink(paths.part_path);
    // The mode was read before the unlink, so a removed link also yields 0 and the attempt asks
    // for the artifact from its first byte.
    return S_ISREG(part->st_mode) ? static_cast<std::uint64_t>(part->st_size) : 0;
}

// Only the transfer is retried. Once an attempt has succeeded, a digest or size mismatch deletes
// the final file and ends the call, without another download.
std::expected<std::filesystem::path, std::string> transfer_and_verify(std::string const& url,
    std::optional<std::string> const& md5, std::optional<std::string> const& sha256, std::optional<std::uint64_t> const& size,
    UpdateCachePaths const& paths, DownloadPlace const& place, UpdateSeam const& seam)
{
    auto client = seam.build_client(600, false);
    if (!client)
        return std::unexpected(std::move(client.error()));
    std::string const max = std::to_string(DOWNLOAD_MAX_ATTEMPTS);
    // Attempts count from 1, so 0 means that none has succeeded. Later progress updates carry this
    // number.
    std::uint32_t done_attempt = 0;
    for (std::uint32_t n = 1; n <= DOWNLOAD_MAX_ATTEMPTS; ++n) {
        // Measured on every pass because a failed attempt may have added bytes: the next request
        // then starts where the last one stopped.
        std::uint64_t const existing = partial_length(place, paths);
        set_update_download_progress(PHASE_DOWNLOADING, existing, std::nullopt, n);
        auto attempt = download_artifact_attempt(**client, url, existing, n, paths, place, seam);
        if (attempt) {
            done_attempt = n;
            break;
        }
        // Logged first, then gone: kept, it would fail every later attempt.
        auto const drop_oversize_partial = [&] {
            if (is_oversize_partial_failure(attempt.error()))
                (void)place.fs.unlink(paths.part_path);
        };
        if (n < DOWNLOAD_MAX_ATTEMPTS) {
            // The wait grows with the attempt: 1200, 2400 and 3600 ms after the first three
            // failures. The fourth failure returns without waiting.
            auto const delay = std::chrono::milliseconds(1200 * n);
            seam_error(seam, "download_artifact_to_temp attempt " + std::to_string(n) + "/" + max + " failed: " + attempt.error()
                    + "; retry in " + std::to_string(delay.count()) + "ms");
            // Has to come before the next pass measures the partial file; with the file gone, the
            // length is 0 and the whole artifact is requested.
            drop_oversize_partial();
            seam.sleep(delay);
            continue;
        }
        std::string message = "download_artifact_to_temp failed after " + std::to_string(n) + "/" + max + " attempts: "
            + attempt.error();
        seam_error(seam, message);
        drop_oversize_partial();
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, n);
        return std::unexpected(std::move(message));
    }
    if (done_attempt == 0) {
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
        return std::unexpected(std::string("download_artifact_to_temp exhausted retry loop unexpectedly"));
    }

    seam_info(seam, "download_artifact_to_temp success: " + paths.final_path.string());
    file_io::crash_point(file_io::crash_points::UPDATE_VERIFYING);
    // Deletes the final file before reporting, so contents that failed a check do not stay under
    // the name the cache uses.
    auto reject = [&](std::string message) -> std::unexpected<std::string> {
        (void)place.fs.unlink(paths.final_path);
        seam_error(seam, message);
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, done_attempt);
        return std::unexpected(std::move(message));
    };
    // Filled whenever md5 or sha256 is present, which is what permits the unchecked dereferences
    // below. Without either, the file is not read for digests.
    std::optional<FileDigests> digests;
    if (md5 || sha256) {
        auto read = file_digests(place.fs, paths.final_path);
        if (!read)
            return std::unexpected(std::move(read.error()));
        digests = std::move(*read);
    }
    // Hex digits match in either case, so "AB12" equals "ab12". The order is MD5, size, SHA-256,
    // and a file wrong in several ways reports the first mismatch.
    if (md5 && !string_utils::equals_ascii_case_insensitive(digests->md5, *md5))
        return reject("download_artifact_to_temp md5 mismatch: expected=" + *md5 + " actual=" + digests->md5);
    if (size) {
        std::uint64_t const wanted = *size;
        auto actual = file_size_bytes(place.fs, paths.final_path);
        if (!actual)
            return std::unexpected(std::move(actual.error()));
        if (*actual != wanted)
            return reject("download_artifact_to_temp size mismatch: expected=" + std::to_string(wanted) + " actual="
                + std::to_string(*actual));
    }
    if (sha256 && !string_utils::equals_ascii_case_insensitive(digests->sha256, *sha256))
        return reject("download_artifact_to_temp sha256 mismatch: expected=" + *sha256 + " actual=" + digests->sha256);
    set_update_download_progress(PHASE_DOWNLOADED, 0, std::nullopt, done_attempt);
    return paths.final_path;
}

// Runs with the guard held, which keeps two downloads in this process from sharing a partial file.
std::expected<std::filesystem::path, std::string> download_under_guard(std::string_view url_text,
    ArtifactExpectations const& expected, DownloadPlace const& place, UpdateSeam const& seam)
{
    std::string const url(url_text);
    seam_info(seam, "download_artifact_to_temp start: " + url);
    // A digest that non_empty_string turns into nothing counts as not given, and its check is
    // skipped instead of failing.
    auto const md5 = expected.md5 ? string_utils::non_empty_string(*expected.md5) : std::nullopt;
    auto const sha256 = expected.sha256 ? string_utils::non_empty_string(*expected.sha256) : std::nullopt;
    std::optional<std::uint64_t> size;
    // A size of 0 means no expectation: 300000 is checked against the file, 0 is not.
    if (expected.size.value_or(0) != 0)
        size = expected.size;
    UpdateCachePaths const paths = update_cache_paths(place.temporary_dir, url, md5);
    (void)file_io::create_directories(place.fs, paths.directory, 0777);
    if (auto cached = check_update_cache(place.fs, seam, paths, expected))
        return *cached;
    // Segment files of a killed transfer would otherwise never go away.
    remove_segment_files(place, paths);
    auto result = transfer_and_verify(url, md5, sha256, size, paths, place, seam);
    // Runs for success and failure alike, since both come back as values; only an exception skips
    // it.
    remove_segment_files(place, paths);
    return result;
}

} // namespace

std::expected<void, std::string> download_artifact_stream_to_part(net_http::Client const& client, std::string_view url_text,
    std::uint64_t existing_bytes, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place,
    UpdateSeam const& seam)
{
    std::string const url(url_text);
    net_http::Request request { .url = url, .stream_body = true };
    // With 40,000 bytes held, offsets 0 to 39,999 are present, so "bytes=40000-" asks for the
    // first missing byte and everything after it.
    if (existing_bytes > 0)
        request.headers.push_back({ "Range", "bytes=" + std::to_string(existing_bytes) + "-" });
    auto response = seam.send(client, std::move(request));
    if (!response)
        return std::unexpected("download installer failed from " + url + ": " + response.error().message);
    std::uint16_t const status = response->status();
    // A partial file of the whole length (a stop just before its rename) is
    // answered 416 by a server that knows ranges; it is finished, not lost.
    auto const whole = status == 416 ? net_http::find_header(response->headers(), "content-range") : std::nullopt;
    auto const whole_total = whole ? content_range_total(*whole) : std::nullopt;
    // An empty whole_total never equals a number, so only a 416 that names a total can match. With
    // 300,000 bytes held and a total of 300,000, nothing is left to fetch.
    if (existing_bytes > 0 && whole_total == existing_bytes) {
        seam_info(seam, "download_artifact_to_temp partial file already complete: existingBytes=" + std::to_string(existing_bytes));
        set_update_download_progress(PHASE_DOWNLOADING, existing_bytes, existing_bytes, attempt);
        return finalize_update_partial(place, paths);
    }
    // Holding 300,000 bytes of a 250,000-byte artifact cannot be mended by resuming. The retry
    // loop recognises this text and deletes the partial file. A larger total falls through to the
    // ordinary status failure.
    if (whole_total && *whole_total < existing_bytes)
        return std::unexpected(oversize_partial_failure(existing_bytes, *whole_total));
    if (status < 200 || status > 299) {
        // Stops at the end of the body, at a read error or once the limit is reached; the last
        // piece may carry the text past it.
        std::string text;
        for (auto piece = response->read_piece(); piece && *piece && text.size() < STATUS_BODY_READ_BYTES;
             piece = response->read_piece())
            text += **piece;
        std::string const shown = status_body_text(text);
        std::string message = "download installer failed from " + url + " (status: " + status_text(status) + ")";
        if (!shown.empty())
            message += ": " + shown;
        return std::unexpected(std::move(message));
    }
    // Only 206 promises a body that starts at the requested offset. A 200 carries the whole
    // artifact, and appending it to 40,000 held bytes would make 340,000 out of 300,000.
    bool const resume = existing_bytes > 0 && status == 206;
    if (existing_bytes > 0 && !resume)
        seam_info(seam, "download_artifact_to_temp resume not supported, restart full download: " + url);
    std::uint64_t const start = resume ? existing_bytes : 0;
    auto length = content_length(response->headers());
    // Content-Length covers this body alone, so a resume adds what is already held: 260,000 +
    // 40,000 = 300,000.
    std::optional<std::uint64_t> const total = length ? std::optional(saturating_add(*length, start)) : std::nullopt;
    std::string const max = std::to_string(DOWNLOAD_MAX_ATTEMPTS);
    seam_info(seam, "download_artifact_to_temp transfer started: resume=" + std::string(resume ? "true" : "false")
            + " existingBytes=" + std::to_string(existing_bytes) + " totalBytes=" + (total ? std::to_string(*total) : "unknown")
            + " attempt=" + std::to_string(attempt) + "/" + max);
    set_update_download_progress(PHASE_DOWNLOADING, start, total, attempt);

    // Opened only after the status has been accepted, because opening without resume empties the
    // file and an error answer must not cost the bytes already held.
    auto fd = open_update_partial(place, paths, resume);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    auto const started = seam.now_steady();
    std::uint64_t received = start;
    auto window_start = started;
    // Starts at the resumed length, so bytes from earlier attempts do not count as throughput.
    std::uint64_t window_bytes = received;
    ProgressReporter progress { seam, total, attempt, 0, start, started };
    // Without this, a resume at half of the artifact would report at its first block for deciles
    // passed earlier.
    if (total && *total != 0)
        progress.last_decile = progress_decile(start, *total);
    // Closes the descriptor but leaves the partial file in place for the next attempt. Each use
    // must return at once, or the descriptor would be closed twice.
    auto fail = [&](std::string message) -> std::unexpected<std::string> {
        (void)place.fs.close(*fd);
        return std::unexpected(std::move(message));
    };
    // Pieces arrive as the transport hands them (often 16 KiB); they are
    // gathered into whole blocks, so each write and check covers 64 KiB.
    auto write_block = [&](std::string_view block) -> std::optional<std::string> {
        if (auto wrote = file_io::write_all(place.fs, *fd, block); !wrote)
            return "write temp installer file failed: " + wrote.error().message;
        received = saturating_add(received, block.size());
        file_io::crash_point(file_io::crash_points::UPDATE_STREAM_BLOCK_WRITTEN);
        auto const now = seam.now_steady();
        auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window_start);
        // Elapsed time is cut to whole seconds, so the window ends at 15 s or later, at the first
        // block written after that. A new window then starts from the current count.
        if (elapsed > THROUGHPUT_WINDOW) {
            std::uint64_t const moved = received - window_bytes;
            if (moved < THROUGHPUT_FLOOR_BYTES)
                return "download throughput too low: " + std::to_string(moved) + " bytes in " + std::to_string(elapsed.count()) + "s";
            window_start = now;
            window_bytes = received;
        }
        progress.after_block(received);
        return std::nullopt;
    };
    std::string pending;
    pending.reserve(STREAM_BLOCK_BYTES);
    for (;;) {
        auto piece = response->read_piece();
        if (!piece) {
            // What did arrive stays in the partial file for the next attempt.
            if (!pending.empty())
                (void)write_block(pending);
            return fail("read installer response body failed: " + piece.error().message);
        }
        if (!*piece)
            break;
        std::string_view rest = **piece;
        if (!pending.empty()) {
            // With 60,000 bytes pending and a 10,000-byte piece, 5,536 complete the block and
            // 4,464 remain for the next one.
            std::size_t const take = std::min(STREAM_BLOCK_BYTES - pending.size(), rest.size());
            pending.append(rest.substr(0, take));
            rest.remove_prefix(take);
            // A block still short means the piece was used up whole, so nothing of it is lost by
            // going on.
            if (pending.size() < STREAM_BLOCK_BYTES)
                continue;
            if (auto failure = write_block(pending))
                return fail(std::move(*failure));
            pending.clear();
        }
        // Whole blocks inside a large piece are written straight from it, without a copy through
        // pending.
        for (; rest.size() >= STREAM_BLOCK_BYTES; rest.remove_prefix(STREAM_BLOCK_BYTES)) {
            if (auto failure = write_block(rest.substr(0, STREAM_BLOCK_BYTES)))
                return fail(std::move(*failure));
        }
        // Here pending is empty and rest is shorter than a block, which restores the size rule for
        // the next piece.
        pending.append(rest);
    }
    // The tail is rarely a full block: 300,000 bytes make four blocks of 65,536 and a last one of
    // 37,856.
    if (!pending.empty()) {
        if (auto failure = write_block(pending))
            return fail(std::move(*failure));
    }
    // The descriptor is closed even when this fails, so the error is returned directly and not
    // through fail.
    if (auto closed = close_update_partial(place, *fd); !closed)
        return closed;
    return finalize_update_partial(place, paths);
}

std::expected<int, std::string> open_update_partial(DownloadPlace const& place, UpdateCachePaths const& paths, bool append)
{
    // O_NOFOLLOW makes the open fail if the name has become a link since partial_length looked.
    // O_APPEND puts each write at the end of what is held, while O_TRUNC drops it.
    int const flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    auto fd = place.fs.open(paths.part_path, flags, 0666);
    if (!fd)
        return std::unexpected(std::string(append ? "open temp installer part file failed: " : "create temp installer part file failed: ")
            + fd.error().message);
    return *fd;
}

std::expected<void, std::string> close_update_partial(DownloadPlace const& place, int fd)
{
    // The sync result is kept until after the close, so a failed sync does not leak the
    // descriptor.
    auto synced = place.fs.fsync(fd);
    (void)place.fs.close(fd);
    if (!synced)
        return std::unexpected("finalize temp installer file failed: " + synced.error().message);
    return {};
}

// The partial file must be complete and closed by now. The result of removing the old final file
// is ignored, since usually there is none. A stop between removal and rename leaves the full data
// under the partial name, which the 416 branch can finish later.
std::expected<void, std::string> finalize_update_partial(DownloadPlace const& place, UpdateCachePaths const& paths)
{
    (void)place.fs.unlink(paths.final_path);
    file_io::crash_point(file_io::crash_points::UPDATE_BEFORE_FINALIZE);
    if (auto renamed = place.fs.rename(paths.part_path, paths.final_path); !renamed)
        return std::unexpected("finalize temp installer file failed: " + renamed.error().message);
    // Syncing the file saved its contents; the new name lives in the directory, which needs a sync
    // of its own after the rename.
    if (auto synced = place.fs.sync_dir(paths.directory); !synced)
        return std::unexpected("finalize temp installer file failed: " + synced.error().message);
    file_io::crash_point(file_io::crash_points::UPDATE_AFTER_FINALIZE);
    return {};
}

std::expected<std::filesystem::path, std::string> download_artifact_to_temp(std::string_view url,
    ArtifactExpectations const& expected, DownloadPlace const& place, UpdateSeam const& seam)
{
    DownloadGuard& guard = download_guard();
    // Tried without blocking first only so that a wait can be logged before it begins.
    std::unique_lock lock(guard.lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        seam_info(seam, "download_artifact_to_temp waiting for in-flight download task");
        lock.lock();
    }
    // Checked after the lock is taken, since the download just waited for may be the one that
    // threw.
    if (guard.broken)
        return std::unexpected(std::string("update download guard lock poisoned"));
    try {
        return download_under_guard(url, expected, place, seam);
    } catch (...) {
        // Set while the lock is still held, so the next caller sees it and is refused. Ordinary
        // failures are returned as values and leave the guard usable.
        guard.broken = true;
        throw;
    }
}

} // namespace updates
