/*
 * Drives both registries with hand-picked times in place of a clock, so each expiry falls on an
 * exact step. The source registry tests show conflict, sweep and removal; the publish registry
 * tests also follow real files in a temporary directory, to show when one is deleted and when it
 * passes to the taker. Each test builds its own registry, leaving the process-wide ones alone.
 */
#include "gateway/file_selection_broker/ref_registries.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ref_registries_test {

namespace broker = file_selection_broker;
namespace stdfs = std::filesystem;

TEST(SourceRefRegistry, a_live_reference_conflicts_and_an_expired_one_is_swept_first)
{
    broker::SourceFileRefRegistry registry;
    EXPECT_EQ(registry.register_ref("sfr_a", 100, 0), std::nullopt);
    // At 99 the entry with expiry 100 is still live, so the second registration is refused and its
    // expiry of 500 is not stored.
    EXPECT_EQ(registry.register_ref("sfr_a", 500, 99), "package.source_ref_conflict");
    EXPECT_TRUE(registry.contains("sfr_a"));
    // At 100 the old entry is swept before the duplicate test, so the same reference is accepted
    // again, now until 700.
    EXPECT_EQ(registry.register_ref("sfr_a", 700, 100), std::nullopt);
    EXPECT_EQ(registry.register_ref("sfr_b", 900, 700), std::nullopt);
    EXPECT_FALSE(registry.contains("sfr_a")) << "swept by the registration at its expiry";
    registry.unregister("sfr_b");
    // Removing a reference that is already gone does nothing.
    registry.unregister("sfr_b");
    EXPECT_FALSE(registry.contains("sfr_b"));
}

TEST(SourceRefRegistry, never_deletes_the_users_file)
{
    file_io::ScopedTempDir dir;
    file_io::put_file(dir.path() / "mine.orvex-connector", "x");
    broker::SourceFileRefRegistry registry;
    ASSERT_EQ(registry.register_ref("sfr_a", 10, 0), std::nullopt);
    // At 20 this sweeps "sfr_a", whose expiry was 10. The registry was given no path, so the sweep
    // has no file to delete.
    ASSERT_EQ(registry.register_ref("sfr_b", 30, 20), std::nullopt);
    EXPECT_TRUE(stdfs::exists(dir.path() / "mine.orvex-connector"));
}

TEST(PublishRefRegistry, a_reference_is_taken_once)
{
    file_io::ScopedTempDir dir;
    broker::PackagePublishRefRegistry registry;
    // No file is written here: a take within the lifetime returns the path without looking at the
    // disk.
    auto const path = dir.path() / "orvex-publish-1-sfr_a";
    ASSERT_EQ(registry.register_ref("sfr_a", path, 100, 0), std::nullopt);
    EXPECT_EQ(registry.register_ref("sfr_a", path, 100, 1), "package.source_ref_conflict");
    auto taken = registry.take("sfr_a", 99);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, path);
    EXPECT_EQ(registry.take("sfr_a", 99).error(), "package.publish_ref_unavailable");
    EXPECT_EQ(registry.take("sfr_never", 0).error(), "package.publish_ref_unavailable");
}

TEST(PublishRefRegistry, an_expired_take_deletes_the_file_and_fails)
{
    file_io::ScopedTempDir dir;
    broker::PackagePublishRefRegistry registry;
    auto const path = dir.path() / "orvex-publish-1-sfr_a";
    file_io::put_file(path, "built");
    ASSERT_EQ(registry.register_ref("sfr_a", path, 100, 0), std::nullopt);
    // Expiry 100 is already spent at now = 100. The entry goes together with its file, so the
    // second take below reports it as unavailable, not expired.
    EXPECT_EQ(registry.take("sfr_a", 100).error(), "package.publish_ref_expired");
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_EQ(registry.take("sfr_a", 100).error(), "package.publish_ref_unavailable");
}

TEST(PublishRefRegistry, a_registration_sweeps_expired_entries_with_their_files_and_a_take_sweeps_nothing)
{
    file_io::ScopedTempDir dir;
    broker::PackagePublishRefRegistry registry;
    auto const old_file = dir.path() / "old";
    auto const live_file = dir.path() / "live";
    file_io::put_file(old_file, "1");
    file_io::put_file(live_file, "2");
    ASSERT_EQ(registry.register_ref("sfr_old", old_file, 50, 0), std::nullopt);
    ASSERT_EQ(registry.register_ref("sfr_live", live_file, 500, 0), std::nullopt);
    // This file is never created, so the later sweep has to get past a failed unlink.
    ASSERT_EQ(registry.register_ref("sfr_absent", dir.path() / "never-written", 60, 0), std::nullopt);
    // At 100 the entries with expiry 50 and 60 are both spent, yet this take leaves them in place.
    EXPECT_EQ(registry.take("sfr_live", 100).value(), live_file);
    EXPECT_TRUE(stdfs::exists(old_file)) << "a take sweeps no other entry";
    // This registration is what sweeps both. The live file stays because its entry left the map
    // when it was taken.
    ASSERT_EQ(registry.register_ref("sfr_new", dir.path() / "new", 900, 100), std::nullopt);
    EXPECT_FALSE(stdfs::exists(old_file));
    EXPECT_TRUE(stdfs::exists(live_file)) << "a taken file belongs to its taker";
    EXPECT_EQ(registry.take("sfr_old", 100).error(), "package.publish_ref_unavailable");
    EXPECT_EQ(registry.take("sfr_absent", 100).error(), "package.publish_ref_unavailable");
}

} // namespace ref_registries_test
