/*
 * Drives the download code against an in-process range server and checks what was asked for, what
 * was logged and what lies on disk. A test sets the server's image size, environment and rule,
 * takes its seam and hands that to the code under test. The first tests call the parsers, the
 * probe and the segment arithmetic alone; later ones run single transfers or a whole
 * `download_artifact_to_temp`. A rule that returns none leaves the server's ordinary answer in
 * place, so a test spoils just the ranges it names. In the recorded requests an empty string
 * stands for a request without a Range.
 */
#include "updates/download_ranges.h"
#include "updates/download_artifact.h"
#include "updates/file_digests.h"

#include "fs/scoped_temp_dir.h"
#include "updates/range_server_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

namespace updates {
namespace {

constexpr std::uint64_t MIB = 1'048'576;

using testing::RangeReply;
using testing::RangeServer;

// The stream is read through raw buffer iterators, so spaces and line ends in the image are kept.
// A file that can't be opened reads as an empty string, which then fails the comparison with the
// image instead of throwing.
std::string read_whole(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cache directory of its own for a test, removed with the object. `paths` gives no digest, so it
// matches downloads started without an md5, and it creates the directory because tests put partial
// and segment files there before the download runs.
struct Cache {
    file_io::ScopedTempDir dir;
    DownloadPlace place() const { return { file_io::default_fs(), dir.path() }; }
    UpdateCachePaths paths(std::string_view url) const
    {
        auto paths = update_cache_paths(dir.path(), url, std::nullopt);
        std::filesystem::create_directories(paths.directory);
        return paths;
    }
};

constexpr char URL[] = "https://dl.example.com/orvex.dmg";

// Both ends are inclusive, as in the Range header: the first 8 MiB are 0 to 8388607, so callers
// pass the length minus one.
std::string bytes_range(std::uint64_t start, std::uint64_t end)
{
    return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

TEST(DownloadSettings, EachValueOfTheTwoVariables)
{
    struct Row {
        std::optional<std::string> value;
        std::uint32_t segments;
        std::uint64_t chunk;
    };
    // One text is given to both variables and goes through two clamps. "1" is raised to 2 segments
    // and 524288 bytes; "600000" is cut to 8 segments but stands as a chunk size. Text that is no
    // number gives the defaults, not a bound: "-3" yields 6, not 2, and so does a value one past
    // the largest u64.
    for (Row const& row : {
             Row { std::nullopt, 6, 4'194'304 },
             Row { "1", 2, 524'288 },
             Row { "100", 8, 524'288 },
             Row { "word", 6, 4'194'304 },
             Row { "1000", 8, 524'288 },
             Row { "99999999999", 8, 33'554'432 },
             Row { "", 6, 4'194'304 },
             Row { " +7\t", 7, 524'288 },
             Row { "+", 6, 4'194'304 },
             Row { "-3", 6, 4'194'304 },
             Row { "18446744073709551616", 6, 4'194'304 },
             Row { "600000", 8, 600'000 },
             Row { "5 6", 6, 4'194'304 },
         }) {
        RangeServer server(0);
        // The unset row leaves both names out of the environment, which is a different case from
        // the row with an empty text, though both end at the defaults.
        if (row.value) {
            server.env["ORVEX_UPDATE_DOWNLOAD_MAX_SEGMENTS"] = *row.value;
            server.env["ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES"] = *row.value;
        }
        auto seam = server.seam();
        EXPECT_EQ(update_download_max_segments(seam), row.segments) << row.value.value_or("unset");
        EXPECT_EQ(update_range_chunk_bytes(seam), row.chunk) << row.value.value_or("unset");
    }
}

TEST(DownloadProbe, TheContentRangeTotal)
{
    struct Row {
        std::string value;
        std::optional<std::uint64_t> total;
    };
    // Reading ends at a second slash, so "/20971520/7" still gives 20971520. The largest u64 is
    // kept and one more is none. The literal with the control character is split in two because a
    // hex escape takes in the hex digits that follow it, and "1520" would be lost to the escape.
    for (Row const& row : {
             Row { "bytes 0-0/20971520", 20'971'520 },
             Row { "bytes 0-0/ +20971520 ", 20'971'520 },
             Row { "bytes 0-0/20971520/7", 20'971'520 },
             Row { "bytes 0-0/*", std::nullopt },
             Row { "bytes 0-0/+-5", std::nullopt },
             Row { "bytes 0-0/18446744073709551616", std::nullopt },
             Row { "bytes 0-0/18446744073709551615", 18'446'744'073'709'551'615ull },
             Row { "bytes 0-0", std::nullopt },
             Row { "bytes 0-0/", std::nullopt },
             Row { std::string("bytes 0-0/2097\x01" "1520"), std::nullopt },
             Row { "bytes 0-0/2097\xc3\xa9", std::nullopt },
         }) {
        EXPECT_EQ(content_range_total(row.value), row.total) << row.value;
    }
}

TEST(DownloadProbe, RangesOnlyForALargeFileWithAUsableAnswer)
{
    struct Row {
        char const* name;
        std::uint64_t bytes;
        // Null means the server's own answer goes out unchanged.
        std::function<std::optional<RangeReply>(RangeReply)> change;
        std::optional<std::uint64_t> total;
    };
    // The name is captured by value because the returned function outlives this call; a reference
    // to the parameter would dangle by the time the server uses it.
    auto const headers_without = [](std::string name) {
        return [name](RangeReply reply) -> std::optional<RangeReply> {
            std::erase_if(reply.headers, [&](net_http::Header const& h) { return h.name == name; });
            return reply;
        };
    };
    // Changes a header that is already there and adds none, so a misspelt name would leave the
    // answer as it was.
    auto const header_set = [](std::string name, std::string value) {
        return [name, value](RangeReply reply) -> std::optional<RangeReply> {
            for (auto& h : reply.headers) {
                if (h.name == name)
                    h.value = value;
            }
            return reply;
        };
    };
    for (Row const& row : {
             Row { "20 MiB", 20 * MIB, nullptr, 20 * MIB },
             Row { "exactly 16 MiB", 16 * MIB, nullptr, 16 * MIB },
             Row { "below 16 MiB", 16 * MIB - 1, nullptr, std::nullopt },
             Row { "no Accept-Ranges", 20 * MIB, headers_without("Accept-Ranges"), std::nullopt },
             Row { "Accept-Ranges none", 20 * MIB, header_set("Accept-Ranges", "none"), std::nullopt },
             Row { "Accept-Ranges in capitals", 20 * MIB, header_set("Accept-Ranges", "Bytes"), 20 * MIB },
             Row { "a * total", 20 * MIB, header_set("Content-Range", "bytes 0-0/*"), std::nullopt },
             Row { "no Content-Range", 20 * MIB, headers_without("Content-Range"), std::nullopt },
             Row { "200 to the Range", 20 * MIB, [](RangeReply reply) -> std::optional<RangeReply> { reply.status = 200; return reply; },
                 std::nullopt },
             Row { "no answer", 20 * MIB, [](RangeReply) -> std::optional<RangeReply> { return RangeReply { 0, {}, "refused" }; },
                 std::nullopt },
         }) {
        RangeServer server(row.bytes);
        // The rule holds references to the row and the server, which both outlive the probe call
        // below. It asks the server for its normal answer first and then alters that.
        if (row.change)
            server.rule = [&](std::string const& range, int) { return row.change(server.serve(range)); };
        auto seam = server.seam();
        net_http::Client const client;
        EXPECT_EQ(probe_parallel_download(client, URL, seam), row.total) << row.name;
        // Refused answers and the missing one are not retried: one request is sent whatever comes
        // back.
        EXPECT_EQ(server.asked_ranges(), std::vector<std::string> { "bytes=0-0" }) << row.name;
    }
}

TEST(DownloadSegments, CountAndBoundsFollowTheSizeAndTheSetting)
{
    struct Row {
        std::uint64_t total;
        std::uint32_t max;
        std::size_t count;
    };
    // 20 MiB is two and a half targets and rounds up to 3 segments; 100 MiB would need 13 and is
    // cut to the setting. One byte over 16 MiB adds a third segment. With a total of 1 the floor
    // of two gives segments of one byte, and the second would start at 1, at the total, so it is
    // dropped.
    for (Row const& row : {
             Row { 20 * MIB, 6, 3 },
             Row { 100 * MIB, 6, 6 },
             Row { 100 * MIB, 8, 8 },
             Row { 100 * MIB, 2, 2 },
             Row { 16 * MIB, 6, 2 },
             Row { 16 * MIB + 1, 6, 3 },
             Row { 1, 6, 1 },
         }) {
        auto const segments = parallel_segments(row.total, row.max);
        ASSERT_EQ(segments.size(), row.count) << row.total;
        // The divisor is the count before dropping, hence the floor of 2: for a total of 1 it is
        // (1 + 2 - 1) / 2 = 1 byte, although one segment stands.
        std::uint64_t const size = (row.total + std::max<std::uint64_t>(row.count, 2) - 1) / std::max<std::uint64_t>(row.count, 2);
        // Where the next segment has to begin. Starting at 0 and ending at the total, this shows
        // that the segments cover the image with no gap and no overlap.
        std::uint64_t next = 0;
        for (auto const& segment : segments) {
            EXPECT_EQ(segment.start, next);
            EXPECT_LE(segment.end - segment.start + 1, size);
            next = segment.end + 1;
        }
        EXPECT_EQ(next, row.total);
    }
    auto const twenty = parallel_segments(20 * MIB, 6);
    // A third of 20971520 rounded up is 6990507, so the first segment ends at 6990506. The last
    // takes what is left, 6990506 bytes, one fewer than the others.
    EXPECT_EQ(twenty[0].end, 6'990'506u);
    EXPECT_EQ(twenty[2].end - twenty[2].start + 1, 20 * MIB - 2 * 6'990'507);
}

TEST(DownloadParallel, SegmentsMergeIntoTheImageAndProgressShowsTheWholeBeforeVerifying)
{
    RangeServer server(20 * MIB);
    std::optional<UpdateDownloadProgress> at_verify;
    // The progress is read inside the log callback, so it is the state at the moment of that line
    // and not what the call leaves behind when it returns.
    server.on_line = [&](std::string_view line) {
        if (line.starts_with("download_artifact_to_temp success: "))
            at_verify = get_update_download_progress();
    };
    Cache cache;
    auto const paths = cache.paths(URL);
    // Left by a killed transfer: never merged, never left behind.
    file_io::put_file(segment_path(paths, 0), "stale");
    // Index 7 lies past the three segments of this image, so no worker would overwrite it. It goes
    // only if leftovers are removed by name pattern and not by the current count.
    file_io::put_file(segment_path(paths, 7), "stale");
    auto path = download_artifact_to_temp(URL, { .size = 20 * MIB }, cache.place(), server.seam());
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(read_whole(*path) == server.image);
    // The probe comes first, but the workers ask in no fixed order, so the rest is sorted. The
    // order is that of text, which puts 13981014 before 6990507.
    auto asked = server.asked_ranges();
    std::sort(asked.begin() + 1, asked.end());
    EXPECT_EQ(asked, (std::vector<std::string> { "bytes=0-0", bytes_range(0, 6'990'506), bytes_range(13'981'014, 20 * MIB - 1),
                         bytes_range(6'990'507, 13'981'013) }));
    EXPECT_TRUE(server.has_line("download_artifact_to_temp parallel mode enabled: segments<= 6, totalBytes=20971520 attempt=1/4"));
    EXPECT_TRUE(server.has_line("download_artifact_to_temp parallel download completed: 20.00MB"));
    ASSERT_TRUE(at_verify);
    EXPECT_EQ(at_verify->downloaded_bytes, 20 * MIB);
    EXPECT_EQ(at_verify->percent, 100.0);
    // Nothing but the finished image may remain: a leftover segment or partial file would show up
    // here as a second entry.
    for (auto const& entry : std::filesystem::directory_iterator(paths.directory))
        EXPECT_EQ(entry.path(), paths.final_path);
}

// With nothing to verify against, each wrong segment answer must still fail
// its try, or the merged image would be corrupt and pass.
TEST(DownloadParallel, AWrongSegmentAnswerFailsItsTryAndIsFetchedAgain)
{
    // The middle one of the three segments of a 20 MiB image, index 1.
    std::string const second = bytes_range(6'990'507, 13'981'013);
    struct Row {
        char const* name;
        std::function<RangeReply(RangeReply)> spoil;
        std::string line;
    };
    // The truncation text also covers a body that is too long: 6990507 + 2 gives actual=6990509.
    // In the last row the body has the right length, so the Content-Range header alone shows that
    // the answer is for another segment.
    for (Row const& row : {
             Row { "short", [](RangeReply r) { r.body.resize(r.body.size() - 10); return r; },
                 "segment download truncated range=6990507..13981013 expected=6990507 actual=6990497" },
             Row { "long", [](RangeReply r) { r.body += "xx"; return r; },
                 "segment download truncated range=6990507..13981013 expected=6990507 actual=6990509" },
             Row { "empty", [](RangeReply r) { r.body.clear(); return r; },
                 "segment download truncated range=6990507..13981013 expected=6990507 actual=0" },
             Row { "another range", [](RangeReply r) {
                      r.headers[0].value = "bytes 0-6990506/20971520";
                      return r;
                  },
                 "segment download unexpected content range range=6990507..13981013" },
         }) {
        RangeServer server(20 * MIB);
        server.rule = [&](std::string const& range, int nth) -> std::optional<RangeReply> {
            // `nth` counts the requests for this range, so the first try is spoiled and the second
            // gets the true bytes.
            if (range == second && nth == 1)
                return row.spoil(server.serve(range));
            return std::nullopt;
        };
        Cache cache;
        auto const paths = cache.paths(URL);
        std::atomic<std::uint64_t> counter { 0 };
        net_http::Client const client;
        auto seam = server.seam();
        // Called directly, without the probe or the merge, so the counter and the segment file
        // show the work of this one function.
        auto done = download_segment_with_retry(client, URL, segment_path(paths, 1), { 6'990'507, 13'981'013 }, counter,
            cache.place(), seam);
        ASSERT_TRUE(done) << row.name << ": " << done.error();
        // The failed try's bytes are taken back out with its file.
        EXPECT_EQ(counter.load(), 6'990'507u) << row.name;
        EXPECT_TRUE(read_whole(segment_path(paths, 1)) == server.image.substr(6'990'507, 6'990'507)) << row.name;
        // One failed try means one wait, 500 ms, before the second.
        EXPECT_EQ(server.sleeps, std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(500) }) << row.name;

        // Now no try can succeed. The counter is set back because the good run left it at 6990507,
        // and it must end at 0: bytes of a failed segment may not stay in the progress.
        server.rule = [&](std::string const& range, int) -> std::optional<RangeReply> { return row.spoil(server.serve(range)); };
        counter = 0;
        auto failed = download_segment_with_retry(client, URL, segment_path(paths, 1), { 6'990'507, 13'981'013 }, counter,
            cache.place(), seam);
        ASSERT_FALSE(failed) << row.name;
        EXPECT_EQ(failed.error(), row.line);
        EXPECT_EQ(counter.load(), 0u) << row.name;
    }
}

TEST(DownloadParallel, ASegmentFailingThreeTimesFallsBackToRangesFromZeroInTheSameAttempt)
{
    RangeServer server(20 * MIB);
    // Chunks of 8 MiB make the fallback exactly three requests: 8, 8 and 4 MiB.
    server.env["ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES"] = "8388608";
    std::string const third = bytes_range(13'981'014, 20 * MIB - 1);
    // Refuses the third segment on every try. No chunk of the fallback has the same bounds, as its
    // last one starts at 16777216, so the ranged transfer gets through.
    server.rule = [&](std::string const& range, int) -> std::optional<RangeReply> {
        if (range == third)
            return RangeReply { 503, {}, "busy" };
        return std::nullopt;
    };
    Cache cache;
    auto path = download_artifact_to_temp(URL, {}, cache.place(), server.seam());
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(read_whole(*path) == server.image);
    EXPECT_TRUE(server.has_line("download_artifact_to_temp parallel download failed, fallback to single stream: segment download "
                                "unexpected status=503 Service Unavailable range=13981014..20971519"));
    EXPECT_TRUE(server.has_line("download_artifact_to_temp range mode enabled: chunkBytes=8388608 existingBytes=0 totalBytes=20971520 attempt=1/4"));
    auto const asked = server.asked_ranges();
    // The earlier requests come from workers and vary in order, so just the last three are
    // compared. They start at byte 0 although other segments may have arrived: the fallback takes
    // nothing over from them.
    std::vector<std::string> const tail(asked.end() - 3, asked.end());
    EXPECT_EQ(tail, (std::vector<std::string> { bytes_range(0, 8 * MIB - 1), bytes_range(8 * MIB, 16 * MIB - 1), bytes_range(16 * MIB, 20 * MIB - 1) }));
    // The fallback belongs to the same attempt, so a failed parallel transfer uses up none of the
    // four.
    EXPECT_FALSE(server.has_line("download_artifact_to_temp attempt 1/4 failed"));
}

TEST(DownloadRanged, APartialFileIsContinuedByChunksOrFinishedWithoutARequest)
{
    struct Row {
        std::uint64_t existing;
        std::vector<std::string> asked;
    };
    // Large enough for ranges, with 1 MiB left after the first 16 MiB, which is two chunks of the
    // smallest size.
    std::uint64_t const total = 17 * MIB;
    // From 16 MiB + 3 the first chunk of 524288 bytes ends at 16 MiB + 524290, and the second is
    // cut to the 524285 bytes that remain. When the file is already whole, the probe is the one
    // request sent.
    for (Row const& row : {
             Row { 16 * MIB + 3, { "bytes=0-0", bytes_range(16 * MIB + 3, 16 * MIB + 524'290), bytes_range(16 * MIB + 524'291, total - 1) } },
             Row { total, { "bytes=0-0" } },
         }) {
        RangeServer server(total);
        server.env["ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES"] = "524288";
        Cache cache;
        auto const paths = cache.paths(URL);
        file_io::put_file(paths.part_path, server.image.substr(0, row.existing));
        auto path = download_artifact_to_temp(URL, { .size = total }, cache.place(), server.seam());
        ASSERT_TRUE(path) << path.error();
        EXPECT_TRUE(read_whole(*path) == server.image);
        EXPECT_EQ(server.asked_ranges(), row.asked);
        EXPECT_TRUE(server.has_line("download_artifact_to_temp range mode enabled: chunkBytes=524288 existingBytes="
            + std::to_string(row.existing) + " totalBytes=17825792 attempt=1/4"));
        // Bytes on disk rule out the parallel way, even for a file large enough for it.
        EXPECT_FALSE(server.has_line("download_artifact_to_temp parallel"));
    }
}

TEST(DownloadRanged, AShortChunkIsRetriedAndNeverAppendedInPart)
{
    for (bool always : { false, true }) {
        RangeServer server(17 * MIB);
        server.env["ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES"] = "524288";
        // The second and last chunk, again 524288 bytes long, so the first one is already appended
        // when the fault comes.
        std::string const second = bytes_range(16 * MIB + 524'288, 17 * MIB - 1);
        server.rule = [&](std::string const& range, int nth) -> std::optional<RangeReply> {
            // The first request for this chunk is always cut short; later ones are cut too only in
            // the second round, where the retries must run out.
            if (range != second || (!always && nth > 1))
                return std::nullopt;
            RangeReply reply = server.serve(range);
            reply.body.resize(1000);
            return reply;
        };
        Cache cache;
        auto const paths = cache.paths(URL);
        file_io::put_file(paths.part_path, server.image.substr(0, 16 * MIB));
        net_http::Client const client;
        auto done = download_artifact_ranged_to_part(client, URL, 16 * MIB, 17 * MIB, 2, paths, cache.place(), server.seam());
        EXPECT_EQ(done.has_value(), !always);
        if (always) {
            EXPECT_EQ(done.error(), "range chunk truncated at " + second + " expected=524288 actual=1000");
            // Three tries have two waits between them, and the second is twice the first.
            EXPECT_EQ(server.sleeps, (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(500), std::chrono::milliseconds(1000) }));
        }
        std::string const part = read_whole(paths.part_path);
        // After the failure the file holds the first chunk and none of the 1000 bytes of the
        // second, so it is still a true beginning of the image and a later attempt can go on from
        // it.
        EXPECT_EQ(part.size(), always ? 16 * MIB + 524'288 : 17 * MIB);
        EXPECT_TRUE(server.image.starts_with(part));
    }
}

TEST(DownloadRanged, APartialLongerThanTheImageFailsOneAttemptAndIsRemovedOnceLogged)
{
    struct Case {
        char const* what;
        std::uint64_t bytes;
        std::string restart; // the first request of the attempt that starts over
    } const cases[] = {
        { "ranged", 16 * MIB, "bytes=0-8388607" },
        { "single stream", 300'000, "" },
    };
    // The first case starts over in parallel, since nothing is on disk any more: 16 MiB makes two
    // segments, and the first is 0 to 8388607. The second is too small for ranges and starts over
    // with a plain request.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RangeServer server(c.bytes);
        Cache cache;
        auto const paths = cache.paths(URL);
        file_io::put_file(paths.part_path, server.image + "x");
        std::string const failure = "existing partial file larger than total bytes: existing=" + std::to_string(c.bytes + 1)
            + " total=" + std::to_string(c.bytes);
        bool logged_while_there = false;
        // Looks at the disk while the failure is being logged, which pins the order: the line
        // first, the removal after it.
        server.on_line = [&](std::string_view line) {
            if (line.starts_with("download_artifact_to_temp attempt 1/4 failed: " + failure))
                logged_while_there = std::filesystem::exists(paths.part_path);
        };
        auto result = download_artifact_to_temp(URL, {}, cache.place(), server.seam());
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(logged_while_there) << "the failure is logged, the partial file still there";
        EXPECT_TRUE(read_whole(*result) == server.image);
        EXPECT_FALSE(std::filesystem::exists(paths.part_path));
        EXPECT_EQ(server.sleeps.size(), 1u) << "one attempt fails";
        auto const asked = server.asked_ranges();
        // Searched for anywhere in the list, because the two workers may ask in either order.
        EXPECT_NE(std::find(asked.begin(), asked.end(), c.restart), asked.end()) << "the next starts over";
    }
}

TEST(DownloadStream, TooFewBytesInAWindowFailTheAttemptAndTheNextResumes)
{
    RangeServer server(300'000);
    // Every look at the clock is five seconds on: the first window closes
    // after two blocks, far below 256 KiB.
    auto seam = server.seam();
    // Shared because copying the seam copies the function; a counter held by value would start
    // again in each copy and time would not move forward evenly.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    seam.now_steady = [ticks] { return runtime::Clock::time_point(std::chrono::seconds(5 * ++*ticks)); };
    Cache cache;
    auto const paths = update_cache_paths(cache.dir.path(), URL, md5_hex(server.image));
    auto path = download_artifact_to_temp(URL, { .md5 = md5_hex(server.image) }, cache.place(), seam);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(read_whole(*path) == server.image);
    // 131072 bytes are two blocks of 65536. The second attempt adds as many, and the third asks
    // for the 37856 bytes left from 262144.
    EXPECT_TRUE(server.has_line("download_artifact_to_temp attempt 1/4 failed: download throughput too low: 131072 bytes in 15s; retry in 1200ms"));
    // Each attempt keeps what it wrote; the third has little left to fetch.
    EXPECT_EQ(server.asked_ranges(),
        (std::vector<std::string> { "bytes=0-0", "", "bytes=0-0", "bytes=131072-", "bytes=0-0", "bytes=262144-" }));
    EXPECT_TRUE(server.has_line("download_artifact_to_temp transfer started: resume=true existingBytes=131072 totalBytes=300000 attempt=2/4"));
}

TEST(DownloadStream, ACompletePartialAnswered416IsFinishedAndALinkIsNeverFollowed)
{
    RangeServer server(300'000);
    Cache cache;
    // The same md5 goes into the paths and into the download, so the partial file is laid where
    // the download looks for it. The directory is made by hand, as `Cache::paths` does that for
    // the case without a digest.
    auto const paths = update_cache_paths(cache.dir.path(), URL, md5_hex(server.image));
    std::filesystem::create_directories(paths.directory);
    file_io::put_file(paths.part_path, server.image);
    auto path = download_artifact_to_temp(URL, { .md5 = md5_hex(server.image) }, cache.place(), server.seam());
    ASSERT_TRUE(path) << path.error();
    // The resume starts at the file's own length, past the last byte, so the server has nothing to
    // send and the file on disk is taken as the image.
    EXPECT_EQ(server.asked_ranges(), (std::vector<std::string> { "bytes=0-0", "bytes=300000-" }));
    EXPECT_TRUE(server.has_line("download_artifact_to_temp partial file already complete: existingBytes=300000"));

    // A partial file that is a link to another file: the link goes, the
    // file it names stays as it was.
    Cache other;
    auto const linked = other.paths(URL);
    file_io::put_file(other.dir.path() / "victim", "keep me");
    std::filesystem::create_symlink(other.dir.path() / "victim", linked.part_path);
    RangeServer again(300'000);
    ASSERT_TRUE(download_artifact_to_temp(URL, {}, other.place(), again.seam()));
    EXPECT_EQ(read_whole(other.dir.path() / "victim"), "keep me");
    // The request without a range shows that the 7 bytes behind the link were not counted as a
    // beginning to resume from.
    EXPECT_EQ(again.asked_ranges(), (std::vector<std::string> { "bytes=0-0", "" }));
}

} // namespace
} // namespace updates

namespace updates {
namespace {

// Inputs that must end in an error text and not in a crash or a hang. The second URL contains a
// zero byte, so its length, 23, is given; without it the string would end before that byte.
TEST(DownloadBadInput, RefusedWithAClearTextAndNothingAnswered)
{
    // URLs the transport refuses before sending: every attempt fails.
    for (std::string const& url : { std::string("https://127.0.0.1:9/a\r\nHost: b"), std::string("https://127.0.0.1:9/a\0b", 23),
             "https://127.0.0.1:9/" + std::string(100'000, 'a') }) {
        Cache cache;
        // The real seam is used so that the transport itself judges the URL. The waits between
        // attempts and the log are replaced, which keeps the four attempts quick and quiet.
        UpdateSeam seam = real_update_seam();
        seam.sleep = [](std::chrono::milliseconds) { };
        seam.log = [](logging::NativeLevel, std::string_view) { };
        auto result = download_artifact_to_temp(url, {}, cache.place(), seam);
        ASSERT_FALSE(result) << url.size();
        EXPECT_TRUE(result.error().starts_with("download_artifact_to_temp failed after 4/4 attempts: download installer failed from "))
            << result.error().substr(0, 200);
    }

    // A size no file can have, and a partial file that is a directory.
    RangeServer server(300'000);
    Cache sized;
    // The image arrives in full and is then refused for its size. The message has no attempt
    // count, unlike that of a failed transfer, and nothing may stand at the final path.
    auto wrong = download_artifact_to_temp(URL, { .size = 18'446'744'073'709'551'615ull }, sized.place(), server.seam());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "download_artifact_to_temp size mismatch: expected=18446744073709551615 actual=300000");
    EXPECT_FALSE(std::filesystem::exists(sized.paths(URL).final_path));

    Cache directory;
    // A directory where the partial file belongs can't be opened for writing, so each of the four
    // attempts fails in the same way.
    std::filesystem::create_directories(directory.paths(URL).part_path);
    auto refused = download_artifact_to_temp(URL, {}, directory.place(), server.seam());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("download_artifact_to_temp failed after 4/4 attempts: create temp installer part file failed: "))
        << refused.error();
}

} // namespace
} // namespace updates
