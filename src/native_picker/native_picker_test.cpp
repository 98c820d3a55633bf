/*
 * Exercises the pickers without opening a dialog. A shell script written into a temporary
 * directory stands in for the picker program, and a fake runner answers the script commands and
 * records its calls. Tests that write no stub exercise the missing program and so reach the
 * fallback. The log files are read back to see that the fallback was reported.
 */
#include "native_picker/pickers.h"

#include "fs/scoped_temp_dir.h"
#include "logging/log_test_support.h"
#include "open_paths/fake_runner_for_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace native_picker {
namespace {

using open_paths::PickerScript;
using open_paths::testing::exited;
using open_paths::testing::FakeRunner;
using open_paths::testing::waited;
namespace stdfs = std::filesystem;

// Each test gets its own directory, runner and language list, so a test that never calls
// put_helper starts without a program.
class PickerTest : public logging::testing::LogTest {
protected:
    // A stub picker program: a shell script beside a pretend executable.
    void put_helper(std::string const& body)
    {
        auto const helper = dir.path() / "native-picker";
        // The stub first writes its arguments to "args", one per line, and then runs the body,
        // which decides the output and the exit status. A second call overwrites the script, so
        // one test can go through several behaviours.
        file_io::put_file(helper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path() / "args").string() + "'\n" + body);
        ::chmod(helper.c_str(), 0755);
    }

    PickerHost host()
    {
        // The executable itself is never created, because only its parent directory is used to
        // find the program. The callbacks capture the fixture, so a host must not outlive the
        // test.
        return { .runner = runner,
            .executable = [this]() -> std::expected<stdfs::path, std::string> { return dir.path() / "orvex-desktop"; },
            .set_language = [this](std::string_view language) { languages_set.emplace_back(language); } };
    }

    std::vector<std::string> helper_args() const
    {
        // The stub wrote one argument per line, so the line splitter turns the file back into a
        // list.
        auto const text = logging::testing::read_file(dir.path() / "args");
        return picked_lines(text);
    }

    bool logged_fallback(std::string_view mode) const
    {
        for (auto const& line : logging::testing::read_log_lines(logs())) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            // The message is compared only up to the colon before the reason, so one check serves
            // whatever made the program unavailable.
            if (entry.value("event", "") == "native_picker.bundled_helper_fallback" && entry.value("level", "") == "warn"
                && entry.value("component", "") == "native-picker"
                && entry.value("message", "").starts_with("bundled native-picker helper unavailable for mode="
                    + std::string(mode) + ", falling back to AppleScript (loses language localization): "))
                return true;
        }
        return false;
    }

    file_io::ScopedTempDir dir;
    FakeRunner runner;
    std::vector<std::string> languages_set;
};

TEST_F(PickerTest, without_the_program_several_files_come_from_the_seven_line_script_in_the_language)
{
    // No stub is written here, so the lookup of the program fails and the runner is asked. Its
    // answers are keyed by the exact command.
    runner.answers[open_paths::picker_script_command(PickerScript::SeveralFiles)] = exited(0, "", "/tmp/a b.txt\n/tmp/c.txt\n");
    auto const picked = pick_native_files(host(), "zh", true);
    ASSERT_TRUE(picked);
    // The space in the first path survives because only line breaks separate paths.
    EXPECT_EQ(*picked, (std::vector<std::string> { "/tmp/a b.txt", "/tmp/c.txt" }));
    EXPECT_EQ(languages_set, (std::vector<std::string> { "zh" })) << "the language is stored before the dialog";
    auto const argv = open_paths::picker_script_command(PickerScript::SeveralFiles);
    EXPECT_EQ(argv.size(), 15u);
    // Comparing the whole call list also proves that the script ran once, and with the environment
    // of the Chinese settings.
    EXPECT_EQ(runner.calls, (std::vector { waited(argv, { { "AppleLanguages", "(zh-Hans,zh)" }, { "AppleLocale", "zh_CN" },
                                              { "LANG", "zh_CN.UTF-8" }, { "LC_ALL", "zh_CN.UTF-8" } }) }));
    EXPECT_TRUE(logged_fallback("files"));
}

TEST_F(PickerTest, the_fallback_answers_cancel_as_nothing_and_its_failures_as_the_commands_failures)
{
    struct Row {
        std::expected<open_paths::CommandOutput, std::string> answer;
        std::expected<std::optional<std::string>, std::string> expected;
    };
    // The German row has only the number -128 and the upper-case row only the words, so each sign
    // of a cancel is shown to be enough alone. Blank error output counts as none and gives the
    // "unknown error" text. In the last row the invalid byte 0xFF comes back as the three bytes EF
    // BF BD, the UTF-8 form of the replacement character.
    std::vector<Row> const rows {
        { exited(1, "0:1: execution error: User canceled. (-128)\n"), std::nullopt },
        { exited(1, "Ausführungsfehler: Abgebrochen. (-128)"), std::nullopt },
        { exited(1, "USER CANCELED it"), std::nullopt },
        { exited(1, " something broke \n"), std::unexpected("macOS picker failed: something broke") },
        { exited(1, "  "), std::unexpected("macOS picker failed with unknown error") },
        { std::unexpected("No such file or directory"), std::unexpected("failed to launch macOS picker: No such file or directory") },
        { exited(0, "", "/tmp/folder/\n"), std::string("/tmp/folder/") },
        { exited(0, "", "\xff/x\n"), std::string("\xEF\xBF\xBD/x") },
    };
    for (auto const& row : rows) {
        // A fresh runner for each row keeps an earlier answer from serving a later one.
        FakeRunner scripted;
        scripted.answers[open_paths::picker_script_command(PickerScript::Folder)] = row.answer;
        EXPECT_EQ(run_macos_picker_script(scripted, "en", PickerScript::Folder), row.expected);
    }
}

TEST_F(PickerTest, the_program_gets_mode_trimmed_language_and_the_multiple_flag)
{
    // The output mixes an empty line, leading and trailing spaces and a "\r\n" ending, yet two
    // clean paths must come out, with the space inside the second one kept.
    put_helper("printf '/tmp/one\\n\\n   /tmp/two words  \\r\\n'\n");
    auto const files = pick_native_files(host(), "  zh  ", true);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<std::string> { "/tmp/one", "/tmp/two words" }));
    EXPECT_EQ(helper_args(), (std::vector<std::string> { "files", "zh", "1" }));
    EXPECT_TRUE(runner.calls.empty()) << "no fallback when the program answers";

    put_helper("printf '/tmp/dir\\n'\n");
    EXPECT_EQ(pick_native_directory(host(), "en").value(), std::optional<std::string>("/tmp/dir"));
    EXPECT_EQ(helper_args(), (std::vector<std::string> { "directory", "en", "0" }));

    // A successful exit without output means nothing was chosen, which is a value and not an
    // error, so no fallback may follow.
    put_helper("exit 0\n");
    EXPECT_EQ(pick_native_files(host(), "en", false).value(), std::optional<std::vector<std::string>>());
    put_helper("printf '\\n  \\n'\n");
    EXPECT_EQ(pick_native_files(host(), "en", false).value(), std::optional<std::vector<std::string>>()) << "only blank lines";
}

TEST_F(PickerTest, program_failures_are_described_and_lead_to_the_fallback)
{
    struct Row {
        std::string body;
        std::string error;
    };
    // Error output, when there is any, is preferred to the exit status, as the first two rows show
    // with the same status 3. In the third, "$$" is the shell's own process id, so the stub ends
    // by a signal instead of an exit code.
    std::vector<Row> const rows {
        { "echo ' no display ' >&2\nexit 3\n", "native picker helper failed: no display" },
        { "exit 3\n", "native picker helper failed with status 3" },
        { "kill -9 $$\n", "native picker helper failed with status signal 9" },
    };
    for (auto const& row : rows) {
        put_helper(row.body);
        EXPECT_EQ(run_bundled_native_picker(host().executable, PickerMode::Files, "en", false).error(), row.error);
    }
    // The stub from the last row is still in place and still fails, so this pick must go on to the
    // runner. The host's empty set_language is simply skipped, and a single pick asks for the
    // OneFile script.
    FakeRunner fallback;
    fallback.answers[open_paths::picker_script_command(PickerScript::OneFile)] = exited(0, "", "/tmp/chosen\n");
    EXPECT_EQ(pick_native_files(PickerHost { fallback, host().executable, {} }, "en", false).value(),
        std::optional(std::vector<std::string> { "/tmp/chosen" }));
    EXPECT_TRUE(logged_fallback("files"));
}

TEST_F(PickerTest, a_missing_program_or_executable_is_named_in_the_fallback_reason)
{
    EXPECT_EQ(run_bundled_native_picker(host().executable, PickerMode::Files, "en", false).error(),
        "native picker helper missing at " + (dir.path() / "native-picker").string());
    auto const unresolved = [] { return std::expected<stdfs::path, std::string>(std::unexpected("gone")); };
    EXPECT_EQ(run_bundled_native_picker(unresolved, PickerMode::Files, "en", false).error(),
        "failed to resolve current executable: gone");
    // A bare file name has an empty parent path, so there is no directory to look in.
    auto const bare = [] { return std::expected<stdfs::path, std::string>(stdfs::path("orvex-desktop")); };
    EXPECT_EQ(run_bundled_native_picker(bare, PickerMode::Files, "en", false).error(), "failed to resolve executable directory");

    runner.answers[open_paths::picker_script_command(PickerScript::Folder)] = exited(1, "execution error: User canceled. (-128)");
    // The cancel comes from the fallback, so the result is empty while the warning about the
    // missing program is still logged.
    EXPECT_EQ(pick_native_directory(host(), "en").value(), std::optional<std::string>());
    EXPECT_TRUE(logged_fallback("directory"));
}

TEST_F(PickerTest, a_program_flooding_its_output_is_read_whole)
{
    // The 100,000 lines, from /tmp/file-0 to /tmp/file-99999, come to about 1.6 MB. That is far
    // more than the 64 KiB a Linux pipe holds by default, so with a pipe, waiting for the exit
    // before reading would block both sides for good.
    put_helper("i=0; while [ $i -lt 100000 ]; do echo /tmp/file-$i; i=$((i+1)); done\n");
    auto const files = pick_native_files(host(), "en", true);
    // Both layers are checked: no error, and something chosen.
    ASSERT_TRUE(files && *files);
    EXPECT_EQ((*files)->size(), 100'000u);
    // Together with the count, the last path shows that the end was not cut off.
    EXPECT_EQ((*files)->back(), "/tmp/file-99999");
}

} // namespace
} // namespace native_picker
