/*
 * Checks the progress record, the stored update source and the HTTP client settings without
 * sending a request. Cells made inside a test keep it apart from the others, but the tests of the
 * process record and of the resolved source work on state shared by the whole process.
 */
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace updates {
namespace {

TEST(UpdateProgress, BeforeAnyWorkTheRecordIsIdleWithNullsInItsOrder)
{
    UpdateProgressCell cell;
    EXPECT_EQ(progress_json(cell.copy()).dump(),
        R"({"phase":"idle","percent":null,"downloadedBytes":0,"totalBytes":null,"attempt":0})");
}

TEST(UpdateProgress, PercentIsComputedFromTheBytesAndNeverPassesOneHundred)
{
    struct Row {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        std::optional<double> percent;
    };
    // In turn: half done, a fraction that does not come out even, more bytes than the total, a
    // total of 0 and an unknown total.
    for (Row const& row : {
             Row { 512, 1024, 50.0 },
             Row { 1, 3, 1.0 / 3.0 * 100.0 },
             Row { 2048, 1024, 100.0 },
             Row { 10, 0, std::nullopt },
             Row { 10, std::nullopt, std::nullopt },
         }) {
        auto progress = make_update_download_progress(PHASE_DOWNLOADING, row.downloaded, row.total, 2);
        // Exact comparison of doubles works because the expected value for 1 of 3 divides and
        // multiplies in the same order as the code.
        EXPECT_EQ(progress.percent, row.percent) << row.downloaded;
        EXPECT_EQ(progress.attempt, 2u);
    }
    EXPECT_EQ(progress_json(make_update_download_progress(PHASE_DOWNLOADING, 512, 1024, 1)).dump(),
        R"({"phase":"downloading","percent":50.0,"downloadedBytes":512,"totalBytes":1024,"attempt":1})");
}

TEST(UpdateProgress, ABrokenRecordIgnoresWritesAndReadsAsTheInitialRecord)
{
    UpdateProgressCell cell;
    cell.replace(make_update_download_progress(PHASE_DOWNLOADING, 5, 10, 1));
    // The step changes the phase before it throws, so the checks below would see "half-written" if
    // the cell still gave out its record.
    EXPECT_THROW(cell.hold([](UpdateDownloadProgress& progress) {
        progress.phase = "half-written";
        throw std::runtime_error("holder failed");
    }),
        std::runtime_error);
    EXPECT_TRUE(cell.broken());
    EXPECT_EQ(cell.copy().phase, PHASE_IDLE);
    // This valid write must be ignored as well: a broken cell does not recover.
    cell.replace(make_update_download_progress(PHASE_DOWNLOADED, 10, 10, 1));
    EXPECT_EQ(progress_json(cell.copy()), progress_json(UpdateDownloadProgress {}));
}

TEST(UpdateProgress, TheProcessRecordReadsBackWhatWasLastWritten)
{
    // Writes the process-wide cell and does not restore it, so a later test in the same process
    // finds this record.
    set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 4);
    auto progress = get_update_download_progress();
    EXPECT_EQ(progress.phase, PHASE_ERROR);
    EXPECT_EQ(progress.attempt, 4u);
    EXPECT_FALSE(progress.percent);
}

TEST(ResolvedSource, ReplacedThenClearedThenEmpty)
{
    // The three links are left out and stay absent.
    set_resolved_update_source({ .meta_url = "https://a/m.json", .decision_id = "d", .channel = "stable" });
    ASSERT_TRUE(resolved_update_source());
    EXPECT_EQ(resolved_update_source()->meta_url, "https://a/m.json");
    clear_resolved_update_source();
    EXPECT_FALSE(resolved_update_source());
}

TEST(UpdateClient, BuildsTheThreeClientsOfTheUpdateSteps)
{
    // Time-outs in seconds with the gzip flag; the connect time-out, the redirect limit and
    // keep_https must come out the same for all three.
    for (auto [timeout, gzip] : { std::pair { 10, true }, std::pair { 20, true }, std::pair { 600, false } }) {
        auto client = build_update_http_client(timeout, gzip);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ((*client)->settings.stall_timeout, std::chrono::seconds(timeout));
        EXPECT_EQ((*client)->settings.connect_timeout, std::chrono::seconds(10));
        EXPECT_EQ((*client)->settings.decode_gzip, gzip);
        EXPECT_TRUE((*client)->settings.keep_https);
        EXPECT_EQ((*client)->settings.max_redirects, 10);
    }
}

} // namespace
} // namespace updates
