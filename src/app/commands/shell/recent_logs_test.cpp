/*
 * Checks line counting, the bounds on the file count, the zip bundle and the exact JSON text. The
 * file records are built in memory, so no test here lists or reads a log directory.
 */
#include "app/commands/shell/recent_logs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace logging {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

TEST(RecentLogs, counts_lines_that_hold_more_than_white_space)
{
    struct Case {
        std::string_view contents;
        std::uint64_t lines;
    };
    // In the last case the form feed alone is a blank line, and the two bytes of the accented
    // letter are both outside ASCII white space, giving one line.
    for (Case c : std::initializer_list<Case> { { "", 0 }, { "{}\n{}\n{}\n\n", 3 }, { "{}\n \t\r\n{}", 2 }, { "\n\n", 0 },
             { "x", 1 }, { "\f\n\xc3\xa9", 1 } })
        EXPECT_EQ(count_log_lines(bytes(c.contents)), c.lines) << c.contents;
}

TEST(RecentLogs, bounds_the_number_of_files)
{
    EXPECT_EQ(recent_log_file_count(std::nullopt), 10u);
    EXPECT_EQ(recent_log_file_count(0), 1u);
    EXPECT_EQ(recent_log_file_count(2), 2u);
    EXPECT_EQ(recent_log_file_count(500), 200u);
    // The largest 64-bit value must still end at the upper bound, not wrap on the way.
    EXPECT_EQ(recent_log_file_count(18446744073709551615u), 200u);
}

TEST(RecentLogs, the_zip_bundle_names_its_key_and_sums_the_lines)
{
    std::vector<RecentRuntimeLogFile> files {
        { "UTC+0000_2026-01-01-10-00Z.log", bytes("{}\n{}\n"), 2 },
        { "UTC+0000_2026-01-01-10-01Z.log", bytes("{}\n"), 1 },
    };
    auto bundle = zip_recent_logs(files, "UTC+0800_2026-12-14-14-31Z");
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->fileName, "recent-logs-UTC+0800_2026-12-14-14-31Z.zip");
    EXPECT_EQ(bundle->mimeType, "application/zip");
    EXPECT_EQ(bundle->lineCount, 3u);
    // Zip files with entries start with the letters PK, so this tells a real archive from an empty
    // buffer.
    EXPECT_EQ(std::string(bundle->bytes.begin(), bundle->bytes.begin() + 2), "PK");

    EXPECT_EQ(zip_recent_logs({}, "k").error(), "no recent runtime logs available");
}

TEST(RecentLogs, answers_are_json_with_bytes_as_numbers_in_key_order)
{
    // The values sit where the decimal text changes length, 9 to 10 and 99 to 100, and at both
    // ends of a byte.
    std::vector<RecentRuntimeLogFile> files { { "a.log", { 0, 9, 10, 99, 100, 255 }, 1 } };
    EXPECT_EQ(recent_log_files_json(files), R"([{"fileName":"a.log","bytes":[0,9,10,99,100,255],"lineCount":1}])");
    EXPECT_EQ(recent_log_files_json({}), "[]");
    RecentLogsZipBundle bundle { "recent-logs-k.zip", "application/zip", { 80, 75 }, 7 };
    EXPECT_EQ(recent_logs_zip_json(bundle),
        R"({"fileName":"recent-logs-k.zip","mimeType":"application/zip","bytes":[80,75],"lineCount":7})");
}

} // namespace
} // namespace logging
