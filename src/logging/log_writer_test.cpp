/*
 * Drives log entries through the direct, queued and held write routes and reads the lines back
 * from the log directory, parsing them to check keys, cleaning, escaping and order. Direct writes
 * can be checked as soon as they return, while queued ones need polling or a drain, because a
 * background thread appends them. That thread and its queue belong to the process, not to a single
 * test, and last until the process ends. Some tests hold LOG_WRITE_LOCK to stall the writer, which
 * makes a full queue or pending entries reproducible.
 */
#include "logging/log.h"
#include "logging/log_cleaning.h"
#include "logging/log_config.h"
#include "logging/log_files.h"
#include "logging/log_test_support.h"
#include "logging/log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

namespace {

namespace fs = std::filesystem;
using logging::LogInput;
using logging::testing::eventually;
using logging::testing::LogTest;
using logging::testing::read_log_lines;
using nlohmann::json;
using nlohmann::ordered_json;

// Sets just level, source and event, so the other fields keep their defaults and stay out of the
// line or take its fallback values. A level of nullopt is passed on as absent, which
// serialize_log_batch turns into "info".
LogInput entry(std::optional<std::string> level, std::string event = "test.event")
{
    return { .level = std::move(level), .source = "frontend", .event = std::move(event) };
}

// dddd-dd-ddTdd:dd:dd, a fraction without trailing zeros if any, then Z.
bool is_utc_timestamp(std::string const& text)
{
    // A 'd' stands for one digit; the other characters, 'T' included, must match literally.
    std::string_view const shape = "dddd-dd-ddTdd:dd:dd";
    // At least 20 characters, the 19 of the shape and the 'Z'. This also keeps text[i] in range in
    // the loop and the length passed to substr below from wrapping round.
    if (text.size() < shape.size() + 1 || !text.ends_with('Z'))
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    // What lies between the seconds and the 'Z'. For "2024-01-02T03:04:05.25Z", 23 characters
    // long, this takes 23 - 19 - 1 = 3 characters from index 19, giving ".25".
    std::string_view fraction = std::string_view(text).substr(shape.size(), text.size() - shape.size() - 1);
    if (fraction.empty())
        return true;
    // A dot and one to nine digits. A lone "." is too short, and ".250" fails because of its last
    // zero.
    return fraction.size() >= 2 && fraction.size() <= 10 && fraction[0] == '.' && fraction.back() != '0'
        && std::all_of(fraction.begin() + 1, fraction.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Parses into ordered_json because plain json sorts the keys of its objects, which would hide a
// line written in the wrong order.
std::vector<std::string> keys_in_written_order(std::string const& line)
{
    std::vector<std::string> keys;
    ordered_json const parsed = ordered_json::parse(line);
    for (auto const& [key, value] : parsed.items())
        keys.push_back(key);
    return keys;
}

TEST_F(LogTest, a_minimal_entry_has_exactly_the_fixed_keys)
{
    ASSERT_TRUE(logging::write_log(entry(std::nullopt)));
    auto const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    // The optional texts and the null data leave no key behind, not even an empty one. Component,
    // level and the time fields appear although the entry didn't set them.
    EXPECT_EQ(keys_in_written_order(lines[0]),
        (std::vector<std::string> { "component", "event", "level", "source", "timeZone", "ts", "tsLocal" }));
    json const line = json::parse(lines[0]);
    EXPECT_EQ(line["component"], "app");
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["source"], "frontend");
    EXPECT_EQ(line["event"], "test.event");
    // Holds when the test runs in a zone with no offset from UTC.
    EXPECT_EQ(line["timeZone"], "UTC+0000");
    EXPECT_TRUE(is_utc_timestamp(line["ts"])) << line["ts"];
    // Both texts come from one clock reading, so with an offset of zero they must agree down to
    // the fraction. Two separate readings could differ.
    EXPECT_EQ(line["tsLocal"], line["ts"]);
    // Compact, one line feed.
    EXPECT_EQ(lines[0].find(' '), std::string::npos);
}

TEST_F(LogTest, every_field_is_cleaned_and_written_in_byte_order)
{
    std::string const long_text = std::string(2100, 'm');
    // The padded texts show trimming, " WARNING " shows that a level is normalised after it, and
    // the 2100-byte message is long enough to be cut. In data, the secret keys differ in case and
    // in the type of their value, since redaction goes by the key alone: even the number 3 under
    // next_token is replaced.
    LogInput const full {
        .level = " WARNING ",
        .source = "  frontend ",
        .component = " chat ",
        .event = " chat.sent ",
        .message = long_text,
        .category = "network",
        .outcome = "ok",
        .traceId = "t-1",
        .sessionId = "s-1",
        .requestId = "r-1",
        .mode = "agent",
        .workspace = "/w",
        .actor = "user",
        .target = "gateway",
        .data = { { "request", { { "apiKey", "k" }, { "Authorization", { "Bearer x" } }, { "next_token", 3 },
                                  { "name", "  Ada  " } } } },
    };
    ASSERT_TRUE(logging::write_log(full));
    auto const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_in_written_order(lines[0]),
        (std::vector<std::string> { "actor", "category", "component", "data", "event", "level", "message", "mode",
            "outcome", "requestId", "sessionId", "source", "target", "timeZone", "traceId", "ts", "tsLocal",
            "workspace" }));
    json const line = json::parse(lines[0]);
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["source"], "frontend");
    EXPECT_EQ(line["component"], "chat");
    EXPECT_EQ(line["event"], "chat.sent");
    EXPECT_EQ(line["message"], long_text.substr(0, 2000) + std::string(logging::TRUNCATION_MARK));
    // The order inside data is byte order too, so "Authorization" comes before "apiKey": 'A' is
    // 0x41 and 'a' is 0x61. The comparison uses the raw line because parsing would lose that
    // order.
    EXPECT_NE(lines[0].find(
                  R"("data":{"request":{"Authorization":"[REDACTED]","apiKey":"[REDACTED]","name":"Ada","next_token":"[REDACTED]"}})"),
        std::string::npos)
        << lines[0];
}

TEST(LogLine, data_reads_as_the_json_library_writes_its_cleaned_copy)
{
    // Both routes of LineWriter::value are covered. Floating-point numbers and keys outside ASCII
    // make append_redacted_json give up, sometimes after writing part of the value, and that part
    // must be cut off before the library's text is added. The other values stay on the shortcut.
    // The length 13 in "escapes" takes in the literal's closing NUL, so the text holds a zero byte
    // as well.
    json const values[] = {
        json::object(),
        json::array(),
        { { "a", nullptr }, { "b", true }, { "c", false }, { "d", -42 }, { "e", 18446744073709551615u }, { "f", 0 } },
        { { "nested", { { "password", { { "inner", "x" } } }, { "list", { 1, "two", nullptr, { { "apiKey", "k" } } } } } } },
        { { "floats", { 1.5, -0.0, 1e300, 0.1, 3.0 } } },
        { { "text", "  padded  " }, { "escapes", std::string("q\"b\\n\nt\tc\x01\x1f\x7f", 13) }, { "wide", "caf\u00e9 \u2026" } },
        { { "long", std::string(2500, 'x') }, { "long wide", std::string(1500, 'x') + std::string(700, 'y') + "\u00e9" } },
        { { "broken", "v\xfe\xff" }, { "access_token", "t" }, { "Refresh-Token", { 1, 2 } } },
        { { "ke\ty", "tab in the key" }, { "k\u00e9y", "not ASCII" } },
        { { "na\xffme", "invalid key" } },
        json::array({ "top", 7, json::array({ json::object() }) }),
        "a bare text",
        2.25,
    };
    for (json const& value : values) {
        LogInput const entry { .source = "s", .event = "e", .data = value };
        auto const line = logging::serialize_log_batch({ &entry, 1 });
        ASSERT_TRUE(line);
        // Only the start of the line is compared, as the timestamps further on change with each
        // run. Component comes straight before data because actor and category are absent, and the
        // closing comma proves that nothing is left over after the value.
        std::string const expected
            = "{\"component\":\"app\",\"data\":" + logging::redact_value(value).dump(-1, ' ', false, json::error_handler_t::replace) + ",";
        EXPECT_EQ(line->substr(0, expected.size()), expected) << value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

TEST_F(LogTest, texts_are_escaped_exactly_as_the_json_library_escapes_them)
{
    // The offsets matter because next_escape reads eight bytes at a time and resumes right after
    // each escape. With the "<" added below, the \x1f behind 21 letters sits at index 22, inside
    // the word at 16 to 23. The next scan starts at 23, so its words are 23 to 30, 31 to 38 and 39
    // to 46, and the last holds the \x10 at 43. The \x7f must come through unescaped. The text
    // with \0 needs its length of 15, or it would end at that byte.
    std::string const texts[] = {
        "plain",
        "quote \" backslash \\ slash /",
        "tab\there\nnew line\r\f\b",
        std::string("nul \0 and \x01 \x1f \x7f", 15),
        "caf\u00e9 \u2026 \U0001F600",
        "12345678\"2345678\\2345678\n",
        std::string(37, 'x') + "\"",
        // Inside long runs, where bytes are scanned eight at a time.
        std::string(21, 'a') + "\x1f" + std::string(20, 'b') + "\x10" + std::string(20, 'c') + "\x7f",
        std::string(19, 'a') + "\\" + std::string(13, 'b') + "\"" + std::string(30, 'c'),
    };
    for (auto const& text : texts) {
        // Clears the lines of the previous text so that exactly one can be expected. The next
        // write has to create the directory again.
        fs::remove_all(logs());
        // The angle brackets keep whitespace at either end of a text, such as the final line feed
        // of one of them, from being trimmed before it reaches the escaping.
        ASSERT_TRUE(logging::write_log({ .source = "s", .event = "e", .message = "<" + text + ">" }));
        auto const lines = read_log_lines(logs());
        ASSERT_EQ(lines.size(), 1u);
        std::string const expected = "\"message\":" + json("<" + text + ">").dump();
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
        EXPECT_EQ(json::parse(lines[0])["message"], "<" + text + ">");
    }
}

TEST_F(LogTest, levels_components_and_empty_fields_follow_the_line_rules)
{
    // Expected lists just the keys worth comparing, and absent those that must not occur at all.
    // An empty expected is a null json, over which items() yields nothing. Component and the
    // optional texts differ on purpose: a component given as "" is kept, and only a missing one
    // gets the default, while a blank message or target is dropped.
    struct Case {
        char const* name;
        LogInput input;
        json expected; // the keys checked
        std::vector<std::string> absent;
    } const cases[] = {
        { "unknown level", entry("Trace"), { { "level", "info" }, { "component", "app" } }, {} },
        { "audit defaults its component", entry("audit"), { { "level", "audit" }, { "component", "audit" } }, {} },
        { "empty component stays empty", { .level = "error", .source = "s", .component = "", .event = "e" },
            { { "component", "" } }, {} },
        { "blank texts are left out", { .source = "s", .event = "e", .message = "   ", .traceId = "", .target = "\t" },
            {}, { "message", "traceId", "target" } },
        { "null data is left out", { .source = "s", .event = "e", .data = nullptr }, {}, { "data" } },
        { "data keeps its type", { .source = "s", .event = "e", .data = 42 }, { { "data", 42 } }, {} },
        { "empty source and event", { .source = " ", .event = "" }, { { "source", "" }, { "event", "" } }, {} },
    };
    for (auto const& c : cases) {
        fs::remove_all(logs());
        ASSERT_TRUE(logging::write_log(c.input)) << c.name;
        auto const lines = read_log_lines(logs());
        ASSERT_EQ(lines.size(), 1u) << c.name;
        json const line = json::parse(lines[0]);
        for (auto const& [key, value] : c.expected.items())
            EXPECT_EQ(line[key], value) << c.name << ": " << key;
        for (auto const& key : c.absent)
            EXPECT_FALSE(line.contains(key)) << c.name << ": " << key;
    }
}

TEST_F(LogTest, entries_below_the_enabled_levels_are_dropped)
{
    for (char const* level : { "debug", "DEBUG ", "info", "audit", "error", "warn" })
        ASSERT_TRUE(logging::write_log(entry(level)));
    // Info, audit, error and warn remain. "DEBUG " has to be recognised as debug despite its case
    // and space; taken for an unknown level it would become info and make five lines.
    EXPECT_EQ(read_log_lines(logs()).size(), 4u);
}

TEST_F(LogTest, the_configured_levels_decide_what_is_written)
{
    fs::create_directories(app_home());
    logging::testing::write_file(app_home() / "config.json", R"({"logLevels": "debug,error"})");
    // Each event repeats the level it was logged with, so the list below tells which levels got
    // through. Audit has no exemption: when the configured list leaves it out, it is dropped like
    // the rest.
    for (char const* level : { "debug", "info", "warning", "error", "audit" })
        ASSERT_TRUE(logging::write_log(entry(level, level)));
    std::vector<std::string> events;
    for (auto const& line : read_log_lines(logs()))
        events.push_back(json::parse(line)["event"]);
    EXPECT_EQ(events, (std::vector<std::string> { "debug", "error" }));

    // The runtime setting has to win over config.json, which is still in place and doesn't list
    // warn.
    logging::set_runtime_log_config(true, std::vector<std::string> { "warn" });
    ASSERT_TRUE(logging::write_log(entry("warning", "later")));
    EXPECT_EQ(json::parse(read_log_lines(logs()).back())["event"], "later");
}

TEST_F(LogTest, the_local_offset_is_written_beside_utc)
{
    // POSIX counts offsets as positive west of Greenwich, so 0:30 means half an hour behind UTC.
    // The angle brackets allow a sign and digits in the zone's name. An offset of less than an
    // hour is the telling case: -1800 / 3600 is 0 in integer division, so a sign taken from the
    // hours would be lost.
    setenv("TZ", "<-0030>0:30", 1);
    tzset();
    ASSERT_TRUE(logging::write_log(entry("info")));
    json const line = json::parse(read_log_lines(logs()).at(0));
    EXPECT_EQ(line["timeZone"], "UTC-0030");
    EXPECT_TRUE(line["tsLocal"].get<std::string>().ends_with("-00:30")) << line["tsLocal"];
    EXPECT_TRUE(line["ts"].get<std::string>().ends_with("Z")) << line["ts"];
    // The zone is also part of the log file's key, so a change of offset shows in the files as
    // well as in the lines.
    EXPECT_TRUE(logging::collect_parsed_log_files(logs()).value().at(0).key.starts_with("UTC-0030_"));
}

TEST_F(LogTest, invalid_utf8_from_native_writers_is_written_replaced)
{
    LogInput input = entry("info");
    input.message = "path /tmp/\xff";
    // The key isn't ASCII, so this object goes through the library's dump, whose replace handler
    // puts U+FFFD for the bad byte. With its default strict handler, dump would throw.
    input.data = { { "na\xffme", "v\xfe" } };
    ASSERT_TRUE(logging::write_log(input));
    json const line = json::parse(read_log_lines(logs()).at(0));
    EXPECT_EQ(line["message"], "path /tmp/\uFFFD");
    EXPECT_EQ(line["data"], json({ { "na\uFFFDme", "v\uFFFD" } }));
}

TEST_F(LogTest, write_failures_come_back_as_text_without_throwing)
{
    // A plain file where the home directory belongs makes creating the log directory beneath it
    // fail.
    logging::testing::write_file(app_home(), "");
    auto const result = logging::write_log(entry("error"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Not a directory"), std::string::npos) << result.error();
    // A filtered entry never reaches the disk, so it cannot fail.
    EXPECT_TRUE(logging::write_log(entry("debug")));
}

TEST_F(LogTest, concurrent_writers_never_tear_or_interleave_lines)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 600;
    // Lines of about 2 KiB, so the run also crosses a file boundary.
    std::string const padding(2000, 'p');
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // The index t is copied because the loop changes it while the threads run. What is
        // captured by reference outlives them, as they are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Names the line by thread and index, "3.17" for example, so that it can be traced
                // back to its writer. The remainder of i by 3 then picks the native, direct or
                // queued route, which mixes all three within each thread.
                std::string const event = std::to_string(t) + "." + std::to_string(i);
                if (i % 3 == 0) {
                    logging::log_with_level(logging::NativeLevel::Warn, "desktop-app", event, padding);
                } else if (i % 3 == 1) {
                    LogInput input = entry("info", event);
                    input.data = { { "padding", padding }, { "secret", "s" } };
                    ASSERT_TRUE(logging::write_log(input));
                } else {
                    std::vector<LogInput> const batch = { entry("info", event) };
                    // A full queue rejects the batch; try again until it is taken.
                    while (!logging::enqueue_logs(batch))
                        std::this_thread::yield();
                }
            }
        });
    }
    for (auto& writer : writers)
        writer.join();

    std::size_t const expected = THREADS * PER_THREAD;
    // Joining the threads proves only that the batches were accepted; the writer may still have
    // some of them to append.
    ASSERT_TRUE(eventually([&] { return read_log_lines(logs()).size() >= expected; }));
    auto const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), expected);
    EXPECT_GE(logging::collect_parsed_log_files(logs()).value().size(), 2u);

    // One flag for each thread and index. With exactly 4800 lines and no flag set twice, no entry
    // can be missing either.
    std::vector<std::vector<bool>> seen(THREADS, std::vector<bool>(PER_THREAD));
    for (auto const& text : lines) {
        // With exceptions off, a torn line parses to a discarded value, which isn't an object, so
        // the assertion can print the start of the text instead of ending the test by a throw.
        json const line = json::parse(text, nullptr, false);
        ASSERT_TRUE(line.is_object()) << text.substr(0, 200);
        std::string const event = line["event"];
        int const t = std::stoi(event.substr(0, event.find('.')));
        int const i = std::stoi(event.substr(event.find('.') + 1));
        ASSERT_FALSE(seen[t][i]) << event;
        seen[t][i] = true;
        if (i % 3 == 1) {
            EXPECT_EQ(line["data"]["secret"], "[REDACTED]");
            // The padding must come back whole, so its 2000 bytes have to stay within the length
            // that cleaning leaves uncut.
            EXPECT_EQ(line["data"]["padding"], padding);
        }
        if (i % 3 == 0) {
            EXPECT_EQ(line["source"], logging::NATIVE_LOG_SOURCE);
        }
    }
}

// The batch writer thread, found by its name among this process's threads.
int batch_writer_threads()
{
    int count = 0;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        // The kernel keeps 15 bytes of a thread's name, and comm ends with a line feed, so the
        // text has to match the shortened name set in log_batch_sender.
        if (logging::testing::read_file(task.path() / "comm") == "orvex-log-write\n")
            ++count;
    }
    return count;
}

TEST_F(LogTest, an_empty_batch_is_accepted_without_starting_the_writer)
{
    EXPECT_EQ(logging::enqueue_logs({}), 0u);
    // Holds only in a process where nothing has started the writer before, since the thread, once
    // started, runs until the process ends.
    EXPECT_EQ(batch_writer_threads(), 0);
}

TEST_F(LogTest, the_first_batches_from_many_threads_start_one_writer)
{
    std::vector<std::thread> producers;
    std::atomic<int> accepted = 0;
    for (int t = 0; t < 8; ++t) {
        producers.emplace_back([&, t] {
            std::vector<LogInput> const batch = { entry("info", "batch." + std::to_string(t)), entry("warn") };
            if (logging::enqueue_logs(batch) == 2u)
                ++accepted;
        });
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_EQ(accepted, 8);
    // No waiting is needed: log_batch_sender names the thread before it releases its lock, so an
    // accepted batch implies that the name is set. Creating the queue under that same lock keeps
    // racing producers from starting a second writer.
    EXPECT_EQ(batch_writer_threads(), 1);
    EXPECT_TRUE(eventually([&] { return read_log_lines(logs()).size() == 16; }));
}

TEST_F(LogTest, batch_limits_reject_the_whole_batch)
{
    std::vector<LogInput> const too_many(201, entry("info"));
    EXPECT_EQ(logging::enqueue_logs(too_many),
        std::unexpected(std::string("log batch exceeds maximum entry count: 201 > 200")));
    // The limit itself is allowed; only the 201st entry tips the batch over.
    std::vector<LogInput> const most(200, entry("info"));
    EXPECT_EQ(logging::enqueue_logs(most), 200u);

    // Exactly 2,097,152 bytes with the line feed, the largest block accepted. It counts as one
    // line, which together with the 200 entries above makes the 201 awaited at the end; the two
    // refused batches add none.
    std::string const largest = std::string(logging::MAX_LOG_BATCH_BYTES - 1, 'b') + "\n";
    EXPECT_TRUE(logging::enqueue_log_block(largest));
    EXPECT_EQ(logging::enqueue_log_block(largest + "x"),
        std::unexpected(std::string("log batch exceeds maximum byte size: 2097153 > 2097152")));
    ASSERT_TRUE(eventually([&] { return read_log_lines(logs()).size() == 201; }));
}

TEST_F(LogTest, a_batch_of_disabled_entries_counts_but_writes_nothing)
{
    std::vector<LogInput> const hidden(3, entry("debug", "hidden"));
    EXPECT_EQ(logging::enqueue_logs(hidden), 3u);
    std::vector<LogInput> const shown = { entry("info", "shown") };
    // The queue is first in, first out with a single consumer, so once this entry is on disk the
    // hidden batch has been dealt with. Finding one line then proves that the hidden entries wrote
    // nothing, not that they are late.
    EXPECT_EQ(logging::enqueue_logs(shown), 1u);
    ASSERT_TRUE(eventually([&] { return !read_log_lines(logs()).empty(); }));
    auto const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["event"], "shown");
}

TEST_F(LogTest, a_full_queue_rejects_at_once)
{
    std::vector<LogInput> const batch = { entry("info") };
    std::size_t accepted = 0;
    std::expected<std::size_t, std::string> result;
    {
        // With the write lock held the writer can take at most one block off
        // the queue, so the queue fills.
        std::lock_guard hold(logging::LOG_WRITE_LOCK);
        // The bound of 100 ends the loop should the queue fail to refuse. The result would then
        // hold a count, and the comparison below would fail instead of the test hanging.
        while ((result = logging::enqueue_logs(batch)) && accepted < 100)
            ++accepted;
    }
    EXPECT_EQ(result, std::unexpected(std::string("log batch queue is full")));
    // The queue holds 64 blocks. One more fits if the writer took a block off before it stopped at
    // the lock, so the count depends on timing and may be 65.
    EXPECT_TRUE(accepted == logging::LOG_BATCH_QUEUE_CAPACITY || accepted == logging::LOG_BATCH_QUEUE_CAPACITY + 1)
        << accepted;
    EXPECT_TRUE(eventually([&] { return read_log_lines(logs()).size() == accepted; }));
    EXPECT_EQ(logging::enqueue_logs(batch), 1u);
}

TEST_F(LogTest, a_failed_background_write_is_reported_on_stderr)
{
    logging::testing::write_file(app_home(), "");
    logging::testing::StderrCapture capture;
    std::vector<LogInput> const batch = { entry("info") };
    ASSERT_EQ(logging::enqueue_logs(batch), 1u);
    // The report is written in one piece that ends with a line feed, so this waits for the whole
    // message before its text is examined.
    ASSERT_TRUE(eventually([&] { return capture.text().ends_with("\n"); }));
    std::string const text = capture.text();
    EXPECT_TRUE(text.starts_with("[logging] background batch write failed: failed to create log directory "))
        << text;
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    // The writer goes on with later blocks.
    fs::remove(app_home());
    ASSERT_EQ(logging::enqueue_logs(batch), 1u);
    EXPECT_TRUE(eventually([&] { return read_log_lines(logs()).size() == 1; }));
}

TEST_F(LogTest, draining_waits_for_queued_batches_and_gives_up_at_its_limit)
{
    // With a limit of zero this passes only if there is nothing to wait for.
    EXPECT_TRUE(logging::drain_log_batches(std::chrono::milliseconds(0))) << "nothing was ever queued";
    std::vector<LogInput> const batch = { entry("info", "first"), entry("warn", "second") };
    {
        // The writer is held up at the file lock, so the batches stay pending.
        std::lock_guard hold(logging::LOG_WRITE_LOCK);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(logging::enqueue_logs(batch), 2u);
        // Ten batches are pending and the writer can't finish even the first, so the wait runs out
        // after 50 ms. Giving up loses nothing: the second drain finds all 20 lines.
        EXPECT_FALSE(logging::drain_log_batches(std::chrono::milliseconds(50)));
    }
    // No polling: once the drain returns, every line is in the file.
    ASSERT_TRUE(logging::drain_log_batches(std::chrono::seconds(20)));
    std::vector<std::string> const lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 20u);
    // The last line must be the second entry of a batch, which shows that entries keep their order
    // within a block.
    EXPECT_EQ(json::parse(lines.back())["event"], "second");
}

TEST_F(LogTest, later_entries_keep_their_order_and_go_ahead_of_the_next_write)
{
    {
        // The writer is held up at the file lock, so the entries stay held.
        std::lock_guard hold(logging::LOG_WRITE_LOCK);
        for (char const* event : { "first", "second", "third" })
            ASSERT_TRUE(logging::write_log_later(entry("info", event)));
        // A disabled entry serialises to an empty block, and write_log_later returns before
        // holding anything, so this one must not turn up in the final list.
        ASSERT_TRUE(logging::write_log_later(entry("debug", "dropped")));
        EXPECT_TRUE(logging::testing::read_log_files(logs()).empty());
    }
    // By now the woken writer may be running too. Whichever of the two gets the lock first has to
    // put the held lines ahead of "fourth", so the expected order doesn't depend on who wins.
    ASSERT_TRUE(logging::write_log(entry("warn", "fourth")));
    // On its own, a held entry still reaches the file.
    ASSERT_TRUE(logging::write_log_later(entry("info", "fifth")));
    // No write follows "fifth", so only the wake sent to the writer thread can bring it to disk.
    ASSERT_TRUE(eventually([&] { return logging::testing::read_log_files(logs()).size() >= 5; }));
    std::vector<std::string> events;
    for (auto const& line : logging::testing::read_log_files(logs()))
        events.push_back(json::parse(line)["event"]);
    EXPECT_EQ(events, (std::vector<std::string> { "first", "second", "third", "fourth", "fifth" }));
}

TEST_F(LogTest, held_entries_are_written_when_the_process_returns_from_main)
{
    // The statement runs in a child process, so the exit handler and the writer thread it sets up
    // belong to the child. std::exit runs the atexit handlers just as a return from main does,
    // whereas _Exit would skip them. The empty pattern accepts whatever the child prints on
    // stderr.
    EXPECT_EXIT(
        {
            for (char const* event : { "first", "second" })
                (void)logging::write_log_later(entry("info", event));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> events;
    // The child has ended by now, so its lines are either in the file or lost, and no polling is
    // needed.
    for (auto const& line : logging::testing::read_log_files(logs()))
        events.push_back(json::parse(line)["event"]);
    EXPECT_EQ(events, (std::vector<std::string> { "first", "second" }));
}

} // namespace
