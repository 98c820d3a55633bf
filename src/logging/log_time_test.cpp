/*
 * Pins down the exact texts for timestamps, zones and file keys using fixed instants, so those
 * tables do not depend on the machine's clock or zone. The last test is the exception: it sets TZ
 * for the process, asks the C library for the offset, and leaves the last zone in place.
 */
#include "logging/log_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono;

// The arguments are UTC calendar values; the offset under test is passed separately.
logging::LogTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0)
{
    return sys_days { year { y } / month { mo } / day { d } } + hours { h } + minutes { mi } + seconds { s }
    + nanoseconds { ns };
}

TEST(LogTime, timestamps_are_rfc3339_at_the_given_offset)
{
    // Besides fractions, the rows cover shifts across a date: 02:00 on 1 January less 5:30 falls
    // in the previous year, and 23:00 on 28 February 2024 plus an hour lands on the leap day. 3601
    // and -45 are not whole minutes, so they give the fixed epoch text.
    struct Case {
        logging::LogTime when;
        int offset;
        char const* expected;
    } const cases[] = {
        { at(2026, 12, 14, 14, 31, 5), 0, "2026-12-14T14:31:05Z" },
        { at(2026, 12, 14, 14, 31, 5, 500'000'000), 0, "2026-12-14T14:31:05.5Z" },
        { at(2026, 12, 14, 14, 31, 5, 123'456'000), 0, "2026-12-14T14:31:05.123456Z" },
        { at(2026, 12, 14, 14, 31, 5, 120'000'000), 0, "2026-12-14T14:31:05.12Z" },
        { at(2026, 12, 14, 14, 31, 5, 1), 0, "2026-12-14T14:31:05.000000001Z" },
        { at(2026, 12, 14, 14, 31, 5, 999'999'999), 0, "2026-12-14T14:31:05.999999999Z" },
        { at(2026, 12, 14, 14, 31, 5), 8 * 3600, "2026-12-14T22:31:05+08:00" },
        { at(2026, 12, 14, 14, 31, 5, 10'000'000), -1800, "2026-12-14T14:01:05.01-00:30" },
        { at(2026, 1, 1, 2, 0, 0), -(5 * 3600 + 1800), "2025-12-31T20:30:00-05:30" },
        { at(2024, 2, 28, 23, 0, 0), 3600, "2024-02-29T00:00:00+01:00" },
        { at(1970, 1, 1, 0, 0, 0), 25 * 3600 + 59 * 60, "1970-01-02T01:59:00+25:59" },
        { at(2026, 12, 14, 14, 31, 5), 3601, "1970-01-01T00:00:00Z" },
        { at(2026, 12, 14, 14, 31, 5), -45, "1970-01-01T00:00:00Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(logging::format_log_timestamp(c.when, c.offset), c.expected) << c.expected;
}

TEST(LogTime, time_zones_and_file_keys)
{
    // -1800 has zero hours but must keep its minus sign.
    struct Case {
        int offset;
        char const* zone;
    } const zones[] = {
        { 0, "UTC+0000" }, { 8 * 3600, "UTC+0800" }, { -(5 * 3600 + 1800), "UTC-0530" }, { -1800, "UTC-0030" },
        { 5 * 3600 + 2700, "UTC+0545" }, { 25 * 3600 + 59 * 60 + 59, "UTC+2559" }, { -12 * 3600, "UTC-1200" },
    };
    for (auto const& c : zones)
        EXPECT_EQ(logging::format_time_zone(c.offset), c.zone) << c.offset;

    // The date and time part is UTC, whatever the offset.
    EXPECT_EQ(logging::log_file_key(at(2026, 12, 14, 14, 31, 59, 900'000'000), 8 * 3600), "UTC+0800_2026-12-14-14-31Z");
    // The key keeps 03-04 rather than the local 02-34, and pads the single-digit month and day.
    EXPECT_EQ(logging::log_file_key(at(2027, 1, 5, 3, 4, 0), -1800), "UTC-0030_2027-01-05-03-04Z");
}

TEST(LogTime, local_offset_follows_the_c_library)
{
    // POSIX TZ strings count hours west of UTC, so their sign is the reverse of the offset:
    // "<+0545>-5:45" gives 20700. The part in angle brackets is only the zone's name.
    struct Case {
        char const* tz;
        int offset;
    } const cases[] = {
        { "UTC0", 0 }, { "<-0030>0:30", -1800 }, { "<+0545>-5:45", 5 * 3600 + 2700 }, { "<-05>5", -5 * 3600 },
    };
    std::time_t const now = std::time(nullptr);
    for (auto const& c : cases) {
        setenv("TZ", c.tz, 1);
        // localtime_r need not look at TZ again by itself, so a changed value requires tzset.
        tzset();
        EXPECT_EQ(logging::local_utc_offset_seconds(now), c.offset) << c.tz;
    }
    setenv("TZ", "<+0800>-8", 1);
    tzset();
    // The current time is unknown, so only the zone prefix and the length are checked: 8
    // characters of zone and 18 for the rest.
    std::string const key = logging::current_log_file_key();
    EXPECT_TRUE(key.starts_with("UTC+0800_")) << key;
    EXPECT_EQ(key.size(), 26u);
}

} // namespace
