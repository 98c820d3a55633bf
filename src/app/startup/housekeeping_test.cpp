/*
 * Checks the cache removal on real directories below a temporary home, and the detached thread
 * through promises. The cache tests cover an absent path, a filled directory, a plain file and a
 * link, and look at what is left on disk as well as at the outcome.
 */
#include "app/startup/housekeeping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace startup {
namespace {

namespace fs = std::filesystem;

class RetiredCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart; the removal that
        // follows clears what an interrupted run with the same id left behind.
        m_home = fs::temp_directory_path() / ("orvex-housekeeping-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        fs::create_directories(m_home);
    }
    void TearDown() override { fs::remove_all(m_home); }

    fs::path m_home;
};

TEST_F(RetiredCacheTest, PathIsUnderTheDataDirectory)
{
    EXPECT_EQ(retired_cache_dir("/h/.orvex-enterprise"), fs::path("/h/.orvex-enterprise/data/v1/knowledge-preview-cache"));
}

TEST_F(RetiredCacheTest, AbsentThenRemovedWithContentsThenAbsentAgain)
{
    auto dir = retired_cache_dir(m_home);
    EXPECT_EQ(remove_retired_cache(dir).result, RetiredCache::Absent);

    fs::create_directories(dir / "nested" / ".hidden");
    std::ofstream(dir / "nested" / "preview.json") << "{}";
    EXPECT_EQ(remove_retired_cache(dir).result, RetiredCache::Removed);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(m_home / "data" / "v1")) << "only the retired directory goes";

    EXPECT_EQ(remove_retired_cache(dir).result, RetiredCache::Absent);
}

TEST_F(RetiredCacheTest, APlainFileIsLeftInPlaceAndReported)
{
    auto dir = retired_cache_dir(m_home);
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "not a directory";
    auto outcome = remove_retired_cache(dir);
    EXPECT_EQ(outcome.result, RetiredCache::RemoveFailed);
    // This is the system's text for ENOTDIR, chosen by the code itself, since no file operation
    // has failed at that point.
    EXPECT_EQ(outcome.error, "Not a directory");
    EXPECT_TRUE(fs::is_regular_file(dir));
}

TEST_F(RetiredCacheTest, ALinkIsRemovedWithoutFollowingIt)
{
    auto dir = retired_cache_dir(m_home);
    fs::create_directories(m_home / "elsewhere");
    std::ofstream(m_home / "elsewhere" / "keep.txt") << "keep";
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(m_home / "elsewhere", dir);
    EXPECT_EQ(remove_retired_cache(dir).result, RetiredCache::Removed);
    // symlink_status looks at the link itself; a check that followed it could not tell a removed
    // link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::exists(m_home / "elsewhere" / "keep.txt"));
}

TEST(IndicatorThread, TheBuildRunsOnAThreadOfItsOwnThatNobodyWaitsFor)
{
    std::promise<std::thread::id> ran;
    auto on = ran.get_future();
    std::promise<void> release;
    auto held = release.get_future().share();
    // The thread stays blocked on `held` until the test releases it, so a start function that
    // waited for its work would hang here. `held` is copied in because the thread may outlive this
    // scope.
    ASSERT_TRUE(start_detached_thread([&ran, held] {
        ran.set_value(std::this_thread::get_id());
        held.wait();
    }));
    EXPECT_NE(on.get(), std::this_thread::get_id());
    release.set_value();
}

TEST(IndicatorThread, AThreadThatCannotBeCreatedEndsTheHousekeeping)
{
    ::testing::internal::CaptureStderr();
    // The refusal comes before the indicator build and the cache removal, so this test touches
    // neither.
    auto const kept = run_housekeeping("nonce", true);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "failed to spawn thread: Resource temporarily unavailable");
}

} // namespace
} // namespace startup
