/*
 * Checks the log helpers against fixed results and then undo_change_inner under failures.
 * restore_steps counts the file operations of an undisturbed restore, and two tests use that
 * number to fail, or to cut the power at, one step after another, each time in a fresh directory.
 * The last test works on the real file system with paths that are not regular files.
 */
#include "gateway_commands/undo_changes.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

using file_io::FaultFs;
using file_io::put_file;
using file_io::ScopedTempDir;
using gateway_commands::UndoChange;
namespace stdfs = std::filesystem;

// The result is dereferenced unchecked, so the file must exist and be readable.
std::string bytes_of(stdfs::path const& path)
{
    return *file_io::default_fs().read_file(path);
}

TEST(UndoLogText, file_names_tokens_and_hashes)
{
    struct NameCase {
        std::string path;
        std::string name;
    } const names[] = {
        { "/w/src/a.txt", "a.txt" }, { "a.txt", "a.txt" }, { "/w/dir/", "dir" }, { "/w/dir/.", "dir" }, { "/", "unknown" },
        { "", "unknown" }, { "/w/..", "unknown" }, { "/w/ ", "unknown" }, { "/w/\xff.txt", "unknown" }, { "/w/ a ", " a " },
        { ".", "unknown" },
    };
    for (auto const& c : names)
        EXPECT_EQ(gateway_commands::undo_file_name(c.path), c.name) << c.path;

    EXPECT_EQ(gateway_commands::undo_path_hash(""), "811c9dc5");
    EXPECT_EQ(gateway_commands::undo_path_hash("a"), "e40c292c");
    EXPECT_EQ(gateway_commands::undo_path_hash("foobar"), "bf9cf968");
    for (auto const& c : names)
        EXPECT_EQ(gateway_commands::undo_path_hash(c.path).size(), 8u);

    // 96 bytes is the longest text kept whole, and it is measured after trimming: the blanks and
    // the newline around it do not count.
    std::string const exact(96, 's');
    EXPECT_EQ(gateway_commands::sanitize_log_token("  " + exact + "\n"), exact);
    std::string long_id;
    for (int i = 0; i < 200; ++i)
        long_id += static_cast<char>('a' + i % 26);
    // Of 200 bytes the first 48 and the last 16 remain, the tail starting at 200 - 16 = 184.
    EXPECT_EQ(gateway_commands::sanitize_log_token(long_id), long_id.substr(0, 48) + "\u2026" + long_id.substr(184));
    // Cuts inside a three-byte character move back to its first byte.
    std::string wide = "x";
    for (int i = 0; i < 40; ++i)
        wide += "\u4e2d";
    // The text has 1 + 40 * 3 = 121 bytes, with characters starting at 1, 4, 7 and so on. The cut
    // at 48 moves back to 46, and the tail's start at 121 - 16 = 105 moves back to 103, so the
    // tail is 18 bytes long.
    auto const token = gateway_commands::sanitize_log_token(wide);
    EXPECT_EQ(token, wide.substr(0, 46) + "\u2026" + wide.substr(103));

    EXPECT_EQ(gateway_commands::undo_change_log_summary("/w/a.txt", std::nullopt, 3, std::nullopt),
        "file=a.txt pathHash=" + gateway_commands::undo_path_hash("/w/a.txt")
            + " type=unknown hasBefore=true beforeChars=3 hasAfter=false afterChars=0");
    // Path and type are logged untrimmed. A length of 0 still counts as present, unlike a missing
    // one, which also prints 0 but with "false".
    EXPECT_EQ(gateway_commands::undo_change_log_summary(" b ", " EDIT ", std::nullopt, 0),
        "file= b  pathHash=" + gateway_commands::undo_path_hash(" b ")
            + " type= EDIT  hasBefore=false beforeChars=0 hasAfter=true afterChars=0");
}

// The restore's own steps, after the guard's reads and the parent's mkdir.
std::size_t restore_steps(std::string const& before, std::string const& after)
{
    ScopedTempDir tmp;
    put_file(tmp.path() / "f.txt", after);
    FaultFs fault(file_io::default_fs());
    // No type is given, so this runs as an "edit".
    EXPECT_TRUE(gateway_commands::undo_change_inner(fault, { .file_path = "f.txt", .before = before, .after = after },
        tmp.path().string()));
    return fault.steps();
}

TEST(UndoChange, a_restore_failing_at_any_step_leaves_the_file_as_it_was_and_no_temporary)
{
    std::string const before(100000, 'b');
    std::string const after = "the agent's version\n";
    // Counted with the same contents as the runs below, so that the loop reaches the last step of
    // the restore.
    std::size_t const steps = restore_steps(before, after);
    for (int err : { EIO, ENOSPC }) {
        for (std::size_t step = 1; step <= steps; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step << " of " << steps << ", errno " << err);
            ScopedTempDir tmp;
            auto const file = tmp.path() / "f.txt";
            put_file(file, after);
            // An unusual mode, so that a file put in place with default permissions, such as 0644,
            // would show in the check at the end.
            ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
            FaultFs fault(file_io::default_fs());
            fault.fail_step(step, err);
            auto answer = gateway_commands::undo_change_inner(fault,
                { .file_path = "f.txt", .before = before, .type = "edit", .after = after }, tmp.path().string());
            if (answer) {
                EXPECT_EQ(bytes_of(file), before);
                // The close of the guard's read-only descriptor may fail
                // unnoticed: nothing was written through it. The last step,
                // the directory's sync, follows the rename: the file is back
                // and the answer says it may not be durable.
                if (step == steps)
                    EXPECT_EQ(answer->value("warning", ""), gateway_commands::restored_unflushed_text(std::strerror(err)));
                else
                    EXPECT_EQ(fault.step_names().at(step - 1), "close");
                continue;
            }
            auto const& text = answer.error();
            bool const known = text == "恢复文件失败：" + std::string(std::strerror(err))
                || text == "创建父目录失败：" + std::string(std::strerror(err))
                || text == "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
            EXPECT_TRUE(known) << text;
            // A failure of the last step must come back as a success with a warning, so it may not
            // reach this branch.
            EXPECT_NE(step, steps);
            EXPECT_EQ(bytes_of(file), after);
            // A temporary left behind would appear here as a second name.
            EXPECT_EQ(file_io::sorted_names_in(tmp.path()), std::vector<std::string> { "f.txt" });
            struct stat st { };
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0604u);
        }
    }
}

TEST(UndoChange, a_power_cut_during_a_restore_leaves_one_whole_version)
{
    std::string const before = "before\n";
    std::string const after(5000, 'a');
    std::size_t const steps = restore_steps(before, after);
    // Runs from a cut before the first step to one after the last, which makes steps + 1 rounds.
    for (std::size_t cut = 0; cut <= steps; ++cut) {
        ScopedTempDir tmp;
        auto const file = tmp.path() / "f.txt";
        put_file(file, after);
        FaultFs fault(file_io::default_fs());
        fault.cut_power_after(cut);
        // The path is absolute, so no workspace is needed.
        auto const answer = gateway_commands::undo_change_inner(fault,
            { .file_path = file.string(), .before = before, .after = after }, std::nullopt);
        // The file is read only after the crash has been played out, so the checks see what
        // outlasted the cut.
        ASSERT_TRUE(fault.crash());
        auto const now = bytes_of(file);
        EXPECT_TRUE(now == before || now == after) << "torn after a cut at " << cut;
        // A success without a warning is durable.
        if (answer && !answer->contains("warning")) {
            EXPECT_EQ(now, before) << cut;
        }
    }
}

TEST(UndoChange, a_fifo_socket_or_device_at_the_path_is_refused_without_waiting)
{
    struct Row {
        char const* name;
        file_io::SpecialFile kind;
    };
    for (auto const& row : { Row { "fifo", file_io::SpecialFile::Fifo }, Row { "socket", file_io::SpecialFile::Socket },
             Row { "device", file_io::SpecialFile::Device } }) {
        // The two cases are refused in different places: with `after` by the guard's open or its
        // file type check, without it by the replacing of the file. Hence the two texts expected
        // below.
        for (bool guarded : { true, false }) {
            SCOPED_TRACE(testing::Message() << row.name << (guarded ? " with after" : " without after"));
            ScopedTempDir tmp;
            auto const path = tmp.path() / "f.txt";
            // The skip ends the whole test, so the rows after this one do not run either.
            if (!file_io::plant_special_file(path, row.kind))
                GTEST_SKIP() << "cannot make a " << row.name << " here";
            gateway_commands::UndoAnswer answer;
            // UndoChange holds only a view, so the string needs a name that outlives the call.
            std::string const named = path.string();
            UndoChange change { .file_path = named, .before = "before\n", .type = "edit" };
            if (guarded)
                change.after = "";
            // Opening a FIFO for reading normally waits for a writer; the time limit turns such a
            // hang into a failure.
            EXPECT_TRUE(file_io::returns_within(
                [&] { answer = gateway_commands::undo_change_inner(file_io::default_fs(), change, std::nullopt); },
                std::chrono::seconds(5), path));
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), guarded ? "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。"
                                              : gateway_commands::restore_failed_text("not a regular file"));
            struct stat st { };
            // lstat looks at the path itself, so a regular file put in its place would be noticed.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
        }
    }
}

} // namespace
