/*
 * Checks the upgrade script both as text and by running it under bash with harmless commands in
 * place of the system tools, then the helpers that choose folders and read the notice. The script
 * tests share sample_inputs, whose paths hold single quotes, and replace the fields that must
 * point into a temporary folder. The runs need a process id that has already ended, or the
 * script's wait would hold them up. The remaining tests work on real files through the default
 * file system.
 */
#include "updates/install_macos.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace updates;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, so a comparison with expected
// text fails instead of the helper.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process id that no longer runs.
pid_t ended_pid()
{
    pid_t const child = fork();
    // The child leaves through _exit, so it runs none of the test program's exit handlers and
    // flushes none of its buffers.
    if (child == 0)
        _exit(0);
    // Reaping the child matters: until then it stays a zombie, and kill -0 still succeeds on a
    // zombie.
    waitpid(child, nullptr, 0);
    return child;
}

// The quote in o'neil runs through the target, notice, image and running bundle paths, so missing
// escaping at one of them shows in the composed script. The process id is a mere number here;
// tests that run the script replace it.
UpgradeScriptInputs sample_inputs()
{
    return {
        .app_pid = 4242,
        .source_app = "/tmp/orvex-update-4242/Orvex.app",
        .target_app = "/Users/o'neil/My Apps/Orvex.app",
        .mount_point = "/tmp/orvex-update-4242",
        .log_file = "/tmp/orvex-upgrade-4242.log",
        .failure_status = "/Users/o'neil/.orvex/update-failure.json",
        .dmg_path = "/Users/o'neil/Library/Caches/Orvex-3.15.0.dmg",
        .current_version = "3.14.0",
        .expected_version = "3.15.0",
        .running_app = "/Users/o'neil/My Apps/Orvex.app",
    };
}

TEST(UpdateInstall, shell_escape_quotes_everything)
{
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The text of two quotes shows that nothing is merged: an opening quote, two five-character
    // replacements, then a closing quote. In the last case the newline, $ and backquotes pass
    // through unchanged, as they mean nothing to bash inside single quotes.
    for (auto const& [text, escaped] : { Case { "", "''" }, Case { "a b", "'a b'" }, Case { "o'neil", "'o'\"'\"'neil'" },
             Case { "''", "''\"'\"''\"'\"''" }, Case { "a\nb$x`y`", "'a\nb$x`y`'" } })
        EXPECT_EQ(shell_escape(text), escaped) << text;
}

TEST(UpdateInstall, the_script_is_composed_byte_for_byte)
{
    // What a single quote turns into once the shell escaping is done.
    std::string const quote = "'\"'\"'";
    // The notice argument as it stands in the script: JSON inside shell quotes, cut off after
    // createdAtMs and its colon. Its double quotes need no shell escaping, while the quote in
    // o'neil needs no JSON escaping.
    auto const notice_of = [&](std::string_view message) {
        return "'{\"message\":\"" + std::string(message) + "\",\"currentVersion\":\"3.14.0\",\"expectedVersion\":\"3.15.0\","
               "\"installerPath\":\"/Users/o" + quote + "neil/Library/Caches/Orvex-3.15.0.dmg\","
               "\"logPath\":\"/tmp/orvex-upgrade-4242.log\",\"targetApp\":\"/Users/o" + quote + "neil/My Apps/Orvex.app\","
               "\"createdAtMs\":'";
    };
    // The script is spelled out here instead of being built from the code under test, so a change
    // to its text has to be made in both places.
    std::string const expected = "#!/bin/bash\n"
                                 "set -euo pipefail\n"
                                 "APP_PID=4242\n"
                                 "SRC_APP='/tmp/orvex-update-4242/Orvex.app'\n"
                                 "DST_APP='/Users/o" + quote + "neil/My Apps/Orvex.app'\n"
                                 "MOUNT_POINT='/tmp/orvex-update-4242'\n"
                                 "LOG_FILE='/tmp/orvex-upgrade-4242.log'\n"
                                 "FAIL_STATUS='/Users/o" + quote + "neil/.orvex/update-failure.json'\n"
                                 "DMG_PATH='/Users/o" + quote + "neil/Library/Caches/Orvex-3.15.0.dmg'\n"
                                 "CURRENT_VERSION='3.14.0'\n"
                                 "EXPECTED_VERSION='3.15.0'\n"
                                 "wait_for_app() {\n"
                                 "  for ((check = 0; check < 120; check++)); do\n"
                                 "    if ! kill -0 \"$APP_PID\" >/dev/null 2>&1; then\n"
                                 "      break\n"
                                 "    fi\n"
                                 "    sleep 1\n"
                                 "  done\n"
                                 "}\n"
                                 "leave_notice() {\n"
                                 "  /bin/mkdir -p \"$(/usr/bin/dirname \"$FAIL_STATUS\")\" || true\n"
                                 "  /usr/bin/printf '%s%s}\\n' \"$1\" \"$(/bin/date +%s)000\" > \"$FAIL_STATUS\" || true\n"
                                 "  /usr/bin/open '/Users/o" + quote + "neil/My Apps/Orvex.app' || true\n"
                                 "  exit 1\n"
                                 "}\n"
                                 "if ! { : >> \"$LOG_FILE\"; } 2>/dev/null; then\n"
                                 "  wait_for_app\n"
                                 "  /usr/bin/hdiutil detach \"$MOUNT_POINT\" -quiet >/dev/null 2>&1 || true\n"
                                 "  leave_notice " + notice_of(LOG_FAILED_MESSAGE) + " >/dev/null 2>&1\n"
                                 "fi\n"
                                 "{\n"
                                 "  wait_for_app\n"
                                 "  COPY_ERR=\"\"\n"
                                 "  if ! /usr/bin/ditto \"$SRC_APP\" \"$DST_APP\"; then\n"
                                 "    COPY_ERR='ditto copy failed; target may be read-only or permission denied'\n"
                                 "  fi\n"
                                 "  /usr/bin/hdiutil detach \"$MOUNT_POINT\" -quiet || true\n"
                                 "  if [ -n \"$COPY_ERR\" ]; then\n"
                                 "    leave_notice " + notice_of(COPY_FAILED_MESSAGE) + "\n"
                                 "  fi\n"
                                 "  /usr/bin/open \"$DST_APP\" || true\n"
                                 "} >> \"$LOG_FILE\" 2>&1\n";
    EXPECT_EQ(compose_upgrade_script(sample_inputs(), macos_script_tools()), expected);

    // With a helper, the quoted program path comes first and the tool's name follows as an
    // ordinary argument.
    auto const helper = compose_upgrade_script(sample_inputs(), helper_script_tools("/tmp/orvex-upgrade-4242-helper"));
    EXPECT_NE(helper.find("  if ! '/tmp/orvex-upgrade-4242-helper' ditto \"$SRC_APP\" \"$DST_APP\"; then\n"), std::string::npos);
    EXPECT_NE(helper.find("  '/tmp/orvex-upgrade-4242-helper' hdiutil detach \"$MOUNT_POINT\" -quiet || true\n"), std::string::npos);
    EXPECT_NE(helper.find("  '/tmp/orvex-upgrade-4242-helper' open \"$DST_APP\" || true\n"), std::string::npos);
    // The system tool must be gone completely, not just joined by the helper.
    EXPECT_EQ(helper.find("/usr/bin/ditto"), std::string::npos);
}

// The script run for real with stand-in tools: a copy that works opens the
// new bundle; one that fails leaves a valid notice and starts the running
// bundle again.
TEST(UpdateInstall, the_script_copies_or_leaves_a_notice_that_stays_valid_json)
{
    file_io::ScopedTempDir dir;
    auto inputs = sample_inputs();
    // An ended process lets wait_for_app stop at its first check; a live one could cost up to 120
    // seconds for each run.
    inputs.app_pid = ended_pid();
    // The double quote has to survive the JSON escaping and the single quote the shell escaping,
    // both in one path.
    inputs.target_app = (dir.path() / "Apps" / "Or\"vex's.app").string();
    inputs.running_app = "/running/Orvex.app";
    auto const script_path = dir.path() / "upgrade.sh";
    // A HOME holding a quote, then one holding a newline.
    for (std::string const home : { "home \"q\"", "home\nline" })
    for (bool const copies : { true, false }) {
        // Makes the folder for the log but not .orvex, so the notice can be written only if the
        // script's own mkdir works.
        fs::create_directories(dir.path() / home);
        inputs.log_file = (dir.path() / home / (std::string(copies ? "ok" : "failed") + " up'grade.log")).string();
        inputs.failure_status = (dir.path() / home / ".orvex" / "update-failure.json").string();
        // true and false ignore their arguments and give just an exit status, so the detach
        // succeeds and the copy does as told. echo leaves a line in the log with the path that
        // would have been opened.
        ScriptTools const tools { copies ? "true" : "false", "true", "echo opened" };
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before bash reads it.
        std::ofstream(script_path) << compose_upgrade_script(inputs, tools);
        // With -n bash parses the script without running it, which tells a quoting mistake apart
        // from a failing step.
        ASSERT_EQ(std::system(("bash -n '" + script_path.string() + "'").c_str()), 0);
        // std::system answers a wait status, not the exit code, so it is taken apart with the
        // macros below.
        int const status = std::system(("/bin/bash '" + script_path.string() + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        auto const log = read_text(inputs.log_file);
        if (copies) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            // Comparing the whole log also proves that no step printed an error and that the
            // running bundle was not opened.
            EXPECT_EQ(log, "opened " + inputs.target_app + "\n");
            // The working copy comes first for each home, so there is no notice from the failing
            // run yet.
            EXPECT_FALSE(fs::exists(inputs.failure_status));
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // After a failed copy the bundle to open is the running one, not the target.
        EXPECT_NE(log.find("opened /running/Orvex.app\n"), std::string::npos) << log;
        auto const line = read_text(inputs.failure_status);
        // The brace and the newline come from the script's printf, not from the prefix, so this
        // shows that the write was completed.
        ASSERT_TRUE(line.ends_with("}\n")) << line;
        auto const notice = nlohmann::ordered_json::parse(line);
        // Collected through the ordered type, which keeps the order of the text, so the comparison
        // below covers the order as well as the names.
        std::vector<std::string> keys;
        for (auto const& [key, value] : notice.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string> { "message", "currentVersion", "expectedVersion", "installerPath", "logPath",
                            "targetApp", "createdAtMs" }));
        // Parsing has to give back the exact path, including both kinds of quote, after the trip
        // through JSON and bash.
        EXPECT_EQ(notice["targetApp"], inputs.target_app);
        EXPECT_EQ(notice["logPath"], inputs.log_file);
        EXPECT_EQ(notice["message"], COPY_FAILED_MESSAGE);
        ASSERT_TRUE(notice["createdAtMs"].is_number());
        // The script appends 000 to whole seconds, so the value has no millisecond part.
        EXPECT_EQ(notice["createdAtMs"].get<std::int64_t>() % 1000, 0);
    }
}

// A log the script cannot open (here a folder in its place): nothing is
// copied, the image is detached, the notice says why and the running bundle
// starts again.
TEST(UpdateInstall, a_log_that_cannot_be_opened_leaves_the_notice_and_copies_nothing)
{
    file_io::ScopedTempDir dir;
    auto inputs = sample_inputs();
    inputs.app_pid = ended_pid();
    inputs.log_file = (dir.path() / "upgrade.log").string();
    // A folder under the log's name makes the append fail whoever runs the test, which permission
    // bits would not do for root.
    fs::create_directories(inputs.log_file);
    inputs.failure_status = (dir.path() / "home" / ".orvex" / "update-failure.json").string();
    auto const record = dir.path() / "tools.txt";
    auto const tool = dir.path() / "tool.sh";
    // Records the arguments of each call on a line of its own, so the file shows which tools ran
    // and in what order.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
    // The tool's name becomes the first recorded word. The path is not quoted here, so it must
    // hold no spaces.
    ScriptTools const tools { tool.string() + " ditto", tool.string() + " hdiutil", tool.string() + " open" };
    auto const script_path = dir.path() / "upgrade.sh";
    std::ofstream(script_path) << compose_upgrade_script(inputs, tools);
    int const status = std::system(("/bin/bash '" + script_path.string() + "' 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Equality with these two lines shows that ditto was not called and that the image was
    // detached before the application was opened.
    EXPECT_EQ(read_text(record), "hdiutil detach " + inputs.mount_point + " -quiet\nopen " + inputs.running_app + "\n");
    auto const notice = nlohmann::ordered_json::parse(read_text(inputs.failure_status));
    EXPECT_EQ(notice["message"], LOG_FAILED_MESSAGE);
    EXPECT_EQ(notice["logPath"], inputs.log_file);
    EXPECT_TRUE(notice["createdAtMs"].is_number());
}

TEST(UpdateInstall, targets_skip_a_translocated_bundle_and_a_missing_home)
{
    // The order is the order of preference, with the running bundle's own place first.
    EXPECT_EQ(install_target_candidates("/Users/u/Orvex.app", "/t/Applications", fs::path("/Users/u")),
        (std::vector<fs::path> { "/Users/u/Orvex.app", "/t/Applications/Orvex.app", "/Users/u/Applications/Orvex.app" }));
    // The translocated path is dropped and there is no home, so one candidate of three remains.
    EXPECT_EQ(install_target_candidates("/private/var/folders/x/AppTranslocation/AB12/d/Orvex.app", "/t/Applications", std::nullopt),
        (std::vector<fs::path> { "/t/Applications/Orvex.app" }));
    EXPECT_EQ(find_current_app_bundle(fs::path("/A/Orvex.app/Contents/MacOS/orvex-desktop")), fs::path("/A/Orvex.app"));
    EXPECT_EQ(find_current_app_bundle(fs::path("/usr/bin/orvex-desktop")), std::nullopt);
    EXPECT_EQ(find_current_app_bundle(std::nullopt), std::nullopt);
}

TEST(UpdateInstall, a_parent_is_writable_once_made_and_probed)
{
    file_io::ScopedTempDir dir;
    // The variable does not get in the way of fs::is_directory below: before :: the lookup passes
    // over variables and finds the namespace alias.
    auto& fs = file_io::default_fs();
    // The 7 stands in for a process id and only forms the probe's name.
    EXPECT_TRUE(ensure_writable_parent(fs, dir.path() / "Applications" / "Orvex.app", 7));
    EXPECT_TRUE(fs::is_directory(dir.path() / "Applications"));
    EXPECT_EQ(file_io::sorted_names_in(dir.path() / "Applications"), std::vector<std::string> {}) << "the probe is removed";
    // A regular file where the parent must be refuses even root.
    file_io::put_file(dir.path() / "file", "x");
    EXPECT_FALSE(ensure_writable_parent(fs, dir.path() / "file" / "Orvex.app", 7));
    // A relative bare name has no parent folder, so it is refused before anything is made.
    EXPECT_FALSE(ensure_writable_parent(fs, "Orvex.app", 7));
}

TEST(UpdateInstall, the_notice_lives_under_home_else_in_the_temporary_folder)
{
    file_io::ScopedTempDir dir;
    auto& fs = file_io::default_fs();
    auto const home = dir.path() / "home";
    // The tmp folder is not created in this test, so the answers that lie in it show that the
    // fallback is not probed.
    EXPECT_EQ(update_failure_status_path_current(fs, home, dir.path() / "tmp", 7), home / ".orvex" / "update-failure.json");
    EXPECT_TRUE(fs::is_directory(home / ".orvex"));
    auto const newline_home = dir.path() / "ho\nme";
    EXPECT_EQ(update_failure_status_path_current(fs, newline_home, dir.path() / "tmp", 7),
        newline_home / ".orvex" / "update-failure.json");
    EXPECT_EQ(update_failure_status_path_current(fs, std::nullopt, dir.path() / "tmp", 7),
        dir.path() / "tmp" / "orvex-update-failure.json");
    // With a regular file as the home, .orvex cannot be made beneath it and the probe fails.
    file_io::put_file(dir.path() / "blocked", "x");
    EXPECT_EQ(update_failure_status_path_current(fs, dir.path() / "blocked", dir.path() / "tmp", 7),
        dir.path() / "tmp" / "orvex-update-failure.json");
    EXPECT_EQ(update_failure_status_path_current(fs, dir.path() / "blocked", std::nullopt, 7), std::nullopt)
        << "no private temporary folder, no notice";
}

TEST(UpdateInstall, the_notice_is_answered_once)
{
    file_io::ScopedTempDir dir;
    auto& fs = file_io::default_fs();
    auto const notice = dir.path() / "update-failure.json";
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nullptr) << "absent";
    // A folder is not a regular file, so it passes the size check and fails at the read.
    fs::create_directory(dir.path() / "folder");
    EXPECT_EQ(consume_update_failure_notice(fs, dir.path() / "folder"), nullptr);
    file_io::put_file(notice, "\xff\xfe");
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nullptr) << "not UTF-8";
    // Valid UTF-8 but cut-off JSON, so it gets past the text check and fails in the parser after
    // the file is removed.
    file_io::put_file(notice, "{\"message\": ");
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nullptr);
    EXPECT_FALSE(fs::exists(notice)) << "an invalid notice is deleted all the same";
    // An array is no notice the script would write, yet it is answered as it stands, since the
    // shape is left to the reader.
    file_io::put_file(notice, "[1, \"two\"]\n");
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nlohmann::json::parse("[1, \"two\"]"));
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nullptr) << "once only";
    // Far larger than any notice the script writes: deleted unread.
    file_io::put_file(notice, "[\"" + std::string(10 << 20, 'x') + "\"]");
    EXPECT_EQ(consume_update_failure_notice(fs, notice), nullptr) << "10 MB";
    EXPECT_FALSE(fs::exists(notice));
}

} // namespace
