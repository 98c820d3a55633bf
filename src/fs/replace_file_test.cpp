/*
 * Exercises replace_file_content in temporary directories. The first tests use default_fs and look
 * at permission bits, links and refused paths. The last two go through FaultFs, which fails one
 * chosen step or cuts the power after a number of them: clean_steps counts the steps of an
 * undisturbed run, and the replacement is then repeated for each step in a fresh directory, so
 * that no run sees what another left.
 */
#include "fs/fault_fs.h"
#include "fs/replace_file.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

using file_io::FaultFs;
using file_io::put_file;
using file_io::replace_file_content;
using file_io::ScopedTempDir;
using file_io::sorted_names_in;
namespace stdfs = std::filesystem;

// Gives nullopt when the file cannot be read, which lets the result be compared directly with
// RestoreRound::old_content, where nullopt means there was no file. An empty file gives an empty
// string and stays distinct from that.
std::optional<std::string> restored_content(stdfs::path const& path)
{
    auto content = file_io::default_fs().read_file(path);
    return content ? std::optional(*content) : std::nullopt;
}

// The mask drops the file type: a regular file's 0100751 is compared as 0751.
mode_t mode_of(stdfs::path const& path)
{
    struct stat st { };
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The umask can be read this way only by setting it, so a passing value goes in and the old one is
// put back at once. It belongs to the whole process: a file created by another thread in between
// would get its mode from 022.
mode_t current_umask()
{
    mode_t const mask = ::umask(022);
    ::umask(mask);
    return mask;
}

TEST(ReplaceFile, a_replaced_file_keeps_its_permission_bits_and_a_new_one_gets_the_creation_mode)
{
    ScopedTempDir tmp;
    auto const kept = tmp.path() / "kept.sh";
    put_file(kept, "old");
    // Neither 0600 nor 0666, the modes a temporary file is created with, has execute bits, so 0751
    // can only come from copying the old file's bits.
    ASSERT_EQ(::chmod(kept.c_str(), 0751), 0);
    ASSERT_TRUE(replace_file_content(file_io::default_fs(), kept, "new content"));
    EXPECT_EQ(restored_content(kept), "new content");
    EXPECT_EQ(mode_of(kept), 0751u);

    auto const fresh = tmp.path() / "fresh.txt";
    ASSERT_TRUE(replace_file_content(file_io::default_fs(), fresh, ""));
    EXPECT_EQ(restored_content(fresh), "");
    // With a umask of 022 this is 0644.
    EXPECT_EQ(mode_of(fresh), 0666u & ~current_umask());
    // The exact listing also proves that no temporary file stayed behind.
    EXPECT_EQ(sorted_names_in(tmp.path()), (std::vector<std::string> { "fresh.txt", "kept.sh" }));
}

TEST(ReplaceFile, links_stay_links_and_hard_linked_names_all_see_the_content)
{
    ScopedTempDir tmp;
    stdfs::create_directory(tmp.path() / "real");
    auto const target = tmp.path() / "real" / "t.txt";
    put_file(target, "old");
    // A chain: an absolute link to a relative one.
    stdfs::create_symlink("real/t.txt", tmp.path() / "rel");
    // Following "abs" gives "rel" and then "real/t.txt", which is resolved against the directory
    // holding "rel". The temporary file is therefore made in "real", which is why that directory
    // is listed below.
    stdfs::create_symlink(tmp.path() / "rel", tmp.path() / "abs");
    ASSERT_TRUE(replace_file_content(file_io::default_fs(), tmp.path() / "abs", "through links"));
    EXPECT_TRUE(stdfs::is_symlink(tmp.path() / "abs"));
    EXPECT_TRUE(stdfs::is_symlink(tmp.path() / "rel"));
    EXPECT_EQ(restored_content(target), "through links");
    EXPECT_EQ(sorted_names_in(tmp.path() / "real"), std::vector<std::string> { "t.txt" });

    // A link count of 2 selects writing in place. A rename would give "second" a new inode,
    // leaving the old text under the other name and a count of 1.
    stdfs::create_hard_link(target, tmp.path() / "second");
    ASSERT_TRUE(replace_file_content(file_io::default_fs(), tmp.path() / "second", "both names"));
    EXPECT_EQ(restored_content(target), "both names");
    EXPECT_EQ(restored_content(tmp.path() / "second"), "both names");
    EXPECT_EQ(stdfs::hard_link_count(target), 2u);

    // A dangling link gets its file created where it points.
    stdfs::create_symlink("real/made.txt", tmp.path() / "dangling");
    // final_link_target takes a missing target as the answer and not as an error, so the file is
    // created at "real/made.txt" and the link stays.
    ASSERT_TRUE(replace_file_content(file_io::default_fs(), tmp.path() / "dangling", "made"));
    EXPECT_EQ(restored_content(tmp.path() / "real" / "made.txt"), "made");
}

TEST(ReplaceFile, bad_paths_fail_with_the_system_text)
{
    ScopedTempDir tmp;
    stdfs::create_symlink("loop_b", tmp.path() / "loop_a");
    stdfs::create_symlink("loop_a", tmp.path() / "loop_b");
    put_file(tmp.path() / "short", "keep");
    ASSERT_TRUE(file_io::plant_special_file(tmp.path() / "fifo", file_io::SpecialFile::Fifo));
    std::string const not_regular = "not a regular file";
    struct Case {
        stdfs::path path;
        std::string text;
    } const cases[] = {
        { tmp.path() / "loop_a", std::strerror(ELOOP) },
        { stdfs::path((tmp.path() / "short").string() + std::string("\0.txt", 5)), std::strerror(EINVAL) },
        { tmp.path() / std::string(300, 'n'), std::strerror(ENAMETOOLONG) },
        { tmp.path() / "missing" / "f", std::strerror(ENOENT) },
        { tmp.path(), not_regular },
        // Refused before any open, which would wait for a reader.
        { tmp.path() / "fifo", not_regular },
    };
    // The text is searched for inside the message, because the message also names the call that
    // failed.
    for (auto const& c : cases) {
        auto result = replace_file_content(file_io::default_fs(), c.path, "x");
        ASSERT_FALSE(result) << c.path;
        EXPECT_NE(result.error().message.find(c.text), std::string::npos) << result.error().to_string();
    }
    // As a C string the path with the NUL would end at "short", so this file would be the one
    // overwritten if the NUL were not refused first.
    EXPECT_EQ(restored_content(tmp.path() / "short"), "keep");
    EXPECT_EQ(sorted_names_in(tmp.path()), (std::vector<std::string> { "fifo", "loop_a", "loop_b", "short" }));
}

// One replacement to repeat under faults. An old_content of nullopt means the target does not
// exist beforehand.
struct RestoreRound {
    char const* what;
    std::optional<std::string> old_content;
    std::string new_content;
};

// The rounds differ in the calls they make: a recreated file has no old bits to restore and skips
// fchmod. Steps are therefore counted for each round and not once for all.
RestoreRound const RESTORE_ROUNDS[] = {
    { "a file replaced", "old bytes\n", std::string(70000, 'n') },
    { "a file emptied", "old", "" },
    { "a removed file recreated", std::nullopt, "back" },
};

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void.
std::size_t clean_steps(RestoreRound const& round)
{
    ScopedTempDir tmp;
    if (round.old_content)
        put_file(tmp.path() / "t", *round.old_content);
    FaultFs fault(file_io::default_fs());
    EXPECT_TRUE(replace_file_content(fault, tmp.path() / "t", round.new_content));
    return fault.steps();
}

TEST(ReplaceFile, a_failure_at_any_step_leaves_the_old_file_byte_for_byte_and_no_temporary)
{
    for (auto const& round : RESTORE_ROUNDS) {
        std::size_t const steps = clean_steps(round);
        // Without a lower bound, a count of 0 would let the loops below pass without testing
        // anything.
        ASSERT_GE(steps, 6u) << round.what;
        for (int err : { EIO, ENOSPC }) {
            // Steps are numbered from 1. With 6 steps, failures at 1 to 5 must leave the old
            // state, and a failure at 6 must leave the new one.
            for (std::size_t step = 1; step <= steps; ++step) {
                SCOPED_TRACE(testing::Message() << round.what << ": step " << step << " of " << steps << ", errno " << err);
                ScopedTempDir tmp;
                auto const target = tmp.path() / "t";
                if (round.old_content) {
                    put_file(target, *round.old_content);
                    // The mode is set explicitly so that the check at the end holds in both
                    // outcomes: an untouched file still has 0640, and a replaced one must have
                    // been given it.
                    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
                }
                FaultFs fault(file_io::default_fs());
                fault.fail_step(step, err);
                auto result = replace_file_content(fault, target, round.new_content);
                // Only the directory sync comes after the new content is in
                // place: that is a success that says it may not last.
                if (step == steps) {
                    ASSERT_TRUE(result) << result.error().to_string();
                    ASSERT_TRUE(result->unflushed);
                    EXPECT_NE(result->unflushed->message.find(std::strerror(err)), std::string::npos);
                } else {
                    ASSERT_FALSE(result);
                    EXPECT_NE(result.error().message.find(std::strerror(err)), std::string::npos) << result.error().to_string();
                }
                // For the recreated file the expected state before the last step is nullopt, so
                // the directory must then be empty.
                auto const expected = step == steps ? std::optional(round.new_content) : round.old_content;
                EXPECT_EQ(restored_content(target), expected);
                EXPECT_EQ(sorted_names_in(tmp.path()), expected ? std::vector<std::string> { "t" } : std::vector<std::string> {});
                if (round.old_content) {
                    EXPECT_EQ(mode_of(target), 0640u);
                }
            }
        }
    }
}

TEST(ReplaceFile, a_power_cut_at_any_step_leaves_the_old_or_the_new_content_whole)
{
    for (auto const& round : RESTORE_ROUNDS) {
        std::size_t const steps = clean_steps(round);
        // Runs from 0, power lost before the first step, up to and including the full count, where
        // the operation gets to its end before the crash.
        for (std::size_t cut = 0; cut <= steps; ++cut) {
            SCOPED_TRACE(testing::Message() << round.what << ": power cut after " << cut << " of " << steps);
            ScopedTempDir tmp;
            auto const target = tmp.path() / "t";
            if (round.old_content)
                put_file(target, *round.old_content);
            FaultFs fault(file_io::default_fs());
            fault.cut_power_after(cut);
            auto const replaced = replace_file_content(fault, target, round.new_content);
            // A result with unflushed set is a success that makes no promise of lasting, so it
            // does not count as reported. An unconditional success is allowed only when every step
            // ran.
            bool const reported = replaced && !replaced->unflushed;
            EXPECT_EQ(reported, cut == steps);
            ASSERT_TRUE(fault.crash());
            auto const after = restored_content(target);
            // In the round without an old file, a missing file equals old_content and passes.
            EXPECT_TRUE(after == round.old_content || after == round.new_content) << "torn";
            if (reported) {
                EXPECT_EQ(after, round.new_content) << "a reported restore was lost";
            }
            // A power cut can also prevent the unlink that clears the temporary file, so extra
            // names are tolerated here, unlike after a plain failure. Whatever is left must hold
            // the whole new content.
            for (auto const& name : sorted_names_in(tmp.path())) {
                if (name != "t") {
                    EXPECT_EQ(restored_content(tmp.path() / name), round.new_content) << "a torn temporary " << name;
                }
            }
        }
    }
}

} // namespace
