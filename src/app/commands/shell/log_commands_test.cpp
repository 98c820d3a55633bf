/*
 * Sends the log commands through the dispatcher as JSON text and checks both the reply and what
 * lands on disk. The run helpers turn the responder's callbacks into one blocking Reply, so a test
 * reads the same whether a command answers at once or from a worker. The fixture supplies the home
 * and log directories, and make_files fills the latter with known names. Background writes need
 * polling with eventually; append_log and the read commands are checked straight after their
 * reply.
 */
#include "app/commands/shell/log_commands.h"

#include <future>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>

#include <sys/wait.h>

#include "app/dispatch/dispatcher.h"
#include "app/dispatch/test_support.h"
#include "logging/log_cleaning.h"
#include "logging/log_config.h"
#include "logging/log_test_support.h"
#include "logging/log_time.h"
#include "logging/log_writer.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using logging::testing::eventually;
using logging::testing::read_file;
using logging::testing::read_log_lines;
using logging::testing::write_file;
using nlohmann::json;

// The reply exactly as the page would get it; a command that opens a folder
// answers from a worker, the others before dispatch returns.
struct Reply {
    bool ok = false;
    std::string text;
    // Parses anew on each call. A failure text is a JSON string too, so it must be unwrapped here
    // before comparing it; the "raw bytes" marker is not JSON and would throw.
    json value() const { return json::parse(text); }
};

Reply run(ManagedStates& states, std::string command, std::string_view args = "{}")
{
    // The callbacks share ownership of the promise, so a worker that answers after the wait below
    // has given up still finds it alive. It takes one value: a second reply would throw.
    auto reply = std::make_shared<std::promise<Reply>>();
    auto answered = reply->get_future();
    Responder responder {
        .ok = [reply](std::string text) { reply->set_value(Reply { true, std::move(text) }); },
        .ok_bytes = [reply](std::vector<std::uint8_t>) { reply->set_value(Reply { true, "raw bytes" }); },
        .fail = [reply](std::string text) { reply->set_value(Reply { false, std::move(text) }); },
    };
    dispatch(testing::command_table(), states, { std::move(command), read_call_payload(args) }, std::move(responder));
    // The bound turns a lost reply into a failed expectation instead of a hang; the "null"
    // returned then still parses in value().
    bool const ready = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ready) << "no reply";
    return ready ? answered.get() : Reply { false, "null" };
}

Reply run(std::string command, std::string_view args = "{}")
{
    ManagedStates states;
    return run(states, std::move(command), args);
}

std::string entry_args(std::string_view key, std::string_view entry)
{
    // The entry is pasted in unquoted and must already be JSON: the key "entry" with {"a":1} gives
    // {"entry":{"a":1}}.
    return "{\"" + std::string(key) + "\":" + std::string(entry) + "}";
}

std::string batch_args(std::size_t count, std::string_view level = "info")
{
    // An explicit array, since a default json is null and a count of 0 would then not send a list.
    // A count of 2 gives the events batch.0 and batch.1.
    json entries = json::array();
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({ { "level", level }, { "source", "page" }, { "event", "batch." + std::to_string(i) } });
    return json { { "entries", entries } }.dump();
}

std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object)
{
    // ordered_json keeps the order of the text, where plain json would sort the keys and hide a
    // changed field order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

std::vector<std::string> keys_in_order(const std::string& text)
{
    return keys_in_order(nlohmann::ordered_json::parse(text));
}

class LogCommands : public logging::testing::LogTest {
protected:
    // Files with the given names in the logs directory, each holding its
    // own name as one entry per line `lines` times.
    void make_files(const std::vector<std::string>& names, int lines = 1)
    {
        fs::create_directories(logs());
        for (const std::string& name : names) {
            std::string contents;
            for (int i = 0; i < lines; ++i)
                contents += "{\"file\":\"" + name + "\"}\n";
            write_file(logs() / name, contents);
        }
    }
};

TEST_F(LogCommands, append_log_writes_the_cleaned_entry_at_once)
{
    // After trimming, 2500 characters remain, 500 over the limit; the expected text starts with
    // "m", so the blanks must go before the cut to 2000.
    std::string long_message = "  " + std::string(2500, 'm') + "  ";
    json entry = {
        { "level", "WARNING" },
        { "source", "page" },
        { "event", " chat.sent " },
        { "message", long_message },
        { "sessionId", "   " },
        { "data", { { "apiKey", "k" }, { "nested", { { "refreshToken", "r" }, { "count", 2 } } } } },
    };
    Reply reply = run("append_log", entry_args("entry", entry.dump()));
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");

    auto lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    json line = json::parse(lines[0]);
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["event"], "chat.sent");
    // No component was sent, so the default one is filled in; the blank session id below is left
    // out entirely.
    EXPECT_EQ(line["component"], "app");
    EXPECT_EQ(line["message"], std::string(2000, 'm') + std::string(logging::TRUNCATION_MARK));
    EXPECT_FALSE(line.contains("sessionId"));
    // Redaction goes by key name and reaches nested objects, while the count beside a hidden value
    // is kept.
    EXPECT_EQ(line["data"], json::parse(R"({"apiKey":"[REDACTED]","nested":{"count":2,"refreshToken":"[REDACTED]"}})"));
}

TEST_F(LogCommands, append_log_takes_the_array_form_and_passes_the_writer_failure_on)
{
    // Fifteen elements in field order: level, source, component, event, ...
    json entry = json::array({ "audit", "page", nullptr, "login.done", "signed in" });
    for (int i = 0; i < 10; ++i)
        entry.push_back(nullptr);
    ASSERT_TRUE(run("append_log", entry_args("entry", entry.dump())).ok);
    auto lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    // The component was null: an audit entry gets "audit" where the warning in the previous test
    // got "app".
    EXPECT_EQ(json::parse(lines[0])["component"], "audit");

    // A file where the application directory should be: nothing can be created.
    fs::remove_all(app_home());
    write_file(app_home(), "");
    Reply failed = run("append_log", R"({"entry":{"source":"page","event":"e"}})");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value().get<std::string>().starts_with("failed to create log directory ")) << failed.text;
}

TEST_F(LogCommands, append_logs_answers_the_batch_size_and_writes_in_the_background)
{
    json entries = json::parse(batch_args(3));
    // debug is outside the default levels, so batch.1 is filtered out and two lines are expected.
    entries["entries"][1]["level"] = "debug";
    Reply reply = run("append_logs", entries.dump());
    ASSERT_TRUE(reply.ok) << reply.text;
    // The filtered entry counts as accepted.
    EXPECT_EQ(reply.text, R"({"accepted":3})");
    // The reply comes when the batch is queued, possibly before the file exists, so the test polls
    // until both lines are there.
    ASSERT_TRUE(eventually([&] { return read_log_lines(logs()).size() == 2; }));
    auto lines = read_log_lines(logs());
    EXPECT_EQ(json::parse(lines[0])["event"], "batch.0");
    EXPECT_EQ(json::parse(lines[1])["event"], "batch.2");

    EXPECT_EQ(run("append_logs", R"({"entries":[]})").text, R"({"accepted":0})");
    // One entry over the limit of 200 refuses the whole batch; an empty batch, by contrast,
    // succeeds with 0.
    Reply too_many = run("append_logs", batch_args(201));
    EXPECT_FALSE(too_many.ok);
    EXPECT_EQ(too_many.value(), "log batch exceeds maximum entry count: 201 > 200");
}

TEST_F(LogCommands, append_logs_refuses_at_once_while_the_queue_is_full)
{
    std::size_t accepted = 0;
    Reply reply;
    {
        // The writer can take at most one block before it waits for the lock.
        std::lock_guard hold(logging::LOG_WRITE_LOCK);
        // Each accepted batch holds one entry, so the counter is also the number of lines expected
        // later. The cap of 100 ends the loop should the queue never refuse; otherwise the reply
        // left over is the refusal.
        while ((reply = run("append_logs", batch_args(1))).ok && accepted < 100)
            ++accepted;
    }
    EXPECT_EQ(reply.text, R"("log batch queue is full")");
    // One more than the capacity fits when the writer has already taken a batch out and is waiting
    // for the lock.
    EXPECT_TRUE(accepted == logging::LOG_BATCH_QUEUE_CAPACITY || accepted == logging::LOG_BATCH_QUEUE_CAPACITY + 1)
        << accepted;
    // Every accepted batch still reaches the file.
    EXPECT_TRUE(eventually([&] { return read_log_lines(logs()).size() == accepted; }));
}

TEST_F(LogCommands, recent_logs_are_the_newest_files_oldest_first)
{
    // A legacy name sorts before every current name; "-0" and other names
    // are not log files.
    make_files({ "2026-01-01-10-00.log", "UTC+0000_2026-01-01-09-00Z.log", "UTC+0000_2026-01-01-09-00Z-2.log",
                     "UTC+0000_2026-01-01-09-00Z-10.log", "UTC+0000_2026-01-01-09-00Z-0.log", "notes.log" },
        3);
    // Three entries, one line of blanks and one empty line: the count below is 3, so blank lines
    // do not count.
    write_file(logs() / "UTC+0000_2026-01-01-09-00Z-10.log", "{\"a\":1}\n  \n{\"a\":2}\n{\"a\":3}\n\n");

    Reply two = run("get_recent_runtime_logs", R"({"limit":2})");
    ASSERT_TRUE(two.ok) << two.text;
    json files = two.value();
    ASSERT_EQ(files.size(), 2u);
    // The suffix compares as a number: as text, "-10" would come before "-2" and the newest file
    // would be wrong.
    EXPECT_EQ(files[0]["fileName"], "UTC+0000_2026-01-01-09-00Z-2.log");
    EXPECT_EQ(files[1]["fileName"], "UTC+0000_2026-01-01-09-00Z-10.log");
    std::string newest = read_file(logs() / "UTC+0000_2026-01-01-09-00Z-10.log");
    EXPECT_EQ(files[1]["bytes"], json(std::vector<std::uint8_t>(newest.begin(), newest.end())));
    EXPECT_EQ(files[1]["lineCount"], 3);
    EXPECT_EQ(files[0]["lineCount"], 3);
    EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(two.text)[0]),
        (std::vector<std::string> { "fileName", "bytes", "lineCount" }));

    struct Case {
        std::string_view args;
        std::vector<std::string> names;
    };
    // A missing and a null limit both take the default, which is more than the four log files
    // here. A limit of 0 is raised to 1 and gives the newest file.
    for (const Case& c : std::initializer_list<Case> {
             { "{}",
                 { "2026-01-01-10-00.log", "UTC+0000_2026-01-01-09-00Z.log", "UTC+0000_2026-01-01-09-00Z-2.log",
                     "UTC+0000_2026-01-01-09-00Z-10.log" } },
             { R"({"limit":null})",
                 { "2026-01-01-10-00.log", "UTC+0000_2026-01-01-09-00Z.log", "UTC+0000_2026-01-01-09-00Z-2.log",
                     "UTC+0000_2026-01-01-09-00Z-10.log" } },
             { R"({"limit":0})", { "UTC+0000_2026-01-01-09-00Z-10.log" } },
         }) {
        Reply reply = run("get_recent_runtime_logs", c.args);
        ASSERT_TRUE(reply.ok) << reply.text;
        std::vector<std::string> names;
        for (const json& file : reply.value())
            names.push_back(file["fileName"]);
        EXPECT_EQ(names, c.names) << c.args;
    }
}

TEST_F(LogCommands, recent_logs_hold_the_entries_still_waiting_for_the_writer)
{
    for (char const* event : { "first", "second" })
        ASSERT_TRUE(logging::write_log_later({ .source = "test", .event = event }));
    // Reading takes no polling here: the command itself must wait for the queued entries, or the
    // list could come back empty or short.
    json files = run("get_recent_runtime_logs").value();
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::uint8_t> const bytes = files[0]["bytes"];
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> events;
    for (std::string line; std::getline(text, line);)
        events.push_back(json::parse(line)["event"]);
    EXPECT_EQ(events, (std::vector<std::string> { "first", "second" }));
}

TEST_F(LogCommands, recent_logs_take_ten_by_default_and_two_hundred_at_most)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 205; ++i)
        names.push_back("UTC+0000_2026-01-01-09-00Z-" + std::to_string(i) + ".log");
    make_files(names);
    struct Case {
        std::string_view args;
        std::size_t count;
        std::string_view oldest;
    };
    // Of files 1 to 205 the last ten begin at 196 (205 - 10 + 1) and the last 200 at 6. The third
    // limit is the largest 64-bit value, which must be capped and not wrap.
    for (const Case& c : std::initializer_list<Case> { { "{}", 10, "UTC+0000_2026-01-01-09-00Z-196.log" },
             { R"({"limit":500})", 200, "UTC+0000_2026-01-01-09-00Z-6.log" },
             { R"({"limit":18446744073709551615})", 200, "UTC+0000_2026-01-01-09-00Z-6.log" } }) {
        json files = run("get_recent_runtime_logs", c.args).value();
        ASSERT_EQ(files.size(), c.count) << c.args;
        EXPECT_EQ(files[0]["fileName"], c.oldest) << c.args;
        EXPECT_EQ(files.back()["fileName"], "UTC+0000_2026-01-01-09-00Z-205.log") << c.args;
    }
}

TEST_F(LogCommands, a_fresh_installation_has_no_recent_logs_to_zip)
{
    // No log directory is an empty list for reading but a failure for zipping, and neither command
    // creates the directory.
    EXPECT_EQ(run("get_recent_runtime_logs").text, "[]");
    Reply zip = run("create_recent_logs_zip");
    EXPECT_FALSE(zip.ok);
    EXPECT_EQ(zip.value(), "no recent runtime logs available");
    EXPECT_FALSE(fs::exists(logs()));
}

// Runs a command line and answers its standard output and exit status.
std::pair<std::string, int> run_child(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return { "", -1 };
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // pclose waits for the child and gives a wait status, not the exit code; death by a signal
    // becomes -1, like a pipe that did not open.
    int status = ::pclose(pipe);
    return { output, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

TEST_F(LogCommands, the_zip_holds_the_recent_files_and_passes_unzip)
{
    make_files({ "UTC+0000_2026-01-01-09-00Z.log", "UTC+0000_2026-01-01-09-01Z.log", "UTC+0000_2026-01-01-09-02Z.log" },
        4);
    // The writer adds one more line to the newest file.
    ASSERT_TRUE(run("append_log", R"({"entry":{"source":"page","event":"last"}})").ok);

    // The archive is named after the current file key, which can change while the command runs;
    // taking it before and after allows either.
    std::string key_before = logging::current_log_file_key();
    Reply zip = run("create_recent_logs_zip", R"({"limit":2})");
    std::string key_after = logging::current_log_file_key();
    ASSERT_TRUE(zip.ok) << zip.text;
    EXPECT_EQ(keys_in_order(zip.text), (std::vector<std::string> { "fileName", "mimeType", "bytes", "lineCount" }));
    json bundle = zip.value();
    std::string name = bundle["fileName"];
    EXPECT_TRUE(name == "recent-logs-" + key_before + ".zip" || name == "recent-logs-" + key_after + ".zip") << name;
    EXPECT_EQ(bundle["mimeType"], "application/zip");

    json recent = run("get_recent_runtime_logs", R"({"limit":2})").value();
    std::uint64_t lines = 0;
    std::string names;
    // The archive is held against what the recent command lists. With a limit of 2 that is 4 lines
    // from 09-01 and 4 + 1 from 09-02, so 9.
    for (const json& file : recent) {
        lines += file["lineCount"].get<std::uint64_t>();
        names += file["fileName"].get<std::string>() + "\n";
    }
    EXPECT_EQ(lines, 9u);
    EXPECT_EQ(bundle["lineCount"], lines);

    fs::path archive = m_home / "recent.zip";
    std::vector<std::uint8_t> bytes = bundle["bytes"];
    write_file(archive, std::string(bytes.begin(), bytes.end()));
    // -Z1 prints bare member names, one per line, in archive order, so the listing also checks the
    // order.
    auto [listing, listed] = run_child("/usr/bin/unzip -Z1 " + archive.string());
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(listing, names);
    auto [report, tested] = run_child("/usr/bin/unzip -t " + archive.string());
    EXPECT_EQ(tested, 0) << report;
    auto [contents, extracted] = run_child("/usr/bin/unzip -p " + archive.string() + " UTC+0000_2026-01-01-09-02Z.log");
    EXPECT_EQ(extracted, 0);
    EXPECT_EQ(contents, read_file(logs() / "UTC+0000_2026-01-01-09-02Z.log"));
}

TEST_F(LogCommands, log_paths_name_the_newest_file_or_the_next_one)
{
    std::string key_before = logging::current_log_file_key();
    // With no files yet, the path is the one the next entry would open, named by a key that may
    // turn over during the call.
    Reply fresh = run("get_log_paths");
    std::string key_after = logging::current_log_file_key();
    ASSERT_TRUE(fresh.ok) << fresh.text;
    EXPECT_EQ(keys_in_order(fresh.text), (std::vector<std::string> { "appHome", "logDir", "appLogPath" }));
    json paths = fresh.value();
    EXPECT_EQ(paths["appHome"], app_home().string());
    EXPECT_EQ(paths["logDir"], logs().string());
    EXPECT_TRUE(paths["appLogPath"] == (logs() / (key_before + ".log")).string()
        || paths["appLogPath"] == (logs() / (key_after + ".log")).string())
        << paths["appLogPath"];
    EXPECT_FALSE(fs::exists(logs()));

    // The unsuffixed file counts as earlier than "-1", and the legacy name sorts first in spite of
    // its later hour.
    make_files({ "UTC+0000_2026-01-01-09-00Z.log", "UTC+0000_2026-01-01-09-00Z-1.log", "2026-01-01-10-00.log" });
    EXPECT_EQ(run("get_log_paths").value()["appLogPath"], (logs() / "UTC+0000_2026-01-01-09-00Z-1.log").string());
}

TEST_F(LogCommands, open_log_folder_hands_the_directory_to_the_opener)
{
    ManagedStates states;
    Reply missing = run(states, "open_log_folder");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value(), NO_PATH_OPENER_MESSAGE);

    std::vector<std::string> opened;
    // Starts as success; the opener captures it by reference, so assigning an error later changes
    // its answer without registering it again.
    std::expected<void, std::string> outcome;
    states.manage(std::make_shared<ExternalPathOpener>(ExternalPathOpener { [&](const std::string& target) {
        opened.push_back(target);
        return outcome;
    } }));
    EXPECT_EQ(run(states, "open_log_folder").text, "null");
    outcome = std::unexpected(std::string("no handler for inode/directory"));
    Reply failed = run(states, "open_log_folder");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value(), "no handler for inode/directory");
    EXPECT_EQ(opened, (std::vector<std::string> { logs().string(), logs().string() }));
}

TEST_F(LogCommands, open_log_folder_makes_the_folder_the_first_entry_would)
{
    ManagedStates states;
    std::vector<bool> there_when_opened;
    states.manage(std::make_shared<ExternalPathOpener>(ExternalPathOpener { [&](const std::string& target) {
        // Noted at the moment of the call, since a look afterwards could not tell whether the
        // folder was made before or after the opener ran.
        there_when_opened.push_back(fs::is_directory(target));
        return std::expected<void, std::string> {};
    } }));
    ASSERT_FALSE(fs::exists(app_home()));
    EXPECT_EQ(run(states, "open_log_folder").text, "null");
    EXPECT_EQ(run(states, "open_log_folder").text, "null");
    EXPECT_EQ(there_when_opened, (std::vector<bool> { true, true }));
    // The writer goes on in the folder made for the opener.
    EXPECT_EQ(run("append_log", R"({"entry":{"source":"page","event":"after.open"}})").text, "null");
    EXPECT_EQ(read_log_lines(logs()).size(), 1u);

    // A folder that cannot be made is reported and nothing is opened.
    fs::remove_all(app_home());
    // A regular file in place of the parent makes mkdir fail with ENOTDIR, whose text ends the
    // message below; the count staying at 2 shows the opener was not reached.
    write_file(app_home(), "a regular file where the data directory belongs");
    Reply failed = run(states, "open_log_folder");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value(), "failed to create log directory " + logs().string() + ": mkdir: Not a directory");
    EXPECT_EQ(there_when_opened.size(), 2u);
}

TEST_F(LogCommands, the_level_setting_round_trips_and_falls_back_to_the_defaults)
{
    Reply initial = run("get_runtime_log_config");
    EXPECT_EQ(initial.text, R"({"logToFile":true,"logLevels":["audit","error","warn","info"]})");

    struct Case {
        std::string_view args;
        std::string_view stored;
    };
    // The first case is trimmed, lowercased, stripped of duplicates and put in the fixed order,
    // info before debug. "warning" is no alias here as it is for an entry, and logToFile reads
    // back true even when false was sent. Lists with no known level fall back to the four
    // defaults.
    for (const Case& c : std::initializer_list<Case> {
             { R"({"logToFile":false,"logLevels":[" DEBUG ","info","info","warning"]})",
                 R"({"logToFile":true,"logLevels":["info","debug"]})" },
             { R"({"logToFile":true,"logLevels":["verbose","trace"]})",
                 R"({"logToFile":true,"logLevels":["audit","error","warn","info"]})" },
             { R"({"logToFile":true,"logLevels":[]})", R"({"logToFile":true,"logLevels":["audit","error","warn","info"]})" },
             { R"({"logToFile":true,"logLevels":["error"]})", R"({"logToFile":true,"logLevels":["error"]})" },
         }) {
        Reply set = run("set_runtime_log_config", c.args);
        EXPECT_EQ(set.text, c.stored) << c.args;
        EXPECT_EQ(run("get_runtime_log_config").text, c.stored) << c.args;
    }

    // The last setting decides what the writer keeps, and config.json is untouched.
    ASSERT_TRUE(run("append_log", R"({"entry":{"level":"info","source":"page","event":"dropped"}})").ok);
    // The last case left just "error" enabled; the info entry above was answered with success all
    // the same, though nothing was written.
    ASSERT_TRUE(run("append_log", R"({"entry":{"level":"error","source":"page","event":"kept"}})").ok);
    auto lines = read_log_lines(logs());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["event"], "kept");
    EXPECT_FALSE(fs::exists(app_home() / "config.json"));

    // A string where a list belongs fails the command, and the earlier setting stays in force.
    Reply mistyped = run("set_runtime_log_config", R"({"logToFile":true,"logLevels":"debug"})");
    EXPECT_FALSE(mistyped.ok);
    EXPECT_EQ(run("get_runtime_log_config").text, R"({"logToFile":true,"logLevels":["error"]})");
}

TEST_F(LogCommands, without_a_home_the_file_commands_fail_and_the_setting_still_works)
{
    // With both variables gone no home directory can be resolved; an opener is registered, so
    // open_log_folder is shown to fail for that reason alone.
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    ManagedStates states;
    states.manage(std::make_shared<ExternalPathOpener>(
        ExternalPathOpener { [](const std::string&) -> std::expected<void, std::string> { return {}; } }));
    struct Case {
        std::string_view command;
        std::string_view args;
        std::string_view failure;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "append_log", R"({"entry":{"source":"page","event":"e"}})", "failed to resolve log directory" },
             { "get_recent_runtime_logs", "{}", "failed to resolve log directory" },
             { "create_recent_logs_zip", R"({"limit":3})", "failed to resolve log directory" },
             { "get_log_paths", "{}", "failed to resolve log paths" },
             { "open_log_folder", "{}", "failed to resolve log directory" },
         }) {
        Reply reply = run(states, std::string(c.command), c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value(), c.failure) << c.command;
    }
    // The level setting needs no directory, so it can be read and changed without a home.
    EXPECT_EQ(run("get_runtime_log_config").text, R"({"logToFile":true,"logLevels":["audit","error","warn","info"]})");
    EXPECT_EQ(run("set_runtime_log_config", R"({"logToFile":true,"logLevels":["warn"]})").text,
        R"({"logToFile":true,"logLevels":["warn"]})");
}

} // namespace
} // namespace app
