// The update download as the page drives it: `prefetch_update_artifact`
// through the command table against the fake services, while a second
// thread polls `get_update_download_progress` as the update dialog does.

#include "fake_release.h"

#include "app/dispatch/dispatcher.h"
#include "app/dispatch/test_support.h"
#include "fs/private_temp_dir.h"
#include "updates/download_ranges.h"
#include "updates/file_digests.h"
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using nlohmann::json;
using update_download_testing::FakeRelease;

// Drives the update download through the command table and checks what the page, the cache and the
// fake server each saw. prefetch clears the image's old cache entry, points the update source at
// the fake release, resets the progress and then runs the command while ProgressPoll samples the
// progress from a second thread. The tests compare the sampled phases, the cached file's digest
// and the Range headers the fake recorded. The update source, the progress and the cache directory
// outlive a single call, so the order of the steps in prefetch matters.
constexpr std::uint64_t MIB = 1'048'576;

// This is the user's real temporary directory, not one made for the test, which is why the tests
// find and remove files by key. value() throws if there is no such directory.
std::filesystem::path cache_dir()
{
    return file_io::per_user_temp_dir().value() / "orvex-update-cache";
}

// What a run leaves in the cache under the key of `md5`, cleared first so a
// second run of the test downloads again.
std::vector<std::string> cache_entries(std::string const& md5)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // With an error_code, a directory that does not exist yet gives an empty loop instead of an
    // exception.
    for (auto const& entry : std::filesystem::directory_iterator(cache_dir(), ignored)) {
        std::string name = entry.path().filename().string();
        // Matching by prefix also finds partial and segment files named after the key, so a test
        // that expects one entry notices leftovers.
        if (name.starts_with("md5-" + md5))
            names.push_back(std::move(name));
    }
    return names;
}

void clear_cache(std::string const& md5)
{
    // The names are gathered before the first removal, so no directory is changed while it is
    // being walked.
    for (auto const& name : cache_entries(md5))
        std::filesystem::remove(cache_dir() / name);
}

app::testing::Reply page_call(std::string command)
{
    // New for each call, so the poller and the test thread share no states object. The progress
    // they both see is kept by the updates code.
    app::ManagedStates states;
    return app::testing::call(app::testing::command_table(), states, std::move(command), "{}");
}

// The phases the page sees, each change once, and whether any record ever
// showed more bytes than its total.
struct ProgressPoll {
    std::atomic<bool> stop { false };
    std::vector<json> changes;
    // A plain bool and an unlocked vector are enough, because the poller alone writes them while
    // it runs and they are read after the join.
    bool over_total = false;
    // Must stay the last member. Members are built in order, and the thread uses stop, changes and
    // over_total as soon as it starts.
    std::thread poller;

    ProgressPoll()
        : poller([this] {
            while (!stop.load()) {
                auto reply = page_call("get_update_download_progress");
                if (!reply.ok)
                    continue;
                json const& record = reply.value;
                // The total can be null while the size is unknown, and there is then nothing to
                // compare with.
                if (record["totalBytes"].is_number() && record["downloadedBytes"].get<std::uint64_t>() > record["totalBytes"].get<std::uint64_t>())
                    over_total = true;
                // Compares the phase alone, so the list holds the first record of each phase and
                // not one for every step in the byte count.
                if (changes.empty() || changes.back()["phase"] != record["phase"])
                    changes.push_back(record);
                // As often as a dialog might, without taking a core from the transfer.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }

    // Has to be called before the object goes away, since destroying a thread that is still
    // joinable ends the process.
    std::vector<std::string> finish()
    {
        stop = true;
        poller.join();
        // Added even when the phase has not changed, so changes.back() is the final record, with
        // its final attempt count, and not the first one seen in that phase.
        changes.push_back(page_call("get_update_download_progress").value);
        std::vector<std::string> phases;
        for (auto const& record : changes) {
            std::string phase = record["phase"];
            if (phases.empty() || phases.back() != phase)
                phases.push_back(std::move(phase));
        }
        return phases;
    }
};

// Phases only move forward through idle, downloading, then one end.
void expect_phase_order(std::vector<std::string> const& phases, std::string const& end)
{
    // A phase's place in this list is its rank, and ranks may not fall: "downloading" then "idle"
    // goes from 1 to 0 and fails. A phase too short for the poll to catch may be absent.
    static std::vector<std::string> const ORDER { "idle", "downloading", "downloaded", "error" };
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), end);
    std::size_t at = 0;
    for (auto const& phase : phases) {
        // An unknown phase stops this helper only; the calling test carries on with its own
        // checks.
        auto found = std::find(ORDER.begin(), ORDER.end(), phase);
        ASSERT_NE(found, ORDER.end()) << phase;
        auto const index = static_cast<std::size_t>(found - ORDER.begin());
        EXPECT_GE(index, at) << phase;
        at = index;
    }
}

// Copies what the tests need out of the poll, which ends with prefetch.
struct PagePrefetch {
    app::testing::Reply reply;
    std::vector<std::string> phases;
    json last;
    bool over_total = false;
};

// "prefetch_update_artifact" of the release's image, its cache entry cleared
// first, with the progress the page saw meanwhile.
PagePrefetch prefetch(FakeRelease const& release)
{
    clear_cache(release.facts.value("md5", ""));
    updates::set_resolved_update_source({ .meta_url = release.meta_url });
    // The poll must not see the end of an earlier run before this one starts.
    updates::set_update_download_progress(updates::PHASE_IDLE, 0, std::nullopt, 0);
    ProgressPoll poll;
    PagePrefetch run { .reply = page_call("prefetch_update_artifact") };
    // Called once the command has replied, so the final record shows how the download ended.
    run.phases = poll.finish();
    run.last = poll.changes.back();
    run.over_total = poll.over_total;
    return run;
}

TEST(UpdateDownloadThroughThePage, EachModeLandsTheVerifiedImageInTheCache)
{
    struct Row {
        std::uint64_t bytes;
        std::size_t transfers; // image requests after the probe
    };
    int seed = 4301;
    // One row for each way of fetching: a single stream, three requests and six requests.
    for (Row const& row : { Row { 4 * MIB, 1 }, Row { 20 * MIB, 3 }, Row { 100 * MIB, 6 } }) {
        FakeRelease release(row.bytes, seed++);
        ASSERT_TRUE(release.fake.ready.is_object());
        ASSERT_TRUE(release.facts.contains("md5")) << "the fake made no image";
        std::string const md5 = release.facts["md5"];
        auto run = prefetch(release);
        ASSERT_TRUE(run.reply.ok) << run.reply.value.dump();
        EXPECT_TRUE(run.reply.value.is_null());
        expect_phase_order(run.phases, "downloaded");
        EXPECT_FALSE(run.over_total);
        auto digests = updates::file_digests(file_io::default_fs(), cache_dir() / ("md5-" + md5 + ".dmg"));
        ASSERT_TRUE(digests) << digests.error();
        EXPECT_EQ(digests->sha256, release.facts["sha256"].get<std::string>());
        EXPECT_EQ(cache_entries(md5), std::vector<std::string> { "md5-" + md5 + ".dmg" });
        auto const ranges = release.image_ranges();
        // The extra request is the one-byte probe that comes first.
        ASSERT_EQ(ranges.size(), row.transfers + 1) << row.bytes;
        EXPECT_EQ(ranges.front(), "bytes=0-0");
        if (row.bytes < updates::RANGED_MIN_TOTAL_BYTES) {
            // Below the ranged minimum the image is fetched whole, without a Range header.
            EXPECT_EQ(ranges[1], "");
        }
        std::uint64_t covered = 0;
        for (std::size_t i = 1; i < ranges.size() && row.transfers > 1; ++i) {
            auto const dash = ranges[i].find('-');
            // Both ends of a range are included, hence the + 1: "bytes=0-6990506" covers 6,990,507
            // bytes. A sum equal to the image size, beside a correct digest, shows that no part
            // was fetched twice. Parallel requests may arrive in any order, which a sum does not
            // mind.
            covered += std::stoull(ranges[i].substr(dash + 1)) - std::stoull(ranges[i].substr(6, dash - 6)) + 1;
        }
        if (row.transfers > 1) {
            EXPECT_EQ(covered, row.bytes);
        }
    }
}

TEST(UpdateDownloadThroughThePage, ACutStreamIsResumedFromThePartialFile)
{
    // The answers are used in turn: the probe, a stream reset after 1,500,000 bytes, and then
    // plain answers for the second attempt.
    FakeRelease release(4 * MIB, 4311, json::array({ json::object(), { { "resetAfterBytes", 1'500'000 } }, json::object() }));
    ASSERT_TRUE(release.facts.contains("md5")) << "the fake made no image";
    std::string const md5 = release.facts["md5"];
    auto run = prefetch(release);
    ASSERT_TRUE(run.reply.ok) << run.reply.value.dump();
    expect_phase_order(run.phases, "downloaded");
    EXPECT_EQ(run.last["attempt"], 2);
    auto const ranges = release.image_ranges();
    ASSERT_EQ(ranges.size(), 4u);
    // The second attempt probes again before it resumes, which makes four requests in all.
    EXPECT_EQ(ranges[2], "bytes=0-0");
    ASSERT_TRUE(ranges[3].starts_with("bytes=") && ranges[3].ends_with("-")) << ranges[3];
    auto const resumed_at = std::stoull(ranges[3].substr(6));
    EXPECT_GT(resumed_at, 0u);
    // A reset can lose bytes that were already sent, so the partial file may be shorter than the
    // cut but not longer.
    EXPECT_LE(resumed_at, 1'500'000u);
    EXPECT_EQ(updates::file_digests(file_io::default_fs(), cache_dir() / ("md5-" + md5 + ".dmg"))->sha256, release.facts["sha256"].get<std::string>());
}

TEST(UpdateDownloadThroughThePage, AnImageFailingItsSha256IsDeletedAndTheDialogSeesTheError)
{
    // Replaces the SHA-256 in the metadata only. The MD5 there stays true, so the cache key does
    // too, and facts keeps the real digest for the expected message.
    FakeRelease release(4 * MIB, 4312, json::array({ json::object() }), { { "sha256", std::string(64, '0') } });
    ASSERT_TRUE(release.facts.contains("md5")) << "the fake made no image";
    auto run = prefetch(release);
    ASSERT_FALSE(run.reply.ok);
    EXPECT_EQ(run.reply.value, "download_artifact_to_temp sha256 mismatch: expected=" + std::string(64, '0') + " actual="
            + release.facts["sha256"].get<std::string>());
    expect_phase_order(run.phases, "error");
    // The entries are looked up by the real MD5, so a partial file left under that key would fail
    // this as well.
    EXPECT_TRUE(cache_entries(release.facts["md5"]).empty());
}

// Nothing in the metadata to check against: only the segment lengths keep
// nine short answers from merging into a corrupt image.
TEST(UpdateDownloadThroughThePage, ShortSegmentsNeverMergeIntoAnImageWithoutDigests)
{
    // The first answer is for the probe, the next nine each fall 100 bytes short, and the last one
    // repeats for whatever follows.
    json answers = json::array({ json::object() });
    for (int i = 0; i < 9; ++i)
        answers.push_back({ { "ranges", { { "shortBy", 100 } } } });
    answers.push_back(json::object());
    FakeRelease release(20 * MIB, 4313, answers, { { "md5", nullptr }, { "sha256", nullptr }, { "size", nullptr } });
    ASSERT_TRUE(release.facts.contains("md5")) << "the fake made no image";
    auto run = prefetch(release);
    ASSERT_TRUE(run.reply.ok) << run.reply.value.dump();
    expect_phase_order(run.phases, "downloaded");
    EXPECT_FALSE(run.over_total);
    // Without an MD5 in the metadata the key comes from the image's URL, so the test has to work
    // it out the same way.
    auto const key = updates::update_cache_key(release.fake.url("service", release.image_path), std::nullopt);
    auto digests = updates::file_digests(file_io::default_fs(), cache_dir() / (key + ".dmg"));
    ASSERT_TRUE(digests) << digests.error();
    // The metadata had no digest to offer, so the image is held against the one the fake reported
    // when it made it.
    EXPECT_EQ(digests->sha256, release.facts["sha256"].get<std::string>());
    // Removed by hand because clear_cache looks for names built from the MD5.
    std::filesystem::remove(cache_dir() / (key + ".dmg"));
    // The probe, nine failed segment tries, then five 4 MiB chunks.
    EXPECT_EQ(release.image_ranges().size(), 15u);
}

} // namespace
