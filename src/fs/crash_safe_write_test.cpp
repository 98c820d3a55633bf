/*
 * Checks write_file_crash_safe on real temporary directories, first for its plain results and then
 * under injected faults. The fault tests stack ShortWriteFs on FaultFs, so each shortened write
 * counts as a step of its own. steps_of measures how many steps a clean write of a Round takes,
 * and the tests then repeat that Round with a failure or a power cut at each step. After a
 * simulated crash, expect_whole_after_crash inspects what is left in the directory.
 */
#include "fs/crash_safe_write.h"
#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>

namespace {

using file_io::FaultFs;
using file_io::Fs;
using file_io::IfExists;
using file_io::put_file;
using file_io::ScopedTempDir;
using file_io::write_file_crash_safe;
namespace stdfs = std::filesystem;

std::vector<std::string> names_in(stdfs::path const& dir)
{
    return *file_io::default_fs().list_dir(dir);
}

// Any failed read gives nullopt, which the tests take as "no such file". An empty file gives an
// empty string instead, so the two cases stay distinct in comparisons.
std::optional<std::string> content_of(stdfs::path const& path)
{
    auto content = file_io::default_fs().read_file(path);
    return content ? std::optional(*content) : std::nullopt;
}

// The generator is taken by reference so that successive calls yield different bytes. Zero bytes
// can occur, which would expose code that treats the content as a terminated string.
std::string random_bytes(std::mt19937& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Hands at most `limit` bytes to each write, as a nearly full disk or a
// signal may.
class ShortWriteFs final : public file_io::FsWrapper {
public:
    ShortWriteFs(Fs& target, std::size_t limit)
        : FsWrapper(target)
        , m_limit(limit)
    {
    }
    base::Result<std::size_t> write(int fd, std::string_view bytes) override
    {
        // substr stops at the end of the text, so a last piece shorter than the limit passes
        // unchanged. The caller sees the smaller count and has to offer the rest again.
        return FsWrapper::write(fd, bytes.substr(0, m_limit));
    }

private:
    std::size_t m_limit;
};

TEST(CrashSafeWrite, creates_or_replaces_according_to_the_mode)
{
    struct Case {
        char const* what;
        std::optional<std::string> before;
        IfExists if_exists;
        std::optional<std::string_view> error_code;
        std::string after;
    } const cases[] = {
        { "a new file", std::nullopt, IfExists::Replace, std::nullopt, "new" },
        { "a new file that must not exist", std::nullopt, IfExists::Fail, std::nullopt, "new" },
        { "replacing a file", "old", IfExists::Replace, std::nullopt, "new" },
        { "refusing to replace a file", "old", IfExists::Fail, file_io::EXISTS, "old" },
        { "replacing an empty file", "", IfExists::Replace, std::nullopt, "new" },
        { "refusing to replace an empty file", "", IfExists::Fail, file_io::EXISTS, "" },
    };
    for (auto const& c : cases) {
        ScopedTempDir tmp;
        auto const target = tmp.path() / "record.json";
        if (c.before)
            put_file(target, *c.before);
        auto result = write_file_crash_safe(file_io::default_fs(), target, "new", c.if_exists);
        if (c.error_code) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().code, *c.error_code) << c.what;
            // The error names the target although finish_write offers the temporary path as
            // context, because with_context fills in only an empty one.
            EXPECT_EQ(result.error().context, target.string()) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
        }
        EXPECT_EQ(content_of(target), c.after) << c.what;
        // A single entry proves that the temporary file is gone after a refusal as well as after a
        // success.
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "record.json" }) << c.what;
    }
}

TEST(CrashSafeWrite, short_writes_are_continued_until_everything_is_written)
{
    ScopedTempDir tmp;
    std::mt19937 random(7);
    std::string const content = random_bytes(random, 10'000);
    // At 3 bytes a call, 10,000 bytes take 3,333 full writes and a last one of a single byte.
    ShortWriteFs fs(file_io::default_fs(), 3);
    ASSERT_TRUE(write_file_crash_safe(fs, tmp.path() / "f", content, IfExists::Replace));
    EXPECT_EQ(content_of(tmp.path() / "f"), content);
}

TEST(CrashSafeWrite, a_write_that_accepts_nothing_fails_instead_of_spinning)
{
    ScopedTempDir tmp;
    // With a limit of 0 each write is offered an empty piece, so write_all meets a count of zero
    // while content remains and gives up with EIO.
    ShortWriteFs fs(file_io::default_fs(), 0);
    auto result = write_file_crash_safe(fs, tmp.path() / "f", "abc", IfExists::Replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, file_io::IO_ERROR);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> {});
}

TEST(CrashSafeWrite, a_target_that_appears_meanwhile_is_never_replaced)
{
    // Another writer creates the target after our temporary file exists.
    class RacingFs final : public file_io::FsWrapper {
    public:
        using FsWrapper::FsWrapper;
        // The rival file appears at the last moment before the rename, when an earlier look at the
        // target would have found nothing. Only a rename that itself refuses an existing name can
        // pass.
        base::Result<void> rename_noreplace(stdfs::path const& from, stdfs::path const& to) override
        {
            put_file(to, "theirs");
            return FsWrapper::rename_noreplace(from, to);
        }
    } fs(file_io::default_fs());

    ScopedTempDir tmp;
    auto result = write_file_crash_safe(fs, tmp.path() / "marker", "ours", IfExists::Fail);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, file_io::EXISTS);
    EXPECT_EQ(content_of(tmp.path() / "marker"), "theirs");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "marker" });
}

TEST(CrashSafeWrite, a_target_without_a_file_name_is_refused)
{
    ScopedTempDir tmp;
    // Appending "" leaves a path that ends in a slash and has no filename. check_target refuses it
    // before a temporary file is opened, so the directory stays empty.
    auto result = write_file_crash_safe(file_io::default_fs(), tmp.path() / "", "x", IfExists::Replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "fs.invalid_path");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> {});
}

// One write to try: what the target holds beforehand (nullopt for no file), what is written, the
// most bytes a single write takes, and the mode.
struct Round {
    std::optional<std::string> old_content;
    std::string new_content;
    std::size_t write_limit;
    IfExists if_exists;
};

// Fixed seed: sizes around the short-write limit, empty files, an absent
// target, both modes.
std::vector<Round> rounds()
{
    std::mt19937 random(20240611);
    std::vector<Round> out;
    for (IfExists mode : { IfExists::Replace, IfExists::Fail }) {
        for (int i = 0; i < 6; ++i) {
            // The limit runs from 1 to 64 while new contents reach 299 bytes, so many rounds need
            // several writes. For example, 130 bytes at a limit of 64 go out as 64, 64 and 2.
            std::size_t const limit = 1 + random() % 64;
            std::optional<std::string> old_content;
            // In Replace mode rounds 0 and 3 start without a target and the other four with one.
            // Fail rounds start without one, because an existing target would make even the clean
            // run in steps_of fail.
            if (mode == IfExists::Replace && i % 3 != 0)
                old_content = random_bytes(random, random() % 200);
            // Round 1 of each mode writes an empty file, which makes no write call at all and so
            // gives the shortest sequence of steps.
            std::size_t const new_size = i == 1 ? 0 : random() % 300;
            out.push_back({ old_content, random_bytes(random, new_size), limit, mode });
        }
    }
    return out;
}

// The target holds the complete old content (or is absent when it was) or
// the complete new content. A temporary file may outlive a crash that came
// before the rename was made durable, but only complete.
void expect_whole_after_crash(stdfs::path const& dir, Round const& round)
{
    auto const after = content_of(dir / "t");
    // When the round began without a target, old_content is nullopt, and an absent file passes as
    // the old state.
    EXPECT_TRUE(after == round.old_content || after == round.new_content) << "torn";
    for (auto const& name : names_in(dir)) {
        if (name != "t") {
            EXPECT_EQ(content_of(dir / name), round.new_content) << name;
        }
    }
}

// The number of calls a clean write makes.
std::size_t steps_of(Round const& round)
{
    ScopedTempDir tmp;
    if (round.old_content)
        put_file(tmp.path() / "t", *round.old_content);
    FaultFs fault(file_io::default_fs());
    // The limiter sits outside the counter, so the count includes every short write. The fault
    // tests build the same stack with the same limit; otherwise their step numbers would not line
    // up with this count.
    ShortWriteFs fs(fault, round.write_limit);
    EXPECT_TRUE(write_file_crash_safe(fs, tmp.path() / "t", round.new_content, round.if_exists));
    return fault.steps();
}

TEST(CrashSafeWrite, a_failure_at_any_step_leaves_the_old_or_the_new_file_and_no_temporary)
{
    for (Round const& round : rounds()) {
        std::size_t const steps = steps_of(round);
        ASSERT_GE(steps, 5u) << "open, fsync, close, rename and the directory sync at least";
        for (int err : { EIO, ENOSPC }) {
            // Steps count from 1: the open comes first, then any writes, the fsync, the close, the
            // rename and finally the directory sync.
            for (std::size_t step = 1; step <= steps; ++step) {
                SCOPED_TRACE(testing::Message() << "step " << step << " of " << steps << ", errno " << err);
                ScopedTempDir tmp;
                auto const target = tmp.path() / "t";
                if (round.old_content)
                    put_file(target, *round.old_content);
                FaultFs fault(file_io::default_fs());
                ShortWriteFs fs(fault, round.write_limit);
                fault.fail_step(step, err);

                auto result = write_file_crash_safe(fs, target, round.new_content, round.if_exists);
                ASSERT_FALSE(result);
                // The injected errno must show in the message, so a later close or the cleanup may
                // not replace the first cause.
                EXPECT_NE(result.error().message.find(std::strerror(err)), std::string::npos)
                    << result.error().to_string();
                // Only the final directory sync fails after the new file is in place.
                auto const expected = step == steps ? std::optional(round.new_content) : round.old_content;
                EXPECT_EQ(content_of(target), expected);
                auto const left = expected ? std::vector<std::string> { "t" } : std::vector<std::string> {};
                EXPECT_EQ(names_in(tmp.path()), left);

                // The crash comes after the cleanup has been checked, because removing the
                // temporary file is itself not synced and may be undone.
                ASSERT_TRUE(fault.crash());
                expect_whole_after_crash(tmp.path(), round);
            }
        }
    }
}

TEST(CrashSafeWrite, a_power_cut_at_any_step_leaves_the_old_or_the_new_file_whole)
{
    for (Round const& round : rounds()) {
        std::size_t const steps = steps_of(round);
        // A cut of 0 stops the very first call, and a cut equal to steps lets the whole write
        // finish before the power goes.
        for (std::size_t cut = 0; cut <= steps; ++cut) {
            SCOPED_TRACE(testing::Message() << "power cut after " << cut << " of " << steps << " steps");
            ScopedTempDir tmp;
            auto const target = tmp.path() / "t";
            if (round.old_content)
                put_file(target, *round.old_content);
            FaultFs fault(file_io::default_fs());
            ShortWriteFs fs(fault, round.write_limit);
            fault.cut_power_after(cut);

            bool const reported = write_file_crash_safe(fs, target, round.new_content, round.if_exists).has_value();
            // Success may be reported only once the directory sync is done, so a cut even one step
            // earlier has to come back as an error.
            EXPECT_EQ(reported, cut == steps);
            ASSERT_TRUE(fault.crash());

            if (reported) {
                EXPECT_EQ(content_of(target), round.new_content) << "a reported write was lost";
            }
            expect_whole_after_crash(tmp.path(), round);
        }
    }
}

TEST(CrashSafeWrite, refusing_to_replace_never_replaces_whatever_fails)
{
    // If "new" goes out in one write, the calls are open, write, fsync, close, the refused rename
    // and the unlink. Steps 7 and 8 then inject nothing, and the write still fails because "t"
    // exists.
    for (std::size_t step = 1; step <= 8; ++step) {
        ScopedTempDir tmp;
        put_file(tmp.path() / "t", "old");
        FaultFs fault(file_io::default_fs());
        fault.fail_step(step, EIO);
        EXPECT_FALSE(write_file_crash_safe(fault, tmp.path() / "t", "new", IfExists::Fail));
        // The names are compared only after the crash, since the failing step may be the unlink
        // itself, which leaves the temporary file behind until then.
        ASSERT_TRUE(fault.crash());
        EXPECT_EQ(content_of(tmp.path() / "t"), "old") << "step " << step;
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "t" }) << "step " << step;
    }
}

} // namespace
