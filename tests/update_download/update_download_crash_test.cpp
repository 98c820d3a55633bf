// Kills the download driver at each crash point of the update download and
// starts it again over the same cache: the download must finish from what is
// on disk, asking only for bytes past the partial file, and leave nothing but
// the verified image. Then the file seam fails or loses power at each step in
// turn: no image that fails its digest is ever answered.

#include "fake_release.h"

#include "fs/crash_points.h"
#include "fs/fault_fs.h"
#include "runtime/child_process.h"
#include "updates/download_artifact.h"
#include "updates/download_ranges.h"
#include "updates/file_digests.h"
#include "updates/range_server_for_test.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;
using update_download_testing::FakeRelease;
namespace points = file_io::crash_points;

// Checks that an interrupted update download recovers and does not hand out a bad image. The first
// test runs the real driver process twice over one cache directory: once to be killed at a named
// crash point, once to finish, with the fake release's request record showing what was fetched
// again. The second stays in this process and runs the download over a FaultFs, first to learn the
// names of its file steps, then twice for each chosen step, with a failure and with a power cut.
constexpr std::uint64_t MIB = 1'048'576;

// Runs the driver to its end and returns its exit status. TMPDIR moves the driver's cache under
// the test's own directory; crash_at has the form point:pass.
runtime::ExitStatus run_driver(std::filesystem::path const& tmpdir, std::string const& meta_url, std::string const& crash_at)
{
    runtime::Command command { .argv = { UPDATE_DOWNLOAD_DRIVER, meta_url } };
    command.environment = runtime::environment_with({ { "TMPDIR", tmpdir.string() }, { "ORVEX_TEST_CRASH_AT", crash_at } });
    command.stdout_mode = runtime::Stdio::Null;
    auto child = runtime::Child::spawn(command);
    EXPECT_TRUE(child);
    return *child->wait();
}

// A missing file counts as 0 bytes. When the kill left no partial file, the later check on range
// starts therefore holds for any request.
std::uint64_t length_of(std::filesystem::path const& path)
{
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Skips the six characters of "bytes=" and lets stoull stop at the dash, so "bytes=524288-" gives
// 524288. A request without the header asks for the whole image and so starts at 0.
std::uint64_t range_start(std::string const& range)
{
    return range.empty() ? 0 : std::stoull(range.substr(6));
}

TEST(UpdateDownloadCrash, KilledAtEachPointTheNextPrefetchFinishesFromWhatIsOnDisk)
{
    struct Row {
        std::string_view point;
        int pass;
        std::uint64_t bytes;
        std::uint64_t partial_before; // written as a cut transfer would have left it
    };
    // Goes up by one per row, which gives each row its own image and image path.
    int seed = 4350;
    for (Row const& row : {
             Row { points::UPDATE_STREAM_BLOCK_WRITTEN, 20, 4 * MIB, 0 },
             Row { points::UPDATE_RANGE_CHUNK_WRITTEN, 2, 20 * MIB, MIB },
             Row { points::UPDATE_PARALLEL_SEGMENT_BLOCK, 40, 20 * MIB, 0 },
             Row { points::UPDATE_PARALLEL_MERGED_SEGMENT, 1, 20 * MIB, 0 },
             Row { points::UPDATE_BEFORE_FINALIZE, 1, 4 * MIB, 0 },
             Row { points::UPDATE_BEFORE_FINALIZE, 1, 20 * MIB, 0 },
             Row { points::UPDATE_AFTER_FINALIZE, 1, 20 * MIB, 0 },
             Row { points::UPDATE_VERIFYING, 1, 4 * MIB, 0 },
         }) {
        std::string const at = std::string(row.point) + ":" + std::to_string(row.pass) + " of " + std::to_string(row.bytes);
        FakeRelease release(row.bytes, seed++);
        ASSERT_TRUE(release.fake.ready.is_object());
        ASSERT_TRUE(release.facts.contains("md5")) << "the fake made no image";
        // Has to match the directory the driver works out from TMPDIR. Creating it here also
        // creates the tmp directory above it.
        std::filesystem::path const cache = release.dir.path() / "tmp" / "orvex-update-cache";
        std::filesystem::create_directories(cache);
        // Both runs share this key, because republish changes the image's path but keeps its MD5.
        // That is how the second run comes upon the first one's partial file.
        std::string const key = "md5-" + release.facts["md5"].get<std::string>();
        std::filesystem::path const part = cache / (key + ".dmg.part");
        if (row.partial_before != 0) {
            // Fetches the image from the fake and keeps its first MiB as the partial file. This
            // extra request goes to the original path, so it does not show among the ranges
            // checked for the restart.
            auto client = net_http::make_client({});
            auto whole = send(**client, { .url = release.fake.url("service", release.image_path) });
            file_io::put_file(part, whole->read_body()->substr(0, row.partial_before));
        }

        auto const killed = run_driver(release.dir.path() / "tmp", release.meta_url, std::string(row.point) + ":" + std::to_string(row.pass));
        // Also proves that the crash point was reached: a driver that got past it would have
        // exited with a code.
        ASSERT_EQ(killed.signal(), SIGKILL) << at;
        // Measured before the restart, which goes on to change or rename the file.
        std::uint64_t const on_disk = length_of(part);

        auto const restarted = run_driver(release.dir.path() / "tmp", release.republish("again"), "");
        ASSERT_EQ(restarted.code(), 0) << at;
        auto digests = updates::file_digests(file_io::default_fs(), cache / (key + ".dmg"));
        ASSERT_TRUE(digests) << at;
        EXPECT_EQ(digests->sha256, release.facts["sha256"]) << at;
        // Partial and segment files must be gone as well, so any name other than the finished
        // image fails here.
        for (auto const& entry : std::filesystem::directory_iterator(cache))
            EXPECT_EQ(entry.path().filename(), key + ".dmg") << at;
        auto const ranges = release.image_ranges("/again" + release.image_path);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // The one-byte probe starts at 0 by design and is left out. Any other request must
            // start at or after the bytes the killed run had saved.
            if (ranges[i] != "bytes=0-0") {
                EXPECT_GE(range_start(ranges[i]), on_disk) << at << ": " << ranges[i];
            }
        }
        if (row.point == points::UPDATE_PARALLEL_MERGED_SEGMENT) {
            // 20 MiB is 20,971,520 bytes; a third of that, rounded up, is 6,990,507, so exactly
            // the first of three segments had been merged.
            EXPECT_EQ(on_disk, 6'990'507u) << at;
        }
        if (row.point == points::UPDATE_PARALLEL_SEGMENT_BLOCK) {
            EXPECT_EQ(ranges.size(), 4u) << at; // the probe and three segments again
        }
    }
}

TEST(UpdateDownloadFaults, NoFailedOrCutFileStepEverAnswersAnImageThatFailsItsDigest)
{
    struct Row {
        char const* mode;
        std::uint64_t bytes;
        std::uint64_t partial_before;
    };
    // The second row starts with 16 of 17 MiB on disk. The missing 1,048,576 bytes make two chunks
    // at the 524,288 set below, which keeps the number of steps small.
    for (Row const& row : { Row { "single stream", 200'000, 0 }, Row { "ranged", 17 * MIB, 16 * MIB } }) {
        updates::testing::RangeServer server(row.bytes);
        server.env["ORVEX_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES"] = "524288";
        file_io::ScopedTempDir scratch;
        file_io::put_file(scratch.path() / "image", server.image);
        updates::ArtifactExpectations const expected { .sha256 = updates::file_digests(file_io::default_fs(), scratch.path() / "image")->sha256 };
        auto const seam = server.seam();
        // An error counts as sound, since the rule is about answered paths. The digest is read
        // through default_fs so that the injected fault cannot disturb the check itself.
        auto answered_is_sound = [&](std::expected<std::filesystem::path, std::string> const& path) {
            if (!path)
                return true;
            auto digests = updates::file_digests(file_io::default_fs(), *path);
            return digests && digests->sha256 == *expected.sha256;
        };

        // One clean run names the steps. Of the digest's reads only the first
        // is failed: any of them ends the same way.
        std::vector<std::string> names;
        {
            // No fault is set on this FaultFs; it serves to collect step names. The directory and
            // partial file must be prepared just as in the loop below, or the step numbers would
            // not line up.
            file_io::ScopedTempDir dir;
            file_io::FaultFs counting(file_io::default_fs());
            auto paths = updates::update_cache_paths(dir.path(), "https://x/img.dmg", std::nullopt);
            std::filesystem::create_directories(paths.directory);
            if (row.partial_before != 0)
                file_io::put_file(paths.part_path, server.image.substr(0, row.partial_before));
            ASSERT_TRUE(updates::download_artifact_to_temp("https://x/img.dmg", expected, { counting, dir.path() }, seam));
            names = counting.step_names();
        }
        // Guards against an empty or nearly empty list, with which the loop below would pass
        // without testing much.
        ASSERT_GT(names.size(), 5u);
        bool read_seen = false;
        // Steps count from 1 and names from 0, hence the step - 1. Skipping a later read skips its
        // power cut too.
        for (std::size_t step = 1; step <= names.size(); ++step) {
            if (names[step - 1] == "read") {
                if (read_seen)
                    continue;
                read_seen = true;
            }
            for (bool power_cut : { false, true }) {
                file_io::ScopedTempDir dir;
                // The cache directory stands, as after any earlier download.
                auto paths = updates::update_cache_paths(dir.path(), "https://x/img.dmg", std::nullopt);
                std::filesystem::create_directories(paths.directory);
                if (row.partial_before != 0)
                    file_io::put_file(paths.part_path, server.image.substr(0, row.partial_before));
                // Made anew for each run together with the directory, so the step count starts
                // over and nothing is left from the run before.
                file_io::FaultFs faults(file_io::default_fs());
                if (power_cut)
                    faults.cut_power_after(step);
                else
                    faults.fail_step(step, EIO);
                // May succeed or fail depending on the step. What matters is that a returned path
                // holds the right image.
                auto first = updates::download_artifact_to_temp("https://x/img.dmg", expected, { faults, dir.path() }, seam);
                EXPECT_TRUE(answered_is_sound(first)) << row.mode << " step " << step << (power_cut ? " cut" : " failed");
                if (!power_cut)
                    continue;
                // Has to come between the two downloads. The second one works on what is left in
                // the same directory, without faults, and unlike the first it must succeed.
                auto crashed = faults.crash();
                ASSERT_TRUE(crashed) << row.mode << " step " << step << ": " << crashed.error().to_string();
                auto again = updates::download_artifact_to_temp("https://x/img.dmg", expected, { file_io::default_fs(), dir.path() }, seam);
                ASSERT_TRUE(again) << row.mode << " step " << step << ": " << again.error();
                EXPECT_TRUE(answered_is_sound(again)) << row.mode << " step " << step << " after the cut";
            }
        }
    }
}

} // namespace
