/*
 * Exercises the download and the prefetch over HTTP against a local fake server that serves
 * 300,000 seeded bytes. Each FakeDownload owns a temporary directory, a server and a seam whose
 * sleeps and log lines are recorded, so retries cost no time and the path taken can be read from
 * the lines. The tests then compare files on disk, recorded requests and the progress record. That
 * record is shared by the whole process, so its state carries over from one test to the next.
 */
#include "updates/download_artifact.h"
#include "updates/file_digests.h"
#include "updates/metadata_source.h"
#include "updates/prefetch.h"

#include "fs/private_temp_dir.h"
#include "fs/scoped_temp_dir.h"
#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace updates {
namespace {

using nlohmann::json;

// The real transport against the fake; sleeps and log lines kept.
struct FakeDownload {
    // Declared first because record is built from it and fake from record; members are built in
    // this order and destroyed in reverse, so the directory outlives the server.
    file_io::ScopedTempDir dir;
    std::string record = (dir.path() / "record.jsonl").string();
    net_http::testing::FakeServices fake { record, false };
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> lines;
    // Starts as the real seam; the constructor replaces only sleep and log, which leaves client,
    // requests and clock real.
    UpdateSeam seam = real_update_seam();
    json facts;

    // The argument holds only what should differ from a plain answer, such as a status of 503; the
    // artifact is added to it here.
    explicit FakeDownload(json answer)
    {
        // Both callbacks capture this, so the object must stay where it was built.
        seam.sleep = [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); };
        seam.log = [this](logging::NativeLevel, std::string_view line) { lines.emplace_back(line); };
        answer["artifact"] = { { "seeded", { { "bytes", 300000 }, { "seed", 5 } } } };
        fake.add_routes(json::array({ { { "path", "/img.dmg" }, { "answers", json::array({ answer }) } } }));
        // Asks the server to describe the same seeded bytes. Length and seed must equal those of
        // the answer above, or the expected digests would belong to other contents.
        facts = json::parse(*send(**net_http::make_client({}), { .method = "POST", .url = fake.url("control", "/artifact"),
            .body = json { { "seeded", { { "bytes", 300000 }, { "seed", 5 } } } }.dump() })->read_body());
    }

    std::string url() const { return fake.url("service", "/img.dmg"); }
    DownloadPlace place() const { return { file_io::default_fs(), dir.path() }; }
    ArtifactExpectations verified() const
    {
        return { .md5 = facts["md5"].get<std::string>(), .size = facts["size"].get<std::uint64_t>(), .sha256 = facts["sha256"].get<std::string>() };
    }
    // Matches the start of a line only, so a test can leave out a tail such as a path or an
    // attempt number.
    bool has_line(std::string_view start) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) { return line.starts_with(start); });
    }
};

std::string file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DownloadArtifact, ASingleStreamLandsVerifiedInTheCacheAndIsThenACacheHit)
{
    FakeDownload run(json::object());
    ASSERT_TRUE(run.fake.ready.is_object());
    auto path = download_artifact_to_temp(run.url(), run.verified(), run.place(), run.seam);
    ASSERT_TRUE(path) << path.error();
    // With an MD5 expected, the cache name comes from the digest and not from the URL.
    EXPECT_EQ(path->filename(), "md5-" + run.facts["md5"].get<std::string>() + ".dmg");
    EXPECT_EQ(file_digests(file_io::default_fs(), *path)->sha256, run.facts["sha256"].get<std::string>());
    // The partial file became the final one by rename, so none may remain.
    EXPECT_FALSE(std::filesystem::exists(path->string() + ".part"));
    auto progress = get_update_download_progress();
    EXPECT_EQ(progress.phase, PHASE_DOWNLOADED);
    EXPECT_EQ(progress.attempt, 1u);
    EXPECT_TRUE(run.has_line("download_artifact_to_temp transfer started: resume=false existingBytes=0 totalBytes=300000 attempt=1/4"));

    // Counted before the second call: an unchanged count afterwards proves that the cache answered
    // without any request.
    std::size_t const requests = run.fake.records().size();
    ASSERT_TRUE(download_artifact_to_temp(run.url(), run.verified(), run.place(), run.seam));
    EXPECT_EQ(run.fake.records().size(), requests);
    EXPECT_TRUE(run.has_line("download_artifact_to_temp cache hit (md5 matched): "));
}

TEST(DownloadArtifact, APartialFileIsResumedOrRestartedWhenRangesAreRefused)
{
    // The false case has the server ignore ranges, so the same partial file must be dropped and
    // the artifact fetched from the start.
    for (bool ranges : { true, false }) {
        FakeDownload run(ranges ? json::object() : json { { "ranges", { { "ignore", true } } } });
        auto expected = run.verified();
        // Must use the same URL and MD5 as the download below, or the planted partial file would
        // lie under a name it never looks at.
        auto paths = update_cache_paths(run.dir.path(), run.url(), expected.md5);
        std::filesystem::create_directories(paths.directory);
        // The first 40,000 bytes, as a cut attempt would have left them.
        auto client = net_http::make_client({});
        // A plain request outside the download supplies the true bytes, both for the planted
        // beginning and for the final comparison.
        auto full = send(**client, { .url = run.url() });
        ASSERT_TRUE(full);
        std::string const bytes = *full->read_body();
        file_io::put_file(paths.part_path, bytes.substr(0, 40000));
        auto path = download_artifact_to_temp(run.url(), expected, run.place(), run.seam);
        ASSERT_TRUE(path) << path.error();
        // Appending a full answer to the planted bytes would give 340,000 bytes and fail here.
        EXPECT_EQ(file_text(*path), bytes);
        auto records = run.fake.records();
        // The helper request came earlier, so the last record belongs to the download itself.
        auto const& last = records.back();
        bool asked_range = false;
        for (auto const& pair : last["headers"])
            asked_range = asked_range || (pair[0] == "Range" && pair[1] == "bytes=40000-");
        // Expected in both cases: the client always asks for the rest, and only the answer decides
        // whether it resumes.
        EXPECT_TRUE(asked_range);
        EXPECT_EQ(run.has_line("download_artifact_to_temp resume not supported, restart full download: "), !ranges);
        // The total of 300000 is the 260,000 bytes still to come plus the 40,000 held.
        EXPECT_EQ(run.has_line("download_artifact_to_temp transfer started: resume=true existingBytes=40000 totalBytes=300000"), ranges);
    }
}

TEST(DownloadArtifact, FourFailedAttemptsThenTheFinalText)
{
    FakeDownload run(json { { "status", 503 } });
    auto result = download_artifact_to_temp(run.url(), run.verified(), run.place(), run.seam);
    ASSERT_FALSE(result);
    std::string const cause = "download installer failed from " + run.url() + " (status: 503 Service Unavailable)";
    // Compared by its start, because text from the response body may follow the status.
    EXPECT_TRUE(result.error().starts_with("download_artifact_to_temp failed after 4/4 attempts: " + cause)) << result.error();
    // Three waits for four attempts: there is none after the last failure.
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(1200), std::chrono::milliseconds(2400),
                              std::chrono::milliseconds(3600) }));
    EXPECT_TRUE(run.has_line("download_artifact_to_temp attempt 3/4 failed: " + cause));
    auto progress = get_update_download_progress();
    EXPECT_EQ(progress.phase, PHASE_ERROR);
    // The record keeps the number of the attempt that gave up.
    EXPECT_EQ(progress.attempt, 4u);
}

TEST(DownloadArtifact, AFileFailingItsMd5OrSha256IsDeletedAndNotRetried)
{
    for (bool md5_wrong : { true, false }) {
        FakeDownload run(json::object());
        auto expected = run.verified();
        // Only one digest is wrong at a time. In the second case the MD5 and size stay right, so
        // the run gets as far as the SHA-256 check, which comes last.
        if (md5_wrong)
            expected.md5 = std::string(32, '0');
        else
            expected.sha256 = std::string(64, 'F');
        auto result = download_artifact_to_temp(run.url(), expected, run.place(), run.seam);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(md5_wrong ? "download_artifact_to_temp md5 mismatch: expected=00000000000000000000000000000000 actual="
                                                         : "download_artifact_to_temp sha256 mismatch: expected=FFFF"))
            << result.error();
        // Built from the altered expectation, since the MD5 is part of the file name.
        auto paths = update_cache_paths(run.dir.path(), run.url(), expected.md5);
        EXPECT_FALSE(std::filesystem::exists(paths.final_path));
        // An empty list shows that no retry was scheduled after the mismatch.
        EXPECT_TRUE(run.sleeps.empty());
        EXPECT_EQ(get_update_download_progress().phase, PHASE_ERROR);
        EXPECT_EQ(get_update_download_progress().attempt, 1u);
    }
}

// The cache keeps fixed names, so it never lives in the shared directory.
TEST(Prefetch, TheCacheLivesInThePerUserTemporaryDirectory)
{
    // Calls the real function with no fake in between, so the result depends on the account that
    // runs the test.
    auto place = update_download_place();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->temporary_dir, file_io::per_user_temp_dir().value());
}

TEST(Prefetch, TheFirstArtifactOfTheMetadataIsFetchedBesideIt)
{
    FakeDownload run(json::object());
    // The MD5 is padded with spaces and the size is given as a string, so success also shows that
    // both forms are accepted. The relative path is resolved against the address of the metadata.
    json meta = { { "releaseVersion", "3.15.0" },
        { "artifacts", json::array({ { { "relativePath", "/img.dmg" }, { "md5", " " + run.facts["md5"].get<std::string>() + " " },
                           { "sha256", run.facts["sha256"] }, { "size", std::to_string(run.facts["size"].get<std::uint64_t>()) } } }) } };
    run.fake.add_routes(json::array({ { { "path", "/meta/update-meta-mac.json" },
        { "answers", json::array({ { { "body", { { "json", meta } } } } }) } } }));
    std::string const meta_url = run.fake.url("service", "/meta/update-meta-mac.json");
    // Answers for a single variable and reports any other as unset, which keeps the machine's own
    // settings out of this seam.
    run.seam.env = [&](char const* name) -> std::optional<std::string> {
        if (std::string_view(name) == "ORVEX_UPDATE_METADATA_URL")
            return meta_url;
        return std::nullopt;
    };
    // The resolved source is kept outside the run object, so an earlier result has to be cleared
    // before this one.
    clear_resolved_update_source();
    auto path = prefetch_update_artifact_impl(run.place(), run.seam);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(file_digests(file_io::default_fs(), *path)->sha256, run.facts["sha256"].get<std::string>());
    EXPECT_TRUE(run.has_line("prefetch_update_artifact start metadata_url=" + meta_url));
    EXPECT_TRUE(run.has_line("prefetch_update_artifact success artifact=" + path->string()));

    // A file URL comes back as a plain path with %20 decoded to a space. The test creates no such
    // file and passes no expectations.
    auto local = resolve_or_download_artifact(meta_url, "file:///tmp/My%20App.dmg", {}, run.place(), run.seam);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, "/tmp/My App.dmg");
}

TEST(Prefetch, AsyncRefusesWhileBusyAndReportsAFailedJob)
{
    // In each of these phases a job counts as under way: the call must return false and leave the
    // phase as it was.
    for (std::string_view busy : { PHASE_QUEUED, PHASE_DOWNLOADING, PHASE_INSTALLING }) {
        set_update_download_progress(busy, 0, std::nullopt, 0);
        EXPECT_FALSE(prefetch_update_artifact_async()) << busy;
        EXPECT_EQ(get_update_download_progress().phase, busy);
    }
    // With nothing configured the job fails at once and says so in the record.
    if (build_update_metadata_settings().metadata_url || std::getenv("ORVEX_UPDATE_METADATA_URL"))
        GTEST_SKIP() << "a metadata URL is configured";
    clear_resolved_update_source();
    set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
    // Leaves a phase other than PHASE_ERROR, so the error awaited below can only come from the
    // job.
    set_update_download_progress(PHASE_DOWNLOADED, 0, std::nullopt, 1);
    EXPECT_TRUE(prefetch_update_artifact_async());
    // The job runs on its own, so the phase is polled for up to 20 s; after a timeout the last
    // check fails the test instead of hanging.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (get_update_download_progress().phase != PHASE_ERROR && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(get_update_download_progress().phase, PHASE_ERROR);
}

} // namespace
} // namespace updates
