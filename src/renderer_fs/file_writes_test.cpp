/*
 * Checks the write, copy and delete commands on real files, by outcome text and by what is left on
 * disk. WriteTest makes a workspace inside `outside` and sets it as the root, so writing is
 * allowed there and under `data` but refused for its siblings. Writes and copies take an Fs, and
 * some tests wrap the real one to fail renames, creates or a chosen step; deletion takes none and
 * is tested with real links and permission bits. CrashSafetyTest repeats a command with the fault
 * moved one step later each round, until the steps run out.
 */
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "renderer_fs/file_writes.h"
#include "renderer_fs/renderer_fs_test_support.h"

#include "fs/fault_fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace renderer_fs_testing {
namespace {

using namespace renderer_fs;

file_io::Fs& real_fs()
{
    return file_io::default_fs();
}

// Turns success into "ok", so a table row can hold either result as one string.
std::string outcome_text(std::expected<void, std::string> const& outcome)
{
    return outcome ? std::string("ok") : outcome.error();
}

std::vector<std::string> names_in(stdfs::path const& dir)
{
    return file_io::sorted_names_in(dir);
}

class WriteTest : public BridgeTest {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // without a workspace.
    void SetUp() override
    {
        BridgeTest::SetUp();
        workspace = outside / "ws";
        stdfs::create_directories(workspace);
        ASSERT_TRUE(renderer_fs_set_workspace_root(access, workspace.string()));
    }

    std::expected<void, std::string> write(stdfs::path const& path, std::string_view bytes)
    {
        return renderer_fs_write_file(real_fs(), access, path.string(), bytes);
    }

    stdfs::path workspace;
};

TEST_F(WriteTest, missing_directories_are_created_only_where_writing_is_allowed)
{
    // Only the workspace exists, so resolving collects c.txt, b and a on the way up and appends
    // them in reverse; create_directories then makes a and b.
    EXPECT_EQ(outcome_text(write(workspace / "a/b/c.txt", "abc")), "ok");
    EXPECT_EQ(content_of(workspace / "a/b/c.txt"), "abc");
    EXPECT_EQ(names_in(workspace / "a/b"), std::vector<std::string> { "c.txt" }) << "no temporary file is left";

    EXPECT_EQ(outcome_text(write(outside / "a/b/c.txt", "abc")), WRITE_ACCESS_DENIED);
    EXPECT_FALSE(present(outside / "a")) << "nothing is created before the rule has passed";

    EXPECT_EQ(outcome_text(write(data / "new/deep/x.json", "{}")), "ok");
    EXPECT_EQ(content_of(data / "new/deep/x.json"), "{}");
}

TEST_F(WriteTest, the_target_is_resolved_before_the_write)
{
    // U+3000 is a space too and is trimmed away. In the row with x/.., x does not exist, so the
    // walk up reaches a text ending in "..", which has no final name. file.txt/inner.txt finds
    // file.txt as its existing ancestor, and mkdir then meets a file. The NUL row gives the
    // string's length, as construction would otherwise stop at the NUL.
    struct Row {
        std::string text;
        std::string outcome;
    } const rows[] = {
        { "   ", "path is required" },
        { "\u3000", "path is required" },
        { "relative-name.txt", "path parent is required" },
        { (workspace / "x/..").string() + "/../y.txt", "path parent is required" },
        { (workspace / "file.txt/inner.txt").string(), "create target dir failed: mkdir: " + os_error_text(EEXIST) },
        { (workspace / "nul").string() + std::string("\0.txt", 5), "resolve path failed: " + os_error_text(EINVAL) },
        { "/", std::string(WRITE_ACCESS_DENIED) },
    };
    put(workspace / "file.txt", "f");
    // With the workspace as current directory, relative-name.txt would be writable if it were
    // resolved from here; its refusal shows that it is not.
    ASSERT_EQ(::chdir(workspace.c_str()), 0);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(outcome_text(renderer_fs_write_file(real_fs(), access, row.text, "y")), row.outcome);
    }
    EXPECT_FALSE(present(workspace / "nul")) << "a NUL never cuts the name short";
}

TEST_F(WriteTest, writing_through_links_replaces_the_destination_or_the_dangling_link)
{
    put(workspace / "real.txt", "old");
    stdfs::create_symlink(workspace / "real.txt", workspace / "link.txt");
    stdfs::create_symlink(outside / "nowhere.txt", workspace / "dangling.txt");

    // The resolved target is real.txt, so the temporary file and the rename work on it and not on
    // the link.
    ASSERT_EQ(outcome_text(write(workspace / "link.txt", "new")), "ok");
    EXPECT_EQ(content_of(workspace / "real.txt"), "new");
    EXPECT_TRUE(stdfs::is_symlink(workspace / "link.txt")) << "the link stays";

    // stat fails on a dangling link, so the link's own name becomes the missing last part and the
    // rename replaces the link.
    ASSERT_EQ(outcome_text(write(workspace / "dangling.txt", "mine")), "ok");
    EXPECT_EQ(content_of(workspace / "dangling.txt"), "mine") << "a regular file in place of the link";
    EXPECT_FALSE(present(outside / "nowhere.txt"));
}

TEST_F(WriteTest, a_stale_temporary_file_is_replaced_and_empty_bytes_leave_an_empty_file)
{
    // The exclusive create would fail on this entry if it were not unlinked first.
    put(workspace / "t.txt.tmp", "stale stale stale");
    ASSERT_EQ(outcome_text(write(workspace / "t.txt", "fresh")), "ok");
    EXPECT_EQ(content_of(workspace / "t.txt"), "fresh");
    EXPECT_FALSE(present(workspace / "t.txt.tmp"));

    ASSERT_EQ(outcome_text(write(workspace / "empty.bin", "")), "ok");
    EXPECT_EQ(content_of(workspace / "empty.bin"), "");
}

TEST_F(WriteTest, a_link_planted_at_the_temporary_name_is_not_followed)
{
    put(outside / "victim.txt", "keep me");
    // Three kinds of entry stand at the temporary names: a link to an existing file, a dangling
    // one, and a FIFO, where a blocking open for writing would wait for a reader. Each is itself
    // unlinked, leaving any destination alone.
    stdfs::create_symlink(outside / "victim.txt", workspace / "t.txt.tmp");
    stdfs::create_symlink(outside / "absent.txt", workspace / "u.txt.tmp");
    ASSERT_EQ(::mkfifo((workspace / "v.txt.tmp").c_str(), 0600), 0);

    for (char const* name : { "t.txt", "u.txt", "v.txt" }) {
        ASSERT_EQ(outcome_text(write(workspace / name, "payload")), "ok") << name;
        EXPECT_EQ(content_of(workspace / name), "payload") << name;
    }
    EXPECT_EQ(content_of(outside / "victim.txt"), "keep me");
    EXPECT_FALSE(present(outside / "absent.txt"));
    EXPECT_EQ(names_in(workspace), (std::vector<std::string> { "t.txt", "u.txt", "v.txt" }));
}

TEST_F(WriteTest, a_trailing_space_is_trimmed_by_the_write_but_not_by_the_delete)
{
    std::string const spaced = (workspace / "note.txt").string() + " ";
    ASSERT_EQ(outcome_text(renderer_fs_write_file(real_fs(), access, spaced, "n")), "ok");
    EXPECT_EQ(content_of(workspace / "note.txt"), "n");
    // The deletion trims only to see whether the text is blank; the name it looks for still ends
    // in the space and does not exist.
    auto const outcomes = renderer_fs_delete_paths(access, { spaced });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, "delete failed for " + spaced + ": " + os_error_text(ENOENT));
    EXPECT_TRUE(present(workspace / "note.txt"));
}

// Fails the rename step, or every rename, through the seam.
class RenameFailingFs final : public file_io::FsWrapper {
public:
    RenameFailingFs(file_io::Fs& target, int failures)
        : FsWrapper(target)
        , m_failures(failures)
    {
    }
    base::Result<void> rename(stdfs::path const& from, stdfs::path const& to) override
    {
        // Starting from 1, the first call sees 1 and fails, the second sees 0 and passes.
        if (m_failures-- > 0)
            return std::unexpected(file_io::fs_error("rename", to, EBUSY));
        return FsWrapper::rename(from, to);
    }

private:
    int m_failures;
};

TEST_F(WriteTest, a_failed_rename_is_retried_once_and_a_second_failure_keeps_the_temporary_file)
{
    put(workspace / "once.txt", "old");
    RenameFailingFs once(real_fs(), 1);
    ASSERT_EQ(outcome_text(renderer_fs_write_file(once, access, (workspace / "once.txt").string(), "new")), "ok");
    EXPECT_EQ(content_of(workspace / "once.txt"), "new");

    put(workspace / "twice.txt", "old");
    // Both tries fail, and the old target was unlinked between them, so the new bytes exist only
    // under the temporary name.
    RenameFailingFs twice(real_fs(), 2);
    EXPECT_EQ(outcome_text(renderer_fs_write_file(twice, access, (workspace / "twice.txt").string(), "new")),
        "rename file failed: rename: " + os_error_text(EBUSY) + " (retry: rename: " + os_error_text(EBUSY) + ")");
    EXPECT_FALSE(present(workspace / "twice.txt"));
    EXPECT_EQ(content_of(workspace / "twice.txt.tmp"), "new") << "the only copy left is kept";
}

// Fails every create of a new file through the seam.
class CreateFailingFs final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Opens without O_CREAT pass, so a copy can still open its source and fails only at its
    // temporary file.
    base::Result<int> open(stdfs::path const& path, int flags, mode_t mode) override
    {
        if (flags & O_CREAT)
            return std::unexpected(file_io::fs_error("open", path, ENOSPC));
        return FsWrapper::open(path, flags, mode);
    }
};

TEST_F(WriteTest, a_failing_system_call_is_told_with_its_error_number)
{
    put(outside / "src" / "tool.sh", "#!/bin/sh\n");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "src").string(), true } }));
    CreateFailingFs full(real_fs());
    std::string const no_space = "open: " + os_error_text(ENOSPC);
    // Pins the form of os_error_text against strerror; the checks below would otherwise rest on
    // that function alone.
    ASSERT_EQ(no_space, "open: " + std::string(std::strerror(ENOSPC)) + " (os error " + std::to_string(ENOSPC) + ")");
    EXPECT_EQ(outcome_text(renderer_fs_write_file(full, access, (workspace / "w.txt").string(), "w")),
        "write file failed: " + no_space);
    EXPECT_EQ(outcome_text(renderer_fs_copy_file(full, access, (outside / "src/tool.sh").string(), (workspace / "c.sh").string())),
        "copy file failed: " + no_space);
    EXPECT_EQ(names_in(workspace), std::vector<std::string> {});
}

TEST_F(WriteTest, copies_replace_targets_and_keep_permission_bits)
{
    // 0751 differs from the 0600 the temporary file is created with, so the bits must come from
    // the source by fchmod, which ignores the umask.
    put(outside / "src" / "tool.sh", "#!/bin/sh\n");
    ::chmod((outside / "src/tool.sh").c_str(), 0751);
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "src").string(), true } }));
    put(workspace / "existing.sh", "old old old");

    // A copy, unlike a write, does not create missing directories. The workspace gives the right
    // to write but not to read, so existing.sh is refused as a source. A directory can be opened
    // read-only and is turned away after fstat.
    struct Row {
        std::string from;
        std::string to;
        std::string outcome;
    } const rows[] = {
        { (outside / "src/tool.sh").string(), (workspace / "copy.sh").string(), "ok" },
        { (outside / "src/tool.sh").string(), (workspace / "existing.sh").string(), "ok" },
        { (outside / "src/tool.sh").string(), (workspace / "no-dir/copy.sh").string(),
            "resolve path parent failed: " + os_error_text(ENOENT) },
        { (outside / "src/tool.sh").string(), (outside / "copy.sh").string(), std::string(WRITE_ACCESS_DENIED) },
        { (workspace / "existing.sh").string(), (workspace / "again.sh").string(), std::string(READ_ACCESS_DENIED) },
        { (outside / "src").string(), (workspace / "dir-copy").string(),
            "copy file failed: the source path is neither a regular file nor a symlink to a regular file" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.from + " -> " + row.to);
        EXPECT_EQ(outcome_text(renderer_fs_copy_file(real_fs(), access, row.from, row.to)), row.outcome);
    }
    for (char const* name : { "copy.sh", "existing.sh" }) {
        EXPECT_EQ(content_of(workspace / name), "#!/bin/sh\n") << name;
        EXPECT_EQ(stdfs::status(workspace / name).permissions(), static_cast<stdfs::perms>(0751)) << name;
    }
    EXPECT_EQ(names_in(workspace), (std::vector<std::string> { "copy.sh", "existing.sh" }));
}

TEST_F(WriteTest, a_copy_onto_a_dangling_link_replaces_the_link_and_creates_nothing_elsewhere)
{
    put(data / "source.txt", "s");
    // Creating through this link would make elsewhere.txt outside the workspace; the rename
    // replaces the link itself.
    stdfs::create_symlink(outside / "elsewhere.txt", workspace / "target.txt");
    ASSERT_EQ(outcome_text(renderer_fs_copy_file(real_fs(), access, (data / "source.txt").string(),
                  (workspace / "target.txt").string())),
        "ok");
    EXPECT_FALSE(present(outside / "elsewhere.txt"));
    EXPECT_EQ(content_of(workspace / "target.txt"), "s");
}

TEST_F(WriteTest, deletions_answer_one_outcome_per_text_in_order)
{
    put(workspace / "inside.txt", "i");
    put(outside / "outside.txt", "o");
    // "/" and a text ending in ".." have no final name and count as no path. For gone/x the parent
    // is already missing. The expected list below refers to these texts by index, so their order
    // matters.
    std::vector<std::string> const texts { "", (workspace / "inside.txt").string(), (outside / "outside.txt").string(),
        (workspace / "missing.txt").string(), "/", (workspace / "..").string(), "loose-name",
        (outside / "gone/x").string() };
    ASSERT_EQ(::chdir(outside.c_str()), 0);
    auto const outcomes = renderer_fs_delete_paths(access, texts);
    std::string const json = delete_outcomes_json(outcomes);
    EXPECT_EQ(json,
        nlohmann::ordered_json::array({
            { { "path", "" }, { "ok", false }, { "error", "path is required" } },
            { { "path", texts[1] }, { "ok", true }, { "error", nullptr } },
            { { "path", texts[2] }, { "ok", false }, { "error", WRITE_ACCESS_DENIED } },
            { { "path", texts[3] }, { "ok", false }, { "error", "delete failed for " + texts[3] + ": " + os_error_text(ENOENT) } },
            { { "path", "/" }, { "ok", false }, { "error", "path is required" } },
            { { "path", texts[5] }, { "ok", false }, { "error", "path is required" } },
            { { "path", "loose-name" }, { "ok", false }, { "error", "resolve path parent failed: " + os_error_text(ENOENT) } },
            { { "path", texts[7] }, { "ok", false }, { "error", "resolve path parent failed: " + os_error_text(ENOENT) } },
        }).dump());
    EXPECT_FALSE(present(workspace / "inside.txt"));
    EXPECT_TRUE(present(outside / "outside.txt"));
}

TEST_F(WriteTest, deleting_removes_links_and_trees_without_following_links)
{
    put(outside / "precious" / "keep.txt", "k");
    // Only the parent of a text is made canonical, so the last name stays the link and the link is
    // what gets removed.
    stdfs::create_directory_symlink(outside / "precious", workspace / "link-out");
    put(workspace / "tree" / "a" / "b.txt", "b");
    stdfs::create_directory_symlink(outside / "precious", workspace / "tree" / "a" / "inner-link");
    stdfs::create_symlink(outside / "precious" / "keep.txt", workspace / "tree" / "file-link");

    auto const outcomes = renderer_fs_delete_paths(access, { (workspace / "link-out").string(), (workspace / "tree").string() });
    // The text after << is evaluated only when the check fails, which is just when error holds a
    // value.
    EXPECT_FALSE(outcomes[0].error) << *outcomes[0].error;
    EXPECT_FALSE(outcomes[1].error) << *outcomes[1].error;
    EXPECT_FALSE(present(workspace / "link-out"));
    EXPECT_FALSE(present(workspace / "tree"));
    EXPECT_EQ(content_of(outside / "precious" / "keep.txt"), "k");
}

TEST_F(WriteTest, a_failed_tree_deletion_stays_partly_done)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    put(workspace / "tree" / "a.txt", "a");
    put(workspace / "tree" / "locked" / "b.txt", "b");
    ::chmod((workspace / "tree/locked").c_str(), 0500);
    // Mode 0500 allows listing but no unlinking, so b.txt cannot go. The mode is set back before
    // the first assertion, so a failing one cannot leave the directory locked.
    auto const outcomes = renderer_fs_delete_paths(access, { (workspace / "tree").string() });
    ::chmod((workspace / "tree/locked").c_str(), 0700);
    ASSERT_TRUE(outcomes[0].error);
    // Only the beginning is compared: the inner step that fails is left open, as is whether a.txt
    // is already gone.
    EXPECT_TRUE(outcomes[0].error->starts_with("delete failed for " + (workspace / "tree").string() + ": ")) << *outcomes[0].error;
    EXPECT_TRUE(present(workspace / "tree/locked/b.txt"));
}

// The write and the copy, each failing at every step in turn and power-cut
// after every step: afterwards (and after the simulated crash) the target
// holds exactly its old bytes or its new ones, and no temporary file is left.
struct CrashCase {
    char const* what;
    // Must aim at "new bytes" in the given path and do its file work through the given Fs, or the
    // faults miss it.
    std::function<std::expected<void, std::string>(file_io::Fs&, RendererFsAccess&, stdfs::path const&)> run;
};

class CrashSafetyTest : public WriteTest {
protected:
    void check_every_step(CrashCase const& c, stdfs::path const& dir, bool power_cut)
    {
        stdfs::path const target = dir / "doc.txt";
        for (std::size_t step = 1;; ++step) {
            SCOPED_TRACE(std::string(c.what) + (power_cut ? " power cut after step " : " failing step ") + std::to_string(step));
            // A fresh directory each round keeps the last fault's remains out of the next result.
            stdfs::remove_all(dir);
            stdfs::create_directories(dir);
            put(target, "old bytes");
            file_io::FaultFs fault(real_fs());
            if (power_cut)
                fault.cut_power_after(step);
            else
                fault.fail_step(step, EIO);
            auto const outcome = c.run(fault, access, target);
            // Take a command of 9 steps. A failure set at step 10 is never met, and 9 < 10 ends
            // the loop. A power cut after step 9 is still a case of its own, and 9 < 9 + 1 ends
            // the loop there.
            bool const finished = fault.steps() < step + (power_cut ? 1 : 0);
            if (power_cut)
                ASSERT_TRUE(fault.crash());
            auto const after = content_of(target);
            ASSERT_TRUE(after == "old bytes" || after == "new bytes") << (after ? *after : "(none)");
            // A reported failure must leave the old bytes. A reported success does not promise the
            // new ones here, because a failed directory sync is ignored and a power cut may then
            // undo the rename.
            if (!outcome)
                EXPECT_EQ(after, "old bytes") << outcome.error();
            EXPECT_EQ(names_in(dir), std::vector<std::string> { "doc.txt" });
            if (finished) {
                // A command that bypassed the Fs would count no steps and end the loop at step 1;
                // this bound catches that.
                EXPECT_GE(step, 8u) << "every step was reached";
                return;
            }
        }
    }
};

// The copy captures its source by value, so the case does not depend on how long the argument
// lives.
std::vector<CrashCase> crash_cases(stdfs::path const& source)
{
    return {
        { "write", [](file_io::Fs& fs, RendererFsAccess& access, stdfs::path const& target) {
             return renderer_fs_write_file(fs, access, target.string(), "new bytes");
         } },
        { "copy", [source](file_io::Fs& fs, RendererFsAccess& access, stdfs::path const& target) {
             return renderer_fs_copy_file(fs, access, source.string(), target.string());
         } },
    };
}

TEST_F(CrashSafetyTest, every_failing_step_leaves_the_old_or_the_new_bytes)
{
    // The source holds the text that the write case passes directly, so one set of checks serves
    // both.
    put(data / "source.txt", "new bytes");
    for (auto const& c : crash_cases(data / "source.txt"))
        check_every_step(c, workspace / "crash", false);
}

TEST_F(CrashSafetyTest, a_power_cut_after_any_step_leaves_the_old_or_the_new_bytes)
{
    put(data / "source.txt", "new bytes");
    for (auto const& c : crash_cases(data / "source.txt"))
        check_every_step(c, workspace / "crash", true);
}

} // namespace
} // namespace renderer_fs_testing
