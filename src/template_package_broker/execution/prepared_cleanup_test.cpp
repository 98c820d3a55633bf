/*
 * Checks what a PreparedCleanup leaves behind when it is destroyed. Each test sets up a staged and
 * a snapshot package, records some of them in a guard inside an inner block, and looks at the map,
 * the trees and the descriptors once the block has ended, because the guard does its work in the
 * destructor. The two packages take different routes: the staged tree is removed through its map
 * entry, the snapshot tree only along with the directory given to the guard.
 */
#include "template_package_broker/execution/prepared_cleanup.h"

#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "template_package_broker/package/managed_packages.h"

#include <gtest/gtest.h>

namespace prepared_cleanup_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// A staged package in the cache and a snapshot package in its snapshot
// directory, both registered and with their descriptors written.
struct CleanupFixture {
    // The paths below are built from this member and from one another, so their order of
    // declaration matters.
    file_io::ScopedTempDir tmp;
    stdfs::path data = tmp.path() / "data";
    // Must be the path the guard derives from the data directory, or it would look for the
    // descriptors elsewhere.
    stdfs::path managed = data / "template-package-broker" / "managed";
    stdfs::path staged = tmp.path() / "cache" / "template-package-broker" / "staged" / "mpr_staged";
    stdfs::path snapshot_dir = data / "template-package-broker" / "snapshots" / "snap-1";
    stdfs::path snapshot_tree = snapshot_dir / "abc";
    TemplatePackageBrokerState state;

    CleanupFixture()
    {
        stdfs::create_directories(staged);
        stdfs::create_directories(snapshot_tree);
        stdfs::create_directories(managed);
        file_io::put_file(staged / "TEMPLATE.md", "# T\n");
        file_io::put_file(snapshot_tree / "TEMPLATE.md", "# T\n");
        file_io::put_file(managed / "mpr_staged.json", "{}");
        file_io::put_file(managed / "mpr_snapshot.json", "{}");
        // An expiry other than NEVER_EXPIRES is what makes the guard remove the directory named in
        // the entry.
        insert_managed(state, { staged, { "mpr_staged" }, 1'000 });
        insert_managed(state, { snapshot_tree, { "mpr_snapshot" }, NEVER_EXPIRES });
    }
};

// `snapshot_stays` speaks of the tree only; whether the snapshot is still registered is worked out
// in the loop.
struct CleanupCase {
    char const* name;
    std::vector<std::string> refs;
    bool directory;
    bool keep;
    bool staged_stays;
    bool snapshot_stays;
};

TEST(PreparedCleanup, UndoesWhatTheOperationLeftByItsOutcome)
{
    // "verify" never records the snapshot, so it stays untouched. When preparing succeeds, the
    // guard is kept and spares its last reference, "mpr_snapshot", and the directory, but still
    // removes the staged package recorded before it.
    std::vector<CleanupCase> const cases {
        { "verify", { "mpr_staged" }, false, false, false, true },
        { "prepare failed before the copy", { "mpr_staged" }, true, false, false, false },
        { "prepare failed after the copy", { "mpr_staged", "mpr_snapshot" }, true, false, false, false },
        { "prepare succeeded", { "mpr_staged", "mpr_snapshot" }, true, true, false, true },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        CleanupFixture fixture;
        {
            execution::PreparedCleanup cleanup(file_io::default_fs(), &fixture.state, fixture.data);
            for (auto const& reference : each.refs)
                cleanup.add_ref(reference);
            if (each.directory)
                cleanup.set_directory(fixture.snapshot_dir);
            if (each.keep)
                cleanup.keep();
        }
        EXPECT_EQ(find_managed(fixture.state, "mpr_staged").has_value(), each.staged_stays);
        EXPECT_EQ(stdfs::exists(fixture.staged), each.staged_stays);
        EXPECT_EQ(stdfs::exists(fixture.managed / "mpr_staged.json"), each.staged_stays);
        // The entry and descriptor go only when the reference was recorded and not kept. In
        // "prepare failed before the copy" the reference was never added, so both remain although
        // the directory, and the tree in it, is removed.
        bool const snapshot_registered = each.snapshot_stays || std::ranges::find(each.refs, "mpr_snapshot") == each.refs.end();
        EXPECT_EQ(find_managed(fixture.state, "mpr_snapshot").has_value(), snapshot_registered);
        EXPECT_EQ(stdfs::exists(fixture.managed / "mpr_snapshot.json"), snapshot_registered);
        EXPECT_EQ(stdfs::exists(fixture.snapshot_tree), each.snapshot_stays);
    }
}

// Without an entry the guard does not know where the tree is, so the tree stays; the descriptor's
// path needs only the reference and the data directory.
TEST(PreparedCleanup, RemovesTheDescriptorOfAReferenceNoLongerInTheMap)
{
    CleanupFixture fixture;
    fixture.state.managed.erase("mpr_staged");
    {
        execution::PreparedCleanup cleanup(file_io::default_fs(), &fixture.state, fixture.data);
        cleanup.add_ref("mpr_staged");
    }
    EXPECT_FALSE(stdfs::exists(fixture.managed / "mpr_staged.json"));
    EXPECT_TRUE(stdfs::exists(fixture.staged));
}

// A null state skips everything done by reference, even the descriptor whose path could be formed.
// The directory does not depend on the state and is removed.
TEST(PreparedCleanup, WithoutBrokerStateRemovesOnlyItsDirectory)
{
    CleanupFixture fixture;
    {
        execution::PreparedCleanup cleanup(file_io::default_fs(), nullptr, fixture.data);
        cleanup.add_ref("mpr_staged");
        cleanup.set_directory(fixture.snapshot_dir);
    }
    EXPECT_FALSE(stdfs::exists(fixture.snapshot_dir));
    EXPECT_TRUE(stdfs::exists(fixture.staged));
    EXPECT_TRUE(stdfs::exists(fixture.managed / "mpr_staged.json"));
    EXPECT_TRUE(find_managed(fixture.state, "mpr_staged").has_value());
}

// The tree is found through the entry's own directory, so it goes as usual; only the descriptor
// stays, since its path starts at the data directory.
TEST(PreparedCleanup, WithoutDataDirectoryStillDropsEntriesAndTrees)
{
    CleanupFixture fixture;
    {
        execution::PreparedCleanup cleanup(file_io::default_fs(), &fixture.state, std::nullopt);
        cleanup.add_ref("mpr_staged");
    }
    EXPECT_FALSE(find_managed(fixture.state, "mpr_staged").has_value());
    EXPECT_FALSE(stdfs::exists(fixture.staged));
    EXPECT_TRUE(stdfs::exists(fixture.managed / "mpr_staged.json"));
}

} // namespace prepared_cleanup_test
