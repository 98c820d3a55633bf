/*
 * Feeds run_step_loop three small operations and checks what it reports. A replacement through a
 * temporary name must come through with no report, an overwrite in place must be caught, and an
 * error text off the allowed list must be named. The first two share record_state as their
 * invariant, and only the first has a recovery, which removes temporary names before the invariant
 * looks.
 */
#include "fs/step_loop.h"

#include "fs/crash_safe_write.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

namespace stdfs = std::filesystem;
using file_io::StepLoop;

std::string record_state(stdfs::path const& root)
{
    auto content = file_io::default_fs().read_file(root / "record.json");
    if (!content)
        return "the record is gone";
    // Neither text is the beginning of the other, so a truncated or half-written file equals
    // neither: "" and "new-and" both count as torn.
    if (*content != "old" && *content != "new-and-longer")
        return "a torn record: " + *content;
    auto const names = file_io::default_fs().list_dir(root).value();
    for (auto const& name : names)
        if (name != "record.json")
            return "left over after recovery: " + name;
    return {};
}

// What a start-up does with a writer's leftovers: temporary names go.
void remove_partials(file_io::Fs& fs, stdfs::path const& root)
{
    // The result of unlink is dropped because a name that stays behind is reported by
    // record_state, which runs after the recovery.
    auto const names = fs.list_dir(root).value();
    for (auto const& name : names)
        if (name.ends_with(".partial"))
            (void)fs.unlink(root / name);
}

TEST(StepLoop, every_fault_in_a_record_replacement_leaves_the_old_or_the_new_record)
{
    StepLoop const loop {
        .prepare = [](stdfs::path const& root) { file_io::put_file(root / "record.json", "old"); },
        .operation = [](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            // The temporary name must end in ".partial", or remove_partials would leave it and the
            // invariant would report it.
            auto written = file_io::write_file_crash_safe(fs, root / "record.json", "new-and-longer", file_io::IfExists::Replace,
                { ".write_0123.partial", 0600 });
            if (!written)
                return written.error().code;
            return std::nullopt;
        },
        .recover = remove_partials,
        .invariant = record_state,
        .allowed_errors = { std::string(file_io::IO_ERROR), std::string(file_io::EXISTS) },
    };
    auto const broken = file_io::run_step_loop(loop);
    EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
}

TEST(StepLoop, a_writer_that_overwrites_in_place_is_caught)
{
    StepLoop const loop {
        .prepare = [](stdfs::path const& root) { file_io::put_file(root / "record.json", "old"); },
        .operation = [](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            // O_TRUNC empties the record before any byte is written, so a fault at the following
            // write leaves "", neither old nor new.
            auto fd = fs.open(root / "record.json", O_WRONLY | O_TRUNC, 0);
            if (!fd)
                return fd.error().code;
            // The result is checked only after the close, so a failed write does not leak the
            // descriptor.
            auto written = fs.write(*fd, "new-and-longer");
            (void)fs.close(*fd);
            if (!written)
                return written.error().code;
            return std::nullopt;
        },
        .recover = {},
        .invariant = record_state,
        .allowed_errors = { std::string(file_io::IO_ERROR), std::string(file_io::EXISTS) },
    };
    auto const broken = file_io::run_step_loop(loop);
    ASSERT_FALSE(broken.empty());
    // Every report must speak of torn bytes, so that an unrelated failure of the loop cannot pass
    // for the catch.
    for (auto const& wrong : broken)
        EXPECT_NE(wrong.find("a torn record"), std::string::npos) << wrong;
}

TEST(StepLoop, an_answer_outside_the_allowed_codes_is_reported)
{
    StepLoop const loop {
        .prepare = [](stdfs::path const&) {},
        .operation = [](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
            if (!fs.mkdir(root / "d", 0700))
                return "surprise";
            return std::nullopt;
        },
        .recover = {},
        .invariant = [](stdfs::path const&) { return std::string(); },
        .allowed_errors = {},
    };
    auto const broken = file_io::run_step_loop(loop);
    // The invariant accepts any tree, so only the two refused answers are counted.
    ASSERT_EQ(broken.size(), 2u) << "EIO and EEXIST at the one mkdir";
    EXPECT_EQ(broken[0], "step 1 (mkdir) failing with Input/output error: answered surprise");
}

} // namespace
