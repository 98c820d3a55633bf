/*
 * Tests name parsing, listing order, file choice, size limits, pruning and failure paths against
 * real files under the fixture's home directory. Most tests lay out files with chosen names, sizes
 * or times, make one or more writes, and then read the directory back. New files are named after
 * the current minute, so tests that depend on the exact name compare the key before and after and
 * start again if it changed. Fault injection is used only for creating the directory.
 */
#include "logging/log_files.h"
#include "fs/fault_fs.h"
#include "logging/log_test_support.h"
#include "logging/log_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using logging::testing::LogTest;
using logging::testing::read_file;
using logging::testing::write_file;

TEST(LogFiles, runtime_log_names_are_recognised)
{
    // The two long indexes sit on either side of the 64-bit limit: the largest value is accepted
    // and one more is refused. The row of nines shows that digits are checked for place, not for
    // being a real date or offset.
    struct Case {
        char const* name;
        char const* key; // nullptr: not a log file
        std::uint64_t index;
    } const cases[] = {
        { "UTC+0800_2026-12-14-14-31Z.log", "UTC+0800_2026-12-14-14-31Z", 0 },
        { "UTC-0530_2026-12-14-14-31Z-1.log", "UTC-0530_2026-12-14-14-31Z", 1 },
        { "UTC+0800_2026-12-14-14-31Z-+2.log", "UTC+0800_2026-12-14-14-31Z", 2 },
        { "UTC+0800_2026-12-14-14-31Z-010.log", "UTC+0800_2026-12-14-14-31Z", 10 },
        { "UTC+0800_2026-12-14-14-31Z-18446744073709551615.log", "UTC+0800_2026-12-14-14-31Z", 18446744073709551615u },
        { "UTC+9999_9999-99-99-99-99Z.log", "UTC+9999_9999-99-99-99-99Z", 0 },
        { "2026-01-01-10-00.log", "2026-01-01-10-00", 0 },
        { "2026-01-01-10-00-3.log", "2026-01-01-10-00", 3 },
        { "UTC+0800_2026-12-14-14-31Z-0.log", nullptr, 0 },
        { "2026-01-01-10-00-0.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z-18446744073709551616.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z-.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z-+.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z--1.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z-1a.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Zx.log", nullptr, 0 },
        { "2026-01-01-10-00-.log", nullptr, 0 },
        { "2026-01-01-10-00x1.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31X.log", nullptr, 0 },
        { "UTC*0800_2026-12-14-14-31Z.log", nullptr, 0 },
        { "UTC+08a0_2026-12-14-14-31Z.log", nullptr, 0 },
        { "UTC+0800-2026-12-14-14-31Z.log", nullptr, 0 },
        { "utc+0800_2026-12-14-14-31Z.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14:31Z.log", nullptr, 0 },
        { "2026-01-01-10-0.log", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z.txt", nullptr, 0 },
        { "UTC+0800_2026-12-14-14-31Z.log.1", nullptr, 0 },
        { ".log", nullptr, 0 },
        { "notes.log", nullptr, 0 },
    };
    for (auto const& c : cases) {
        auto parsed = logging::parse_runtime_log_name(c.name);
        if (!c.key) {
            EXPECT_FALSE(parsed) << c.name;
            continue;
        }
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->key, c.key) << c.name;
        EXPECT_EQ(parsed->index, c.index) << c.name;
    }
}

std::vector<std::string> names(std::vector<logging::ParsedLogFile> const& files)
{
    std::vector<std::string> out;
    for (auto const& file : files)
        out.push_back(file.path.filename().string());
    return out;
}

TEST_F(LogTest, listing_orders_recognised_regular_files_by_key_then_index)
{
    // The directory does not exist yet, and that counts as an empty list, not an error.
    EXPECT_TRUE(logging::collect_parsed_log_files(logs()).value().empty());

    fs::create_directories(logs());
    for (char const* name : {
             "UTC-0500_2026-01-01-00-00Z.log", "UTC+0800_2026-12-14-14-31Z-10.log", "UTC+0800_2026-12-14-14-31Z.log",
             "UTC+0800_2026-12-14-14-31Z-2.log", "2026-01-01-10-00.log", "UTC+0800_2026-12-14-14-31Z-0.log",
             "readme.txt", "UTC+0900_2020-01-01-00-00Z.log\xff" ".log" })
        write_file(logs() / name, "x\n");
    // Both names are well formed, so only the entry type keeps this directory and the link below
    // out of the list.
    fs::create_directory(logs() / "UTC+0900_2030-01-01-00-00Z.log");
    fs::create_symlink(logs() / "readme.txt", logs() / "UTC+0900_2031-01-01-00-00Z.log");

    auto const files = logging::collect_parsed_log_files(logs());
    ASSERT_TRUE(files) << files.error();
    // Byte order, not time, decides: the legacy name starts with a digit and comes first, and the
    // "-0500" file comes last although its date is earlier than the "+0800" ones, because "-"
    // sorts after "+".
    EXPECT_EQ(names(*files),
        (std::vector<std::string> { "2026-01-01-10-00.log", "UTC+0800_2026-12-14-14-31Z.log",
            "UTC+0800_2026-12-14-14-31Z-2.log", "UTC+0800_2026-12-14-14-31Z-10.log",
            "UTC-0500_2026-01-01-00-00Z.log" }));
    EXPECT_EQ(files->at(3).key, "UTC+0800_2026-12-14-14-31Z");
    EXPECT_EQ(files->at(3).index, 10u);
    EXPECT_EQ(files->at(3).path, logs() / "UTC+0800_2026-12-14-14-31Z-10.log");

    // A regular file in place of the directory gives a different error from a missing one, and
    // must be reported.
    fs::remove_all(logs());
    write_file(logs(), "not a directory");
    auto const failed = logging::collect_parsed_log_files(logs());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
}

TEST(LogFiles, new_files_take_the_next_index_of_their_key)
{
    std::string const key = "UTC+0000_2026-12-14-14-31Z";
    // The path can stay empty because naming looks only at key and index.
    auto file = [](std::string key, std::uint64_t index) { return logging::ParsedLogFile { "", std::move(key), index }; };
    // Only indexes of the same key count: with 7 for this key and 20 for a later minute the next
    // is 8. At the largest index the number is repeated instead of wrapping to 0.
    struct Case {
        std::vector<logging::ParsedLogFile> files;
        std::string expected;
    } const cases[] = {
        { {}, key + ".log" },
        { { file("UTC+0000_2026-12-14-14-30Z", 4) }, key + ".log" },
        { { file(key, 0) }, key + "-1.log" },
        { { file(key, 0), file(key, 1) }, key + "-2.log" },
        { { file(key, 7), file("UTC+0000_2026-12-14-14-32Z", 20) }, key + "-8.log" },
        { { file(key, 18446744073709551615u) }, key + "-18446744073709551615.log" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(logging::new_log_file_name(c.files, key), c.expected);
}

TEST_F(LogTest, a_block_goes_to_the_newest_file_while_it_fits)
{
    fs::create_directories(logs());
    // This key sorts after the legacy name, so its file is the one that takes the next block.
    auto const newest = logs() / "UTC+0000_2020-01-01-00-00Z.log";
    write_file(logs() / "2019-01-01-00-00.log", "older\n");
    write_file(newest, std::string(5'242'000, 'x'));

    // 879 letters and a newline are 880 bytes, which brings 5,242,000 to exactly 5,242,880.
    // Reaching the limit is still allowed.
    ASSERT_TRUE(logging::write_serialized_logs(std::string(879, 'a') + "\n"));
    EXPECT_EQ(fs::file_size(newest), logging::MAX_LOG_FILE_BYTES);

    // The file is now full, so even two bytes start a new one. The listing before this write holds
    // two files, so nothing is deleted.
    ASSERT_TRUE(logging::write_serialized_logs("b\n"));
    auto const files = logging::collect_parsed_log_files(logs()).value();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(fs::file_size(newest), logging::MAX_LOG_FILE_BYTES);
    EXPECT_EQ(read_file(files.back().path), "b\n");
    EXPECT_TRUE(files.back().key.starts_with("UTC+0000_"));
}

TEST_F(LogTest, a_block_that_does_not_fit_starts_a_new_file_whole)
{
    fs::create_directories(logs());
    auto const newest = logs() / "UTC+0000_2020-01-01-00-00Z.log";
    write_file(newest, std::string(5'242'000, 'x'));

    // 1,000 more bytes would pass the limit by 120. The whole block moves to a new file and the
    // old one keeps its size.
    ASSERT_TRUE(logging::write_serialized_logs(std::string(999, 'a') + "\n"));
    EXPECT_EQ(fs::file_size(newest), 5'242'000u);

    // Larger than a file may grow, so it does not fit even the small file just started. It is
    // still written in one piece to a file of its own.
    std::string const huge = std::string(logging::MAX_LOG_FILE_BYTES + 10, 'h') + "\n";
    ASSERT_TRUE(logging::write_serialized_logs(huge));
    auto const files = logging::collect_parsed_log_files(logs()).value();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(read_file(files[1].path), std::string(999, 'a') + "\n");
    EXPECT_EQ(read_file(files[2].path), huge);
}

TEST_F(LogTest, files_started_in_the_same_minute_are_numbered)
{
    // 3,000,001 bytes: one block fits a file but two would make 6,000,002, so each write has to
    // start a new file.
    std::string const block = std::string(3'000'000, 'z') + "\n";
    // A minute turning mid-way changes the key; start over then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove_all(logs());
        std::string const key = logging::current_log_file_key();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(logging::write_serialized_logs(block));
        // A changed key means the files may belong to two minutes, and the numbering expected
        // below would not hold.
        if (logging::current_log_file_key() != key)
            continue;
        auto const files = logging::collect_parsed_log_files(logs()).value();
        EXPECT_EQ(names(files), (std::vector<std::string> { key + ".log", key + "-1.log", key + "-2.log" }));
        return;
    }
    FAIL() << "the minute kept turning";
}

// Returns void because ASSERT_EQ can only be used in such a function.
void set_modified(fs::path const& path, std::time_t seconds)
{
    // The first entry is the access time and the second the modification time, which is the one
    // pruning sorts by.
    timespec const times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(LogTest, retention_deletes_the_oldest_files_but_never_the_target)
{
    fs::create_directories(logs());
    struct File {
        char const* name;
        std::time_t modified;
    } const files[] = {
        { "2026-01-01-10-00.log", 1'000 },
        { "UTC+0000_2026-01-01-00-00Z.log", 3'000 },
        { "UTC+0000_2026-01-01-00-00Z-1.log", 2'000 },
        { "UTC+0000_2026-01-02-00-00Z.log", 5'000 },
        // The newest name, so it takes the next block, but the oldest time.
        { "UTC-0100_2026-01-01-00-00Z.log", 500 },
        // Never touched, however old.
        { "UTC+0000_2026-01-01-00-00Z-0.log", 1 },
        { "2026-01-01-10-00-0.log", 1 },
        { "keep.txt", 1 },
    };
    // The time is set after the write, because writing would reset it to now.
    for (auto const& file : files) {
        write_file(logs() / file.name, "old\n");
        set_modified(logs() / file.name, file.modified);
    }
    // Five names are recognised, so two have to go. By age the order is 500, 1,000, 2,000, 3,000,
    // 5,000: the first is the target and is skipped, and the files at 1,000 and 2,000 are deleted.
    ASSERT_TRUE(logging::write_serialized_logs("new\n"));

    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(logs()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    // Three recognised files, the target among them, and the three names the parser does not
    // accept.
    EXPECT_EQ(left,
        (std::vector<std::string> { "2026-01-01-10-00-0.log", "UTC+0000_2026-01-01-00-00Z-0.log",
            "UTC+0000_2026-01-01-00-00Z.log", "UTC+0000_2026-01-02-00-00Z.log", "UTC-0100_2026-01-01-00-00Z.log",
            "keep.txt" }));
    EXPECT_EQ(read_file(logs() / "UTC-0100_2026-01-01-00-00Z.log"), "old\nnew\n");
}

TEST_F(LogTest, after_a_rollover_three_old_files_stay_until_the_next_write)
{
    fs::create_directories(logs());
    char const* const old_files[] = {
        "UTC+0000_2020-01-01-00-00Z.log", "UTC+0000_2020-01-01-00-01Z.log", "UTC+0000_2020-01-01-00-02Z.log" };
    std::time_t modified = 1'000;
    for (char const* name : old_files) {
        // Filled to the limit, so no further byte fits and the next write must start a new file.
        write_file(logs() / name, std::string(logging::MAX_LOG_FILE_BYTES, 'o'));
        // The times rise with the names, so the lowest name is also the oldest file.
        set_modified(logs() / name, modified++);
    }
    // The listing before this write holds three files, which is not above the limit, so pruning
    // does not run and the new file makes four.
    ASSERT_TRUE(logging::write_serialized_logs("first\n"));
    EXPECT_EQ(logging::collect_parsed_log_files(logs()).value().size(), 4u);

    // Now four files are listed and the oldest goes. The block joins "first" in the newest file,
    // which has room, even if the minute has turned since.
    ASSERT_TRUE(logging::write_serialized_logs("second\n"));
    auto const files = logging::collect_parsed_log_files(logs()).value();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path.filename(), old_files[1]);
    EXPECT_EQ(read_file(files.back().path), "first\nsecond\n");
}

TEST_F(LogTest, an_empty_block_touches_nothing)
{
    ASSERT_TRUE(logging::write_serialized_logs(""));
    // Not even the parent folder was made, so the call returned before any directory work.
    EXPECT_FALSE(fs::exists(app_home()));
    // Without a home a real block fails, so success here shows that the empty check comes before
    // the directory lookup.
    unsetenv("HOME");
    EXPECT_TRUE(logging::write_serialized_logs(""));
}

TEST_F(LogTest, unusable_log_directories_fail_the_write_with_a_reason)
{
    unsetenv("HOME");
    EXPECT_EQ(logging::write_serialized_logs("x\n"), std::unexpected(std::string("failed to resolve log directory")));

    setenv("HOME", m_home.c_str(), 1);
    // The logs directory would lie below a regular file, so it can be neither listed nor created.
    write_file(app_home(), "a regular file where the data directory belongs");
    auto failed = logging::write_serialized_logs("x\n");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();

    // Not writable by anyone, root included.
    setenv("HOME", "/proc", 1);
    failed = logging::write_serialized_logs("x\n");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("/proc/.orvex-enterprise/logs"), std::string::npos) << failed.error();
}

TEST_F(LogTest, the_logs_directory_is_made_through_the_file_system_seam)
{
    // Wraps the real file system and counts the operations passing through, so the directories are
    // really made.
    file_io::FaultFs files(file_io::default_fs());
    auto made = logging::create_logs_dir(files);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, logs());
    EXPECT_TRUE(fs::is_directory(logs()));
    // More than one step, since the application directory and the logs directory below it are both
    // missing.
    EXPECT_GT(files.steps(), 1u);
    // Repeating the call on a directory that is already there must succeed as well.
    ASSERT_TRUE(logging::create_logs_dir(files));

    fs::remove_all(app_home());
    file_io::FaultFs failing(file_io::default_fs());
    // The first operation fails as if the disk were full, so nothing gets created.
    failing.fail_step(1, ENOSPC);
    made = logging::create_logs_dir(failing);
    ASSERT_FALSE(made);
    // The message names the full directory asked for, then the operation that failed and the
    // system's reason.
    EXPECT_EQ(made.error(), "failed to create log directory " + logs().string() + ": mkdir: " + std::strerror(ENOSPC));
    EXPECT_FALSE(fs::exists(logs()));

    unsetenv("HOME");
    EXPECT_EQ(logging::create_logs_dir(files), std::unexpected(std::string("failed to resolve log directory")));
}

TEST_F(LogTest, a_fifo_in_place_of_the_next_file_fails_instead_of_blocking)
{
    // The directory holds no regular log file, so the write has to pick the plain name of the
    // current minute, which is where the FIFO is put.
    fs::create_directories(logs());
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string const key = logging::current_log_file_key();
        fs::path const fifo = logs() / (key + ".log");
        // Clears the FIFO of an earlier attempt in the same minute, which would make mkfifo fail.
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Runs on its own thread so that the wait below can have a time limit.
        auto write = std::async(std::launch::async, [] { return logging::write_serialized_logs("x\n"); });
        ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the write hung";
        // If the minute turned, the write may have gone to a new regular file, and its result says
        // nothing about the FIFO.
        if (logging::current_log_file_key() != key)
            continue;
        auto const result = write.get();
        ASSERT_FALSE(result);
        // A FIFO without a reader refuses a non-blocking open for writing, so the error has to
        // name its path.
        EXPECT_NE(result.error().find(fifo.string()), std::string::npos) << result.error();
        return;
    }
    FAIL() << "the minute kept turning";
}

} // namespace
