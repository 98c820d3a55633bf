/*
 * Downloads an update artifact into the partial file by HTTP range requests. An attempt first
 * probes the URL with a one-byte range; without a usable total it hands over to the single stream.
 * With a total and no earlier bytes, worker threads each fetch one segment into its own file, and
 * the files are then joined in index order. If that fails, or if earlier bytes exist, the missing
 * bytes are fetched chunk by chunk straight into the partial file. The workers share an atomic
 * byte counter, which a reporter thread turns into progress; failures travel as message strings.
 */
#include "updates/download_ranges.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/crash_safe_write.h"
#include "updates/download_figures.h"
#include "updates/update_retry.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace updates {

namespace {

constexpr std::size_t RANGE_BLOCK_BYTES = 65'536;
constexpr int RANGE_TRIES = 3;
// Both the builder and the recognizer of this failure use the constant, because the message text
// is the only thing that marks its kind.
constexpr std::string_view OVERSIZE_PARTIAL_PREFIX = "existing partial file larger than total bytes: ";
constexpr std::uint64_t DEFAULT_MAX_SEGMENTS = 6;
constexpr std::uint64_t DEFAULT_CHUNK_BYTES = 4'194'304;
constexpr std::uint64_t MIN_CHUNK_BYTES = 524'288;
constexpr std::uint64_t MAX_CHUNK_BYTES = 33'554'432;
constexpr auto REPORTER_PERIOD = std::chrono::seconds(2);

std::string const& attempts_max_text()
{
    // Built on first use; the language makes that initialization safe when the reporter thread and
    // the downloading thread get here together.
    static std::string const TEXT = std::to_string(DOWNLOAD_MAX_ATTEMPTS);
    return TEXT;
}

bool printable_header_text(std::string_view value)
{
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
    // lower bound, as positive ones the upper.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string range_text(ByteRange range)
{
    return std::to_string(range.start) + ".." + std::to_string(range.end);
}

std::string range_header(ByteRange range)
{
    // Both ends are inclusive, as HTTP ranges are: { 0, 99 } asks for 100 bytes.
    return "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end);
}

// A 206 naming another range than the one asked for would be written at the
// wrong place; one that names none is judged by its length alone.
bool answers_other_range(net_http::Headers const& headers, ByteRange asked)
{
    auto value = net_http::find_header(headers, "content-range");
    if (!value)
        return false;
    std::string_view text = string_utils::trim(*value);
    if (!text.starts_with("bytes "))
        return true;
    text.remove_prefix(6);
    auto const dash = text.find('-');
    auto const slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return true;
    auto start = string_utils::decimal_u64(string_utils::trim(text.substr(0, dash)));
    auto end = string_utils::decimal_u64(string_utils::trim(text.substr(dash + 1, slash - dash - 1)));
    // For "bytes 0-99/1000" the dash is at 1 and the slash at 4 once the prefix is gone, which
    // yields 0 and 99. The total after the slash is not compared.
    return !start || !end || *start != asked.start || *end != asked.end;
}

std::expected<net_http::Response, std::string> send_range(net_http::Client const& client, std::string const& url,
    ByteRange range, UpdateSeam const& seam)
{
    // The body is left to be pulled with read_piece, so callers can judge status and headers
    // before taking any of it.
    net_http::Request request { .url = url, .stream_body = true };
    request.headers.push_back({ "Range", range_header(range) });
    auto response = seam.send(client, std::move(request));
    if (!response)
        return std::unexpected(std::move(response.error().message));
    return std::move(*response);
}

// One try of a segment: the counter gets every block written and loses them
// again when the try fails, so it never counts a deleted file.
std::expected<void, std::string> segment_try(net_http::Client const& client, std::string const& url,
    std::filesystem::path const& segment, ByteRange range, std::atomic<std::uint64_t>& counter, DownloadPlace const& place,
    UpdateSeam const& seam)
{
    auto response = send_range(client, url, range, seam);
    if (!response)
        return std::unexpected("segment download request failed range=" + range_text(range) + ": " + response.error());
    // A plain 200 would carry the whole artifact from byte 0, which is wrong for every segment but
    // the first and too long for that one.
    if (response->status() != 206)
        return std::unexpected("segment download unexpected status=" + status_text(response->status()) + " range="
            + range_text(range));
    if (answers_other_range(response->headers(), range))
        return std::unexpected("segment download unexpected content range range=" + range_text(range));
    // O_TRUNC drops whatever an earlier run left under this name, since a segment always starts
    // again from its first byte. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    auto fd = place.fs.open(segment, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd)
        return std::unexpected("create segment file failed: " + fd.error().message);
    std::uint64_t const expected = range.end - range.start + 1;
    std::uint64_t written = 0;
    // Closes the file and takes back exactly what this try added to the shared counter; for use
    // only while the descriptor is still open.
    auto fail = [&](std::string message) -> std::unexpected<std::string> {
        (void)place.fs.close(*fd);
        counter.fetch_sub(written);
        return std::unexpected(std::move(message));
    };
    auto truncated = [&](std::uint64_t actual) {
        return "segment download truncated range=" + range_text(range) + " expected=" + std::to_string(expected)
            + " actual=" + std::to_string(actual);
    };
    for (;;) {
        auto piece = response->read_piece();
        if (!piece)
            return fail("read segment stream failed: " + piece.error().message);
        // An empty optional marks the end of the body, unlike an error, which was handled above.
        if (!*piece)
            break;
        for (std::string_view rest = **piece; !rest.empty();) {
            // Bytes past the range are never written: the answer is wrong.
            if (written + rest.size() > expected)
                return fail(truncated(written + rest.size()));
            // Large pieces are cut into blocks of at most 65,536 bytes, so the counter moves
            // steadily: a piece of 150,000 bytes is written as 65,536, 65,536 and 18,928.
            std::string_view const block = rest.substr(0, RANGE_BLOCK_BYTES);
            rest.remove_prefix(block.size());
            if (auto wrote = file_io::write_all(place.fs, *fd, block); !wrote)
                return fail("write segment file failed: " + wrote.error().message);
            // Both counts grow only after the write succeeded, and by the same amount, which is
            // what lets a failure subtract the written total.
            written += block.size();
            counter.fetch_add(block.size());
            file_io::crash_point(file_io::crash_points::UPDATE_PARALLEL_SEGMENT_BLOCK);
        }
    }
    if (written != expected)
        return fail(truncated(written));
    // A failed close can be the first sign of a lost write, so it fails the try. The counter is
    // corrected by hand here because the fail helper would close the descriptor a second time.
    if (auto closed = place.fs.close(*fd); !closed) {
        counter.fetch_sub(written);
        return std::unexpected("write segment file failed: " + closed.error().message);
    }
    return {};
}

// Writes "downloading" every 2 s while the count moves, and a line at each
// new tenth; ends as soon as the transfer says it is done.
class ParallelReporter {
public:
    ParallelReporter(std::atomic<std::uint64_t> const& counter, std::uint64_t total, std::uint32_t attempt, UpdateSeam const& seam)
        : m_counter(counter)
        , m_total(total)
        , m_attempt(attempt)
        , m_seam(seam)
    {
    }

    // Runs on its own thread until finish is called. The lock is held except while waiting, and
    // the wait ends early when m_done is set, so a finished transfer doesn't have to sit out the
    // period.
    void run()
    {
        std::uint64_t last_count = 0;
        std::uint64_t last_decile = 0;
        std::unique_lock lock(m_lock);
        while (!m_done) {
            if (m_wake.wait_for(lock, REPORTER_PERIOD, [this] { return m_done; }))
                break;
            std::uint64_t const count = m_counter.load();
            // The comparison is for change, not growth: a failed try lowers the counter, and the
            // lower figure is published too.
            if (count == last_count)
                continue;
            last_count = count;
            set_update_download_progress(PHASE_DOWNLOADING, count, m_total, m_attempt);
            // The last decile never goes back, so bytes fetched again after a failed try don't
            // repeat a line. A jump from 12% to 47% between two wakeups logs once, for decile 4.
            if (std::uint64_t const decile = progress_decile(count, m_total); decile > last_decile) {
                seam_info(m_seam, "download_artifact_to_temp progress(parallel): attempt=" + std::to_string(m_attempt) + "/"
                        + attempts_max_text() + " " + progress_figures(count, m_total));
                last_decile = decile;
            }
        }
    }

    void finish()
    {
        {
            // Setting the flag under the lock keeps it from falling between the reporter's check
            // and its wait, where the notification would be missed.
            std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
    }

private:
    // Held by reference, as is the seam: both must outlive the thread that executes run.
    std::atomic<std::uint64_t> const& m_counter;
    std::uint64_t m_total;
    std::uint32_t m_attempt;
    UpdateSeam const& m_seam;
    // Guards only m_done; the byte count is atomic and needs no lock.
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
};

// Appends segment files 0 to count - 1 to a newly opened partial file. Index order is byte order,
// so the count must be that of the list the workers used. Lengths aren't checked again, because a
// segment try succeeds only with its exact length.
std::expected<void, std::string> merge_segments(std::size_t count, UpdateCachePaths const& paths, DownloadPlace const& place)
{
    auto part = open_update_partial(place, paths, false);
    if (!part)
        return std::unexpected(std::move(part.error()));
    auto fail = [&](std::string message) -> std::unexpected<std::string> {
        (void)place.fs.close(*part);
        return std::unexpected(std::move(message));
    };
    std::string buffer(RANGE_BLOCK_BYTES, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Each segment is unlinked once copied, so the disk holds about one segment twice at a
        // time rather than the whole artifact.
        auto const segment = segment_path(paths, i);
        auto in = place.fs.open(segment, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!in)
            return fail("open segment file failed: " + in.error().message);
        for (;;) {
            // A read interrupted by a signal is repeated; zero bytes means the end of this
            // segment, and the loop moves to the next one.
            auto got = place.fs.read(*in, buffer);
            if (!got && got.error().code == file_io::INTERRUPTED)
                continue;
            std::optional<std::string> failure;
            if (!got)
                failure = got.error().message;
            else if (*got == 0)
                break;
            else if (auto wrote = file_io::write_all(place.fs, *part, std::string_view(buffer).substr(0, *got)); !wrote)
                failure = wrote.error().message;
            // The input descriptor is closed here, the partial file's by the fail helper.
            if (failure) {
                (void)place.fs.close(*in);
                return fail("merge segment file failed: " + *failure);
            }
        }
        (void)place.fs.close(*in);
        (void)place.fs.unlink(segment);
        file_io::crash_point(file_io::crash_points::UPDATE_PARALLEL_MERGED_SEGMENT);
    }
    return close_update_partial(place, *part);
}

} // namespace

// Unset, invalid UTF-8 and text that decimal_u64 rejects all come back as nullopt, which lets
// callers fall to their default with value_or.
std::optional<std::uint64_t> read_download_setting(std::optional<std::string> const& text)
{
    if (!text || !string_utils::is_valid_utf8(*text))
        return std::nullopt;
    return string_utils::decimal_u64(string_utils::trim(*text));
}

std::uint32_t update_download_max_segments(UpdateSeam const& seam)
{
    auto value = read_download_setting(seam.env("ORVEX_UPDATE_DOWNLOAD_MAX_SEGMENTS")).value_or(DEFAULT_MAX_SEGMENTS);
    // A number out of range is pulled to the nearest bound rather than replaced by the default: 0
    // becomes 2 and 50 becomes 8, while a missing value stays 6.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 2, 8));
}

std::uint64_t update_range_chunk_bytes(UpdateSeam const& seam)
{
    auto value = read_download_setting(seam.env("ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES")).value_or(DEFAULT_CHUNK_BYTES);
    // The lower bound also keeps the chunk above zero, which the ranged download needs when it
    // subtracts 1 from it.
    return std::clamp(value, MIN_CHUNK_BYTES, MAX_CHUNK_BYTES);
}

std::optional<std::uint64_t> content_range_total(std::string_view value)
{
    if (!printable_header_text(value))
        return std::nullopt;
    auto const slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view total = value.substr(slash + 1);
    // Only the text up to a second slash counts: "bytes 0-0/1000/x" still gives 1000.
    total = total.substr(0, total.find('/'));
    return string_utils::decimal_u64(string_utils::trim(total));
}

// Asks for byte 0 alone and reads the total from the answer's Content-Range. Any doubt gives
// nullopt, whether a failed request, another status, a total below the minimum or an Accept-Ranges
// without "bytes", and the caller then uses the single stream.
std::optional<std::uint64_t> probe_parallel_download(net_http::Client const& client, std::string_view url, UpdateSeam const& seam)
{
    auto response = send_range(client, std::string(url), { 0, 0 }, seam);
    if (!response || response->status() != 206)
        return std::nullopt;
    auto const range = net_http::find_header(response->headers(), "content-range");
    auto total = range ? content_range_total(*range) : std::nullopt;
    if (!total || *total < RANGED_MIN_TOTAL_BYTES)
        return std::nullopt;
    auto const accept = net_http::find_header(response->headers(), "accept-ranges");
    if (!accept || !printable_header_text(*accept) || string_utils::ascii_lower(*accept).find("bytes") == std::string::npos)
        return std::nullopt;
    return total;
}

std::vector<ByteRange> parallel_segments(std::uint64_t total, std::uint32_t max_segments)
{
    // Rounds up without adding first, so a total near the 64-bit limit can't overflow.
    std::uint64_t const wanted = total / SEGMENT_TARGET_BYTES + (total % SEGMENT_TARGET_BYTES != 0 ? 1 : 0);
    // The upper bound is raised to at least 2 because std::clamp requires it not to lie below the
    // lower one.
    std::uint64_t const count = std::clamp<std::uint64_t>(wanted, 2, std::max<std::uint32_t>(max_segments, 2));
    // Rounding the size up makes the last segment the short one: 10 bytes in 4 parts have size 3
    // and give 0-2, 3-5, 6-8 and 9-9.
    std::uint64_t const size = total / count + (total % count != 0 ? 1 : 0);
    std::vector<ByteRange> segments;
    for (std::uint64_t i = 0; i < count && size != 0; ++i) {
        std::uint64_t const start = i * size;
        // Rounding can use up the total early: 10 bytes in 6 parts have size 2, so the sixth would
        // start at 10 and is dropped. Callers must take the count from the returned list.
        if (start >= total)
            break;
        segments.push_back({ start, std::min(saturating_mul(i + 1, size) - 1, total - 1) });
    }
    return segments;
}

// The part file's own name plus an index; remove_segment_files finds the files by the same ".seg-"
// suffix, so the two must change together.
std::filesystem::path segment_path(UpdateCachePaths const& paths, std::size_t index)
{
    return paths.part_path.string() + ".seg-" + std::to_string(index);
}

// Matches by prefix instead of counting indexes, so files left by a run with more segments go as
// well. This is best effort: failures to list or unlink are ignored.
void remove_segment_files(DownloadPlace const& place, UpdateCachePaths const& paths)
{
    auto names = place.fs.list_dir(paths.directory);
    if (!names)
        return;
    std::string const prefix = paths.part_path.filename().string() + ".seg-";
    for (auto const& name : *names) {
        if (name.starts_with(prefix))
            (void)place.fs.unlink(paths.directory / name);
    }
}

std::expected<void, std::string> download_segment_with_retry(net_http::Client const& client, std::string_view url,
    std::filesystem::path const& segment, ByteRange range, std::atomic<std::uint64_t>& counter, DownloadPlace const& place,
    UpdateSeam const& seam)
{
    std::string const target(url);
    std::expected<void, std::string> result;
    // Each try starts the segment over. After the first failure the file is deleted and the wait
    // is 500 ms, after the second 1000 ms; the third returns its error and leaves the file to the
    // caller's cleanup.
    for (int k = 1; k <= RANGE_TRIES; ++k) {
        result = segment_try(client, target, segment, range, counter, place, seam);
        if (result || k == RANGE_TRIES)
            break;
        (void)place.fs.unlink(segment);
        seam.sleep(std::chrono::milliseconds(500 * k));
    }
    return result;
}

std::expected<void, std::string> download_artifact_parallel_to_part(net_http::Client const& client, std::string_view url,
    std::uint64_t total, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place, UpdateSeam const& seam)
{
    std::uint32_t const max_segments = update_download_max_segments(seam);
    seam_info(seam, "download_artifact_to_temp parallel mode enabled: segments<= " + std::to_string(max_segments)
            + ", totalBytes=" + std::to_string(total) + " attempt=" + std::to_string(attempt) + "/" + attempts_max_text());
    auto const segments = parallel_segments(total, max_segments);
    std::atomic<std::uint64_t> counter { 0 };
    ParallelReporter reporter(counter, total, attempt, seam);

    // One slot per segment, sized before any thread starts. Each worker writes only its own slot
    // and the slots are read after the joins, so no lock is needed.
    std::vector<std::optional<std::string>> failures(segments.size());
    std::vector<std::thread> workers;
    std::optional<std::string> start_failure;
    std::thread reporting;
    // Starting a thread may throw. The exception is caught here because threads already running
    // must still be joined: destroying a joinable std::thread ends the process.
    try {
        reporting = std::thread([&reporter] { reporter.run(); });
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // The index is captured by value since the loop goes on changing it; the rest is
            // captured by reference and stays alive because the workers are joined before this
            // function returns.
            workers.emplace_back([&, i] {
                try {
                    auto done = download_segment_with_retry(client, url, segment_path(paths, i), segments[i], counter, place, seam);
                    if (!done)
                        failures[i] = std::move(done.error());
                } catch (...) {
                    // An exception leaving a thread's function would terminate the process, so it
                    // becomes this segment's failure.
                    failures[i] = "parallel download worker panicked";
                }
            });
        }
    } catch (std::system_error const& error) {
        start_failure = std::string("start parallel download worker failed: ") + error.what();
    }
    for (auto& worker : workers)
        worker.join();
    // Called even if the reporter never started, in which case only the join is skipped.
    reporter.finish();
    if (reporting.joinable())
        reporting.join();

    // The failure of the lowest segment index is reported, not the earliest in time, and a
    // worker's failure goes before a failed thread start.
    std::optional<std::string> failure;
    for (auto& text : failures) {
        if (text) {
            failure = std::move(text);
            break;
        }
    }
    if (!failure)
        failure = start_failure;
    if (failure) {
        // All workers have been joined by now, so none can create a segment file after this
        // cleanup.
        remove_segment_files(place, paths);
        return std::unexpected(std::move(*failure));
    }
    return merge_segments(segments.size(), paths, place);
}

std::string oversize_partial_failure(std::uint64_t existing_bytes, std::uint64_t total)
{
    return std::string(OVERSIZE_PARTIAL_PREFIX) + "existing=" + std::to_string(existing_bytes) + " total=" + std::to_string(total);
}

bool is_oversize_partial_failure(std::string_view failure)
{
    // Relies on the message arriving unchanged: text put in front of it would hide the prefix.
    return failure.starts_with(OVERSIZE_PARTIAL_PREFIX);
}

std::expected<void, std::string> download_artifact_ranged_to_part(net_http::Client const& client, std::string_view url_text,
    std::uint64_t existing_bytes, std::uint64_t total, std::uint32_t attempt, UpdateCachePaths const& paths,
    DownloadPlace const& place, UpdateSeam const& seam)
{
    std::string const url(url_text);
    std::uint64_t const chunk = update_range_chunk_bytes(seam);
    std::string const of_attempts = std::to_string(attempt) + "/" + attempts_max_text();
    seam_info(seam, "download_artifact_to_temp range mode enabled: chunkBytes=" + std::to_string(chunk) + " existingBytes="
            + std::to_string(existing_bytes) + " totalBytes=" + std::to_string(total) + " attempt=" + of_attempts);
    // Refused before the partial file is opened, with the message that is_oversize_partial_failure
    // recognizes.
    if (existing_bytes > total)
        return std::unexpected(oversize_partial_failure(existing_bytes, total));
    // The writes below carry no offset, so the file has to continue right after the existing
    // bytes. If these already equal the total, the loop is skipped and the file is just closed.
    auto part = open_update_partial(place, paths, existing_bytes > 0);
    if (!part)
        return std::unexpected(std::move(part.error()));
    auto fail = [&](std::string message) -> std::unexpected<std::string> {
        (void)place.fs.close(*part);
        return std::unexpected(std::move(message));
    };
    std::uint64_t downloaded = existing_bytes;
    // Starting from the decile already reached keeps a resumed download from reporting old
    // progress: with 45% present, the next line comes at 50% or later.
    std::uint64_t last_decile = progress_decile(existing_bytes, total);
    std::string body;
    while (downloaded < total) {
        // The end is inclusive and capped at the last byte. With 10,000,000 bytes and the default
        // chunk, the ranges are 0-4194303, 4194304-8388607 and 8388608-9999999.
        ByteRange const range { downloaded, std::min(saturating_add(downloaded, chunk - 1), total - 1) };
        std::uint64_t const expected = range.end - range.start + 1;
        std::string const where = "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end);
        std::string failure;
        // An empty failure text means success, so text and body are both cleared before each try.
        // The chunk stays in memory until its length is right, and so a failed try leaves nothing
        // in the file.
        for (int k = 1; k <= RANGE_TRIES; ++k) {
            failure.clear();
            body.clear();
            auto response = send_range(client, url, range, seam);
            if (!response) {
                failure = "range request failed at " + where + " (chunk attempt " + std::to_string(k) + "/"
                    + std::to_string(RANGE_TRIES) + "): " + response.error();
            } else if (response->status() != 206) {
                failure = "range request unexpected status=" + status_text(response->status()) + " at " + where;
            } else if (answers_other_range(response->headers(), range)) {
                failure = "range request unexpected content range at " + where;
            } else {
                // At most one block past the chunk is held: the rest of a
                // longer answer is never read.
                for (;;) {
                    auto piece = response->read_piece();
                    if (!piece) {
                        failure = "read ranged response body failed: " + piece.error().message;
                        break;
                    }
                    if (!*piece || body.size() > expected)
                        break;
                    body += **piece;
                }
                if (failure.empty() && body.size() != expected)
                    failure = "range chunk truncated at " + where + " expected=" + std::to_string(expected) + " actual="
                        + std::to_string(body.size());
            }
            if (failure.empty() || k == RANGE_TRIES)
                break;
            seam.sleep(std::chrono::milliseconds(500 * k));
        }
        // The chunks written before this one stay in the partial file; it is closed, not deleted.
        if (!failure.empty())
            return fail(std::move(failure));
        if (auto wrote = file_io::write_all(place.fs, *part, body); !wrote)
            return fail("write temp installer file failed: " + wrote.error().message);
        file_io::crash_point(file_io::crash_points::UPDATE_RANGE_CHUNK_WRITTEN);
        // Advances only after the whole chunk was written, so the next range starts where the file
        // ends.
        downloaded = range.end + 1;
        if (std::uint64_t const decile = progress_decile(downloaded, total); decile > last_decile) {
            seam_info(seam, "download_artifact_to_temp progress(range): attempt=" + of_attempts + " "
                    + progress_figures(downloaded, total));
            set_update_download_progress(PHASE_DOWNLOADING, downloaded, total, attempt);
            last_decile = decile;
        }
    }
    return close_update_partial(place, *part);
}

// Chooses the way for one attempt: the single stream when the probe finds no usable total,
// parallel segments when nothing is there yet, otherwise sequential ranges. A failed parallel run
// falls back to ranges within the same attempt, so only the ranged step's error reaches the
// caller.
std::expected<void, std::string> download_artifact_attempt(net_http::Client const& client, std::string_view url,
    std::uint64_t existing_bytes, std::uint32_t attempt, UpdateCachePaths const& paths, DownloadPlace const& place,
    UpdateSeam const& seam)
{
    auto const total = probe_parallel_download(client, url, seam);
    if (!total)
        return download_artifact_stream_to_part(client, url, existing_bytes, attempt, paths, place, seam);
    bool parallel = false;
    std::uint64_t from = existing_bytes;
    // Parallel mode builds the partial file anew from its segments, so it is used only when there
    // are no earlier bytes to keep.
    if (existing_bytes == 0) {
        auto done = download_artifact_parallel_to_part(client, url, *total, attempt, paths, place, seam);
        if (done) {
            parallel = true;
        } else {
            // The merge may have stopped halfway, so the partial file is removed before the ranged
            // download starts again at byte 0.
            seam_error(seam, "download_artifact_to_temp parallel download failed, fallback to single stream: " + done.error());
            (void)place.fs.unlink(paths.part_path);
            from = 0;
        }
    }
    if (!parallel) {
        if (auto done = download_artifact_ranged_to_part(client, url, from, *total, attempt, paths, place, seam); !done)
            return done;
    }
    // Reached only once the parallel or the ranged download has closed the partial file; the
    // single stream returned earlier.
    if (auto finished = finalize_update_partial(place, paths); !finished)
        return finished;
    if (parallel)
        seam_info(seam, "download_artifact_to_temp parallel download completed: " + megabytes_text(*total) + "MB");
    // Publishes the full count explicitly, because the reporter can stop before it has seen the
    // last bytes.
    set_update_download_progress(PHASE_DOWNLOADING, *total, *total, attempt);
    return {};
}

} // namespace updates
