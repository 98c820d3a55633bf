/*
 * Checks that a simulated power loss on a real temporary directory leaves just what earlier
 * flushes made durable. The scenarios place starting files with put_file, wrap the default Fs in a
 * FaultFs, run calls through that wrapper, and then usually call crash(), which rewrites the
 * directory. The result is read back through the default Fs and compared as a map from name to
 * content. File bytes and directory entries become durable separately, through fsync and sync_dir,
 * so the order of those calls decides the expected tree. Later tests cover the other controls:
 * partial cuts, skipped flushes, failing steps, power cuts and hooks between steps.
 */
#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

using file_io::FaultFs;
using file_io::Fs;
using file_io::put_file;
using file_io::ScopedTempDir;
namespace stdfs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Every entry of the directory with its content; directories show as "<dir>".
Tree tree_of(stdfs::path const& dir)
{
    Tree tree;
    // Lists one level only, so what lies inside a subdirectory is not part of the comparison;
    // deep_tree_of goes further down.
    for (auto const& entry : stdfs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Reads through the default Fs rather than the FaultFs under test, so looking at the
        // result adds no steps and meets no injected failure.
        tree[name] = entry.is_directory() ? "<dir>" : *file_io::default_fs().read_file(entry.path());
    }
    return tree;
}

int open_new(Fs& fs, stdfs::path const& path)
{
    // O_EXCL makes a leftover file of the same name fail the test instead of being reused, which
    // would blur what this run created.
    auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_TRUE(fd) << fd.error().to_string();
    // A failed open is reported without stopping, since gtest's ASSERT macros cannot be used in a
    // function that returns a value; -1 then makes the later calls on the descriptor fail too.
    return fd.value_or(-1);
}

void write_and_close(Fs& fs, int fd, std::string_view content, bool sync)
{
    // A failed write counts as 0 bytes and a short write as its real count, so either one differs
    // from the size of non-empty content and is reported.
    EXPECT_EQ(fs.write(fd, content).value_or(0), content.size());
    // The fsync has to come before the close, as it needs the open descriptor. It covers the bytes
    // only; the file's name still depends on a sync_dir of its directory.
    if (sync) {
        EXPECT_TRUE(fs.fsync(fd));
    }
    EXPECT_TRUE(fs.close(fd));
}

TEST(FaultFs, a_crash_loses_unsynced_bytes_and_undoes_unsynced_directory_changes)
{
    enum class Sync { No, Yes };
    auto create = [](Fs& fs, stdfs::path const& path, std::string_view content, Sync sync) {
        write_and_close(fs, open_new(fs, path), content, sync == Sync::Yes);
    };
    // `before` is the state on disk when the FaultFs starts, `run` makes changes through it, and
    // `after_crash` is what tree_of must find once the undurable changes are gone.
    struct Case {
        char const* what;
        Tree before;
        std::function<void(Fs&, stdfs::path const&)> run;
        Tree after_crash;
    } const cases[] = {
        { "a new file never synced is dropped", {},
            [&](Fs& fs, auto const& d) { create(fs, d / "f", "abc", Sync::No); }, {} },
        { "a synced file is dropped while its directory is not synced", {},
            [&](Fs& fs, auto const& d) { create(fs, d / "f", "abc", Sync::Yes); }, {} },
        { "a synced file in a synced directory survives", {},
            [&](Fs& fs, auto const& d) {
                create(fs, d / "f", "abc", Sync::Yes);
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "f", "abc" } } },
        { "an unsynced file in a synced directory keeps its name but no bytes", {},
            [&](Fs& fs, auto const& d) {
                create(fs, d / "f", "abc", Sync::No);
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "f", "" } } },
        { "bytes written after the last fsync are cut off", {},
            [&](Fs& fs, auto const& d) {
                // The first three bytes are flushed and the name is synced, then "def" goes
                // through the same descriptor with no further fsync. The crash must cut the
                // six-byte file back to the three bytes of "abc".
                int fd = open_new(fs, d / "f");
                EXPECT_TRUE(fs.write(fd, "abc"));
                EXPECT_TRUE(fs.fsync(fd));
                EXPECT_TRUE(fs.sync_dir(d));
                write_and_close(fs, fd, "def", false);
            },
            { { "f", "abc" } } },
        { "an append to an existing file without fsync is lost", { { "f", "old" } },
            [&](Fs& fs, auto const& d) { write_and_close(fs, *fs.open(d / "f", O_WRONLY | O_APPEND, 0), "new", false); },
            { { "f", "old" } } },
        { "a rename over a file without a directory sync brings both back", { { "t", "old" } },
            [&](Fs& fs, auto const& d) {
                // Syncing the directory before the rename makes the name "n" durable by itself, so
                // undoing the rename has to restore two entries: "n" with the new bytes and "t"
                // with the replaced ones.
                create(fs, d / "n", "new", Sync::Yes);
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(fs.rename(d / "n", d / "t"));
            },
            { { "n", "new" }, { "t", "old" } } },
        { "a rename followed by a directory sync stays", { { "t", "old" } },
            [&](Fs& fs, auto const& d) {
                // One directory sync at the end covers both the making of "n" and its rename, so
                // no trace of "n" remains.
                create(fs, d / "n", "new", Sync::Yes);
                EXPECT_TRUE(fs.rename(d / "n", d / "t"));
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "t", "new" } } },
        { "a rename without replace of a file never dir-synced is dropped with it", {},
            [&](Fs& fs, auto const& d) {
                // Neither the making of "n" nor its move to "t" is durable. Undoing the move alone
                // would leave "n" behind; its creation has to be undone as well, giving an empty
                // directory.
                create(fs, d / "n", "new", Sync::Yes);
                EXPECT_TRUE(fs.rename_noreplace(d / "n", d / "t"));
            },
            {} },
        { "an unlink without a directory sync is undone", { { "f", "keep" } },
            [&](Fs& fs, auto const& d) { EXPECT_TRUE(fs.unlink(d / "f")); }, { { "f", "keep" } } },
        { "a link without a directory sync is dropped", { { "f", "x" } },
            [&](Fs& fs, auto const& d) { EXPECT_TRUE(fs.link(d / "f", d / "g")); }, { { "f", "x" } } },
        { "a directory made without a sync of its parent is dropped", {},
            [&](Fs& fs, auto const& d) { EXPECT_TRUE(fs.mkdir(d / "sub", 0755)); }, {} },
        { "a directory removed without a sync of its parent comes back", {},
            [&](Fs& fs, auto const& d) {
                // The sync between the two calls makes the new directory durable, so the removal
                // is the only change left to undo.
                EXPECT_TRUE(fs.mkdir(d / "sub", 0755));
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(fs.rmdir(d / "sub"));
            },
            { { "sub", "<dir>" } } },
        { "an exchange without a directory sync is undone", { { "a", "one" }, { "b", "two" } },
            [&](Fs& fs, auto const& d) { EXPECT_TRUE(fs.rename_exchange(d / "a", d / "b")); },
            { { "a", "one" }, { "b", "two" } } },
        { "an exchange followed by a directory sync stays", { { "a", "one" }, { "b", "two" } },
            [&](Fs& fs, auto const& d) {
                EXPECT_TRUE(fs.rename_exchange(d / "a", d / "b"));
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "a", "two" }, { "b", "one" } } },
        { "a removal through a directory descriptor without a sync is undone", { { "f", "keep" } },
            [&](Fs& fs, auto const& d) {
                // The removal names its entry relative to a descriptor, so the undo must work out
                // which directory that descriptor stands for. It must still work after the
                // descriptor is closed.
                int const dir = *fs.openat(AT_FDCWD, d, O_RDONLY | O_DIRECTORY, 0);
                EXPECT_TRUE(fs.unlinkat(dir, "f", 0));
                EXPECT_TRUE(fs.close(dir));
            },
            { { "f", "keep" } } },
        { "a tree removal without a directory sync is undone step by step", {},
            [&](Fs& fs, auto const& d) {
                // Everything is durable before the removal starts. remove_tree then takes out the
                // file before its directory, so the undo has to bring "sub" back before "f" can
                // return to it. The comparison sees only the top level, hence just "sub".
                EXPECT_TRUE(fs.mkdir(d / "sub", 0755));
                create(fs, d / "sub" / "f", "abc", Sync::Yes);
                EXPECT_TRUE(fs.sync_dir(d / "sub"));
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(file_io::remove_tree(fs, d / "sub"));
            },
            { { "sub", "<dir>" } } },
    };
    for (auto const& c : cases) {
        ScopedTempDir tmp;
        for (auto const& [name, content] : c.before)
            put_file(tmp.path() / name, content);
        // Created after the starting files are in place, so those count as already durable: an
        // append to "old" falls back to "old", not to nothing.
        FaultFs fs(file_io::default_fs());
        c.run(fs, tmp.path());
        // crash() changes the real directory, so it must come before the tree is read. If it
        // fails, the whole test stops, while a wrong tree only marks its case and lets the next
        // one run.
        ASSERT_TRUE(fs.crash()) << c.what;
        EXPECT_EQ(tree_of(tmp.path()), c.after_crash) << c.what;
    }
}

// A synced tree swapped or renamed into place keeps its bytes, and the tree
// it displaced keeps its own; an fsync through a read-only descriptor counts.
TEST(FaultFs, files_keep_their_synced_bytes_across_directory_renames_and_read_only_syncs)
{
    auto const text = [](stdfs::path const& path) { return file_io::default_fs().read_file(path).value_or("<none>"); };
    for (bool exchange : { true, false }) {
        SCOPED_TRACE(exchange ? "exchanged" : "renamed");
        ScopedTempDir tmp;
        auto const d = tmp.path();
        stdfs::create_directory(d / "old");
        // Deliberately longer than the three bytes of "new". If a flushed length stayed with the
        // path instead of the file, the exchange would leave this text cut to "the".
        put_file(d / "old" / "f", "the old and longer text");
        FaultFs fs(file_io::default_fs());
        ASSERT_TRUE(fs.mkdir(d / "new", 0755));
        write_and_close(fs, open_new(fs, d / "new" / "f"), "new", false);
        // The writer closed without flushing, so this separate descriptor's fsync is the only
        // thing that makes "new" durable. A flush belongs to the file, not to the descriptor that
        // wrote the bytes.
        int const reader = *fs.open(d / "new" / "f", O_RDONLY, 0);
        EXPECT_TRUE(fs.fsync(reader));
        EXPECT_TRUE(fs.close(reader));
        EXPECT_TRUE(fs.sync_dir(d / "new"));
        EXPECT_TRUE(fs.sync_dir(d));
        if (exchange)
            EXPECT_TRUE(fs.rename_exchange(d / "new", d / "old"));
        else
            EXPECT_TRUE(fs.rename(d / "new", d / "moved"));
        // Makes the exchange or rename itself durable; without it the crash would put the
        // directories back under their earlier names.
        EXPECT_TRUE(fs.sync_dir(d));
        ASSERT_TRUE(fs.crash());
        EXPECT_EQ(text(d / (exchange ? "old" : "moved") / "f"), "new");
        EXPECT_EQ(text(d / (exchange ? "new" : "old") / "f"), "the old and longer text");
    }
}

using file_io::PowerCut;

// The two extremes for changes to names that are not yet durable: drop them all or keep them all.
// Neither rescues unflushed bytes, so a kept name can still lead to an empty file.
PowerCut const KEEP_NONE { PowerCut::Keep::None };
PowerCut const KEEP_ALL { PowerCut::Keep::All };

// Every file and directory below `dir`, by relative path, with its content.
Tree deep_tree_of(stdfs::path const& dir)
{
    Tree tree;
    for (auto const& entry : stdfs::recursive_directory_iterator(dir)) {
        // Keys are relative paths such as "part/f", worked out from the text of the paths alone,
        // so trees from different temporary directories can be compared.
        auto const name = entry.path().lexically_relative(dir).string();
        tree[name] = entry.is_directory() ? "<dir>" : *file_io::default_fs().read_file(entry.path());
    }
    return tree;
}

TEST(FaultFs, name_changes_are_durable_per_directory_and_a_cut_may_keep_them_or_not)
{
    auto create = [](Fs& fs, stdfs::path const& path, std::string_view content, bool sync) {
        write_and_close(fs, open_new(fs, path), content, sync);
    };
    // Each scenario has two expected trees, one per extreme cut. Where both are equal, the syncs
    // left nothing about the names undecided.
    struct Case {
        char const* what;
        Tree before;
        std::function<void(Fs&, stdfs::path const&)> run;
        Tree none_kept;
        Tree all_kept;
    } const cases[] = {
        { "a file never flushed inside a directory renamed into place is lost with its name", {},
            [&](Fs& fs, auto const& d) {
                // Both syncs are of the parent, which covers the names "part" and "done" but not
                // "f" inside them. Dropping pending changes therefore loses "f", and keeping them
                // gives the name with no bytes.
                EXPECT_TRUE(fs.mkdir(d / "part", 0755));
                create(fs, d / "part" / "f", "abc", false);
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(fs.rename(d / "part", d / "done"));
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "done", "<dir>" } }, { { "done", "<dir>" }, { "done/f", "" } } },
        { "a directory renamed after its entries were synced carries them along", {},
            [&](Fs& fs, auto const& d) {
                // The file's name is made durable while its directory is called "part". That must
                // follow the directory to "done" rather than stay tied to the old path.
                EXPECT_TRUE(fs.mkdir(d / "part", 0755));
                create(fs, d / "part" / "f", "abc", true);
                EXPECT_TRUE(fs.sync_dir(d / "part"));
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(fs.rename(d / "part", d / "done"));
                EXPECT_TRUE(fs.sync_dir(d / "done"));
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "done", "<dir>" }, { "done/f", "abc" } }, { { "done", "<dir>" }, { "done/f", "abc" } } },
        { "a directory synced under its new name makes the names made in it before durable", {},
            [&](Fs& fs, auto const& d) {
                // Syncing "done" makes "f" durable although it was made under "part", but the
                // rename belongs to the parent, which is not synced again. So "f" survives both
                // ways, under "part" or under "done".
                EXPECT_TRUE(fs.mkdir(d / "part", 0755));
                EXPECT_TRUE(fs.sync_dir(d));
                create(fs, d / "part" / "f", "abc", true);
                EXPECT_TRUE(fs.rename(d / "part", d / "done"));
                EXPECT_TRUE(fs.sync_dir(d / "done"));
            },
            { { "part", "<dir>" }, { "part/f", "abc" } }, { { "done", "<dir>" }, { "done/f", "abc" } } },
        { "a move whose target directory was synced but not its source is undone", { { "a/f", "x" } },
            [&](Fs& fs, auto const& d) {
                // The move touches two directories and only the target is synced. The file must
                // end up in exactly one of them: back in "a" when the move is dropped, in "b" when
                // it is kept.
                EXPECT_TRUE(fs.mkdir(d / "b", 0755));
                EXPECT_TRUE(fs.sync_dir(d));
                EXPECT_TRUE(fs.rename(d / "a" / "f", d / "b" / "f"));
                EXPECT_TRUE(fs.sync_dir(d / "b"));
            },
            { { "a", "<dir>" }, { "a/f", "x" }, { "b", "<dir>" } },
            { { "a", "<dir>" }, { "b", "<dir>" }, { "b/f", "x" } } },
        { "a file renamed over another before its bytes were flushed keeps none of them", { { "t", "old" } },
            [&](Fs& fs, auto const& d) {
                // The rename is durable but the new bytes are not, and the old file has already
                // been replaced. Hence "t" is empty under both cuts, the reason to fsync before
                // renaming over a file.
                create(fs, d / "n", "new", false);
                EXPECT_TRUE(fs.rename(d / "n", d / "t"));
                EXPECT_TRUE(fs.sync_dir(d));
            },
            { { "t", "" } }, { { "t", "" } } },
        { "an unlink not yet durable may be kept or dropped", { { "f", "keep" } },
            [&](Fs& fs, auto const& d) { EXPECT_TRUE(fs.unlink(d / "f")); }, { { "f", "keep" } }, {} },
        { "a file replaced by a rename comes back whole when the rename is dropped", { { "t", "old" } },
            [&](Fs& fs, auto const& d) {
                // Here the bytes are flushed but no name change is synced. Dropping them removes
                // "n" and restores the old "t"; keeping them gives the complete new content.
                create(fs, d / "n", "new", true);
                EXPECT_TRUE(fs.rename(d / "n", d / "t"));
            },
            { { "t", "old" } }, { { "t", "new" } } },
    };
    for (auto const& c : cases) {
        // Every scenario runs twice from a fresh directory, because a crash rewrites the tree and
        // could not be followed by the other cut.
        for (auto const& [cut, expected] : { std::pair { KEEP_NONE, &c.none_kept }, std::pair { KEEP_ALL, &c.all_kept } }) {
            ScopedTempDir tmp;
            for (auto const& [name, content] : c.before) {
                // Needed for names such as "a/f"; for a plain name the parent is the temporary
                // directory itself and nothing happens.
                stdfs::create_directories((tmp.path() / name).parent_path());
                put_file(tmp.path() / name, content);
            }
            FaultFs fs(file_io::default_fs());
            c.run(fs, tmp.path());
            ASSERT_TRUE(fs.crash(cut)) << c.what;
            EXPECT_EQ(deep_tree_of(tmp.path()), *expected) << c.what << ", " << file_io::to_string(cut);
        }
    }
}

// The install recovery's shape: a rename in one directory, then a removal in
// another; a cut may keep the removal and lose the rename.
TEST(FaultFs, a_seeded_cut_keeps_a_subset_that_its_seed_repeats)
{
    // Repeats the same changes in a new directory for each call, so differing results can come
    // only from the cut. The tree is read before the temporary directory goes out of scope.
    auto run = [](PowerCut cut) {
        ScopedTempDir tmp;
        auto const d = tmp.path();
        stdfs::create_directories(d / "store");
        stdfs::create_directories(d / "journal");
        put_file(d / "store" / "t.backup", "old");
        put_file(d / "journal" / "record", "j");
        FaultFs fs(file_io::default_fs());
        EXPECT_TRUE(fs.rename(d / "store" / "t.backup", d / "store" / "t"));
        EXPECT_TRUE(fs.unlink(d / "journal" / "record"));
        for (int i = 0; i < 6; ++i)
            write_and_close(fs, open_new(fs, d / "store" / ("n" + std::to_string(i))), "x", true);
        // One rename, one unlink and six file creations make eight. The fsyncs of the small files
        // flush bytes and do not settle their names, so the creations still count.
        EXPECT_EQ(fs.pending_changes(), 8u);
        EXPECT_TRUE(fs.crash(cut));
        return deep_tree_of(d);
    };
    std::set<Tree> seen;
    bool removal_kept_rename_lost = false;
    for (auto const& cut : file_io::power_cuts(1, 16)) {
        auto const tree = run(cut);
        // A second run with the same cut must choose the same subset; otherwise a failure found
        // with one seed could not be reproduced.
        EXPECT_EQ(run(cut), tree) << file_io::to_string(cut) << " is not repeatable";
        seen.insert(tree);
        // True once some cut drops the record while the backup keeps its old name, showing that
        // changes in different directories are kept independently of their order.
        removal_kept_rename_lost |= !tree.contains("journal/record") && tree.contains("store/t.backup");
    }
    EXPECT_GT(seen.size(), 4u) << "seeded cuts keep too few different subsets";
    EXPECT_TRUE(removal_kept_rename_lost);
}

// A later change of a name is never kept without the earlier one, nor a
// change inside a directory whose making was dropped.
TEST(FaultFs, a_seeded_cut_keeps_changes_of_one_name_in_order)
{
    for (auto const& cut : file_io::power_cuts(2, 24)) {
        ScopedTempDir tmp;
        auto const d = tmp.path();
        put_file(d / "a", "x");
        FaultFs fs(file_io::default_fs());
        EXPECT_TRUE(fs.rename(d / "a", d / "b"));
        EXPECT_TRUE(fs.rename(d / "b", d / "c"));
        EXPECT_TRUE(fs.mkdir(d / "sub", 0755));
        write_and_close(fs, open_new(fs, d / "sub" / "f"), "y", true);
        ASSERT_TRUE(fs.crash(cut));
        auto const tree = deep_tree_of(d);
        // Exactly one name may exist: "a" if neither rename is kept, "b" if only the first, "c" if
        // both. Keeping the second alone would need a "b" that was never made.
        EXPECT_EQ(tree.count("a") + tree.count("b") + tree.count("c"), 1u) << file_io::to_string(cut);
        EXPECT_FALSE(tree.contains("sub/f") && !tree.contains("sub")) << file_io::to_string(cut);
    }
}

TEST(FaultFs, a_skipped_flush_succeeds_but_makes_nothing_durable)
{
    ScopedTempDir tmp;
    auto const d = tmp.path();
    // The number counts flushes from 1, and 0 skips none. With 1 the file's fsync is skipped,
    // leaving an empty "f"; with 2 the directory sync is skipped, leaving no entry.
    for (std::size_t skipped : { 0, 1, 2 }) {
        SCOPED_TRACE(skipped);
        FaultFs fs(file_io::default_fs());
        fs.skip_flush(skipped);
        int const fd = open_new(fs, d / "f");
        EXPECT_TRUE(fs.write(fd, "abc"));
        EXPECT_TRUE(fs.fsync(fd));
        EXPECT_TRUE(fs.close(fd));
        EXPECT_TRUE(fs.sync_dir(d));
        // A skipped flush is still listed and still reports success, so the caller cannot tell it
        // from a real one.
        EXPECT_EQ(fs.flush_names(), (std::vector<std::string> { "fsync " + (d / "f").string(), "fsync " + d.string() }));
        ASSERT_TRUE(fs.crash());
        Tree const expected[] = { { { "f", "abc" } }, { { "f", "" } }, {} };
        EXPECT_EQ(tree_of(d), expected[skipped]);
        // The directory is shared by the rounds and open_new refuses an existing file, so "f" must
        // go. When the crash has already dropped it, remove does nothing.
        stdfs::remove(d / "f");
    }
}

TEST(FaultFs, a_failed_step_fails_once_with_its_errno_and_does_nothing)
{
    ScopedTempDir tmp;
    FaultFs fs(file_io::default_fs());
    // Steps count from 1, so the second mkdir fails with this errno, and the third succeeds
    // because the failure is used up.
    fs.fail_step(2, ENOSPC);

    EXPECT_TRUE(fs.mkdir(tmp.path() / "one", 0755));
    auto failed = fs.mkdir(tmp.path() / "two", 0755);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, file_io::IO_ERROR);
    EXPECT_EQ(failed.error().message, "mkdir: No space left on device");
    EXPECT_TRUE(fs.mkdir(tmp.path() / "three", 0755));

    // The failed call is counted as a step too, although it left no directory behind.
    EXPECT_EQ(fs.steps(), 3u);
    EXPECT_EQ(tree_of(tmp.path()), (Tree { { "one", "<dir>" }, { "three", "<dir>" } }));
}

TEST(FaultFs, after_a_power_cut_calls_fail_but_descriptors_are_released)
{
    ScopedTempDir tmp;
    FaultFs fs(file_io::default_fs());
    // The open is the one step allowed through, so the write is the first call to fail, with EIO.
    fs.cut_power_after(1);

    int fd = open_new(fs, tmp.path() / "f");
    auto write = fs.write(fd, "abc");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "write: Input/output error");
    EXPECT_FALSE(fs.mkdir(tmp.path() / "d", 0755));
    EXPECT_FALSE(fs.close(fd));
    // Asks the kernel directly, bypassing the FaultFs: close reported an error, yet the descriptor
    // must be gone, as the Fs contract demands.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor leaked";

    ASSERT_TRUE(fs.crash());
    // The open created "f" before the cut, but its directory was never synced, so the crash
    // removes it.
    EXPECT_EQ(tree_of(tmp.path()), Tree {});
    EXPECT_TRUE(fs.mkdir(tmp.path() / "d", 0755)) << "a crash ends the power cut";
}

TEST(FaultFs, reads_and_metadata_calls_count_as_steps_and_fail_after_a_power_cut)
{
    ScopedTempDir tmp;
    put(tmp.path() / "f", "abc");
    FaultFs fs(file_io::default_fs());
    int fd = *fs.open(tmp.path() / "f", O_RDONLY, 0);
    // The open above already used the one permitted step; the count runs from the creation of the
    // FaultFs, so everything after this line fails.
    fs.cut_power_after(1);
    char buffer[8];
    struct Case {
        char const* what;
        std::function<bool()> call;
    } const cases[] = {
        { "read", [&] { return bool(fs.read(fd, buffer)); } },
        { "stat", [&] { return bool(fs.stat(tmp.path() / "f")); } },
        { "lstat", [&] { return bool(fs.lstat(tmp.path() / "f")); } },
        { "fstat", [&] { return bool(fs.fstat(fd)); } },
        { "fchmod", [&] { return bool(fs.fchmod(fd, 0600)); } },
        { "rmdir", [&] { return bool(fs.rmdir(tmp.path())); } },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(c.call()) << c.what;
    // One open plus the six failing calls. The check sits before the close, which would raise the
    // count.
    EXPECT_EQ(fs.steps(), 7u);
    EXPECT_FALSE(fs.close(fd));
    ASSERT_TRUE(fs.crash());
    EXPECT_EQ(tree_of(tmp.path()), (Tree { { "f", "abc" } }));
}

TEST(FaultFs, a_hook_runs_once_between_its_step_and_the_next_and_steps_are_named)
{
    ScopedTempDir tmp;
    put_file(tmp.path() / "f", "first");
    FaultFs fs(file_io::default_fs());
    int runs = 0;
    // The hook changes the file behind the FaultFs's back through put_file, imitating another
    // process that acts between two calls.
    fs.after_step(1, [&] {
        ++runs;
        put_file(tmp.path() / "f", "swapped");
    });
    ASSERT_TRUE(fs.lstat(tmp.path() / "f"));
    EXPECT_EQ(runs, 0) << "the hook waits for the next call";
    // The hook fires as this call begins and before any bytes are read, so the read already sees
    // the new content.
    EXPECT_EQ(*fs.read_file(tmp.path() / "f"), "swapped");
    int const fd = *fs.open(tmp.path() / "f", O_RDONLY, 0);
    ASSERT_TRUE(fs.flock(fd, LOCK_EX));
    ASSERT_TRUE(fs.close(fd));
    EXPECT_EQ(runs, 1);
    // read_file shows up as a single "open" step, the first of the two; putting the hook's own
    // put_file in place adds no step.
    EXPECT_EQ(fs.step_names(), (std::vector<std::string> { "lstat", "open", "open", "flock", "close" }));
}

} // namespace
