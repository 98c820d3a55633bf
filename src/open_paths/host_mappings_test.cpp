/*
 * Tests how macOS command lines are answered on a Linux host: file dialogs through zenity, and
 * text-input preferences from the keyboard layout, ibus and fcitx5. The mapping functions are
 * given prepared command outputs, and TextInputHost takes the layout and the command runner as
 * functions, so these checks need no display or input method. LinuxRunner itself is called for one
 * refused script and one preference read. The last test starts real processes to see the time
 * limit work.
 */
#include "open_paths/linux_runner.h"
#include "open_paths/picker_dialogs.h"
#include "open_paths/process.h"
#include "open_paths/text_input_sources.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace open_paths {
namespace {

using namespace std::chrono_literals;

CommandOutput output(int code, std::string out, std::string err = {})
{
    return { .exit_code = code, .standard_output = std::move(out), .standard_error = std::move(err) };
}

TEST(PickerDialogs, only_the_three_scripts_are_recognised_line_for_line)
{
    EXPECT_EQ(read_picker_script(picker_script_command(PickerScript::OneFile)), PickerScript::OneFile);
    EXPECT_EQ(read_picker_script(picker_script_command(PickerScript::SeveralFiles)), PickerScript::SeveralFiles);
    EXPECT_EQ(read_picker_script(picker_script_command(PickerScript::Folder)), PickerScript::Folder);
    auto changed = picker_script_command(PickerScript::OneFile);
    // The last element is the second script line, so the number of arguments stays the same and
    // the longer text alone must lead to a refusal.
    changed.back() += " & do shell script \"rm -rf ~\"";
    EXPECT_EQ(read_picker_script(changed), std::nullopt);
    // The beginning of a known script is not enough either; the missing second line makes it
    // unknown.
    EXPECT_EQ(read_picker_script({ "osascript", "-e", "set chosenItem to choose file" }), std::nullopt);
    // The runner must report such a command line as an error of the call, not as an exit code.
    EXPECT_EQ(LinuxRunner().run(changed).error(), "unsupported command line");
}

TEST(PickerDialogs, zenity_answers_in_the_shape_osascript_gives)
{
    EXPECT_EQ(zenity_command(PickerScript::OneFile), (std::vector<std::string> { "zenity", "--file-selection" }));
    // zenity separates several paths with "|" unless told otherwise, while the AppleScript answer
    // has one path per line.
    EXPECT_EQ(zenity_command(PickerScript::SeveralFiles),
        (std::vector<std::string> { "zenity", "--file-selection", "--multiple", "--separator=\n" }));
    EXPECT_EQ(zenity_command(PickerScript::Folder), (std::vector<std::string> { "zenity", "--file-selection", "--directory" }));

    struct Row {
        PickerScript script;
        CommandOutput zenity;
        CommandOutput expected;
    };
    // A chosen folder gains the trailing slash that AppleScript gives it, but "/" is not doubled.
    // Exit code 1 with no error text is a cancelled dialog and gets osascript's message with -128;
    // exit code 5 passes through with its own message.
    std::vector<Row> const rows {
        { PickerScript::Folder, output(0, "/home/u/Documents\n"), output(0, "/home/u/Documents/\n") },
        { PickerScript::Folder, output(0, "/\n"), output(0, "/\n") },
        { PickerScript::OneFile, output(1, ""), output(1, "", "execution error: User canceled. (-128)\n") },
        { PickerScript::SeveralFiles, output(0, "/a\n/b\n"), output(0, "/a\n/b\n") },
        { PickerScript::OneFile, output(5, "", "Gtk-WARNING: cannot open display"),
            output(5, "", "Gtk-WARNING: cannot open display") },
    };
    for (auto const& row : rows) {
        auto const got = osascript_answer(row.script, row.zenity);
        EXPECT_EQ(got.exit_code, row.expected.exit_code);
        EXPECT_EQ(got.standard_output, row.expected.standard_output);
        EXPECT_EQ(got.standard_error, row.expected.standard_error);
    }
}

TEST(TextInputSources, the_layout_and_a_composing_method_read_as_property_lists)
{
    EXPECT_EQ(keyboard_layout_source_id({ "us", "" }), "org.freedesktop.xkb.keylayout.us");
    EXPECT_EQ(keyboard_layout_source_id({ "de", "nodeadkeys" }), "org.freedesktop.xkb.keylayout.de.nodeadkeys");
    // A quote would end the quoted string in the property list early. The quote and the semicolon
    // each become "_" while the space stays, so the layout reads "us__ x".
    EXPECT_EQ(keyboard_layout_source_id({ "us\"; x", "" }), "org.freedesktop.xkb.keylayout.us__ x");
    auto const text = selected_input_sources_text({ "us", "" }, ComposingMethod { "ibus", "libpinyin" });
    EXPECT_NE(text.find("InputSourceKind = \"Keyboard Layout\";"), std::string::npos);
    EXPECT_NE(text.find("\"Input Source ID\" = \"org.freedesktop.xkb.keylayout.us\";"), std::string::npos);
    EXPECT_NE(text.find("InputSourceKind = \"Input Mode\";"), std::string::npos);
    EXPECT_NE(text.find("\"Input Source ID\" = \"ibus.inputmethod.libpinyin\";"), std::string::npos);
    // Without a composing method the list has the keyboard layout and no input mode.
    EXPECT_EQ(selected_input_sources_text({ "us", "" }, std::nullopt).find("Input Mode"), std::string::npos);
}

TEST(TextInputSources, ibus_and_fcitx5_compose_only_with_a_method_that_is_not_a_keyboard)
{
    EXPECT_EQ(ibus_composing(output(0, "libpinyin\n"))->engine, "libpinyin");
    // An engine named "xkb:" is a plain keyboard layout, so it does not count as composing;
    // "keyboard-us" is the fcitx5 counterpart below.
    EXPECT_FALSE(ibus_composing(output(0, "xkb:us::eng\n")));
    EXPECT_FALSE(ibus_composing(output(1, "", "Can't connect to IBus.")));
    EXPECT_FALSE(ibus_composing(output(0, "  \n")));
    // fcitx5 needs two outputs, the state, where 2 means active, and the name of the method. The
    // next three lines each spoil one of them: an inactive state, a keyboard as the method, and a
    // failed name query.
    EXPECT_EQ(fcitx5_composing(output(0, "2\n"), output(0, "pinyin\n"))->framework, "fcitx5");
    EXPECT_FALSE(fcitx5_composing(output(0, "1\n"), output(0, "pinyin\n")));
    EXPECT_FALSE(fcitx5_composing(output(0, "2\n"), output(0, "keyboard-us\n")));
    EXPECT_FALSE(fcitx5_composing(output(0, "2\n"), output(1, "")));
}

TEST(TextInputSources, reads_answer_from_the_host_state_or_fail_as_a_missing_default)
{
    // Records each command the host is asked to run, so their number can be checked below.
    std::vector<std::vector<std::string>> ran;
    TextInputHost host {
        .layout = [] { return std::expected<KeyboardLayout, std::string>(KeyboardLayout { "de", "" }); },
        .run = [&](std::vector<std::string> const& argv) -> std::expected<CommandOutput, std::string> {
            ran.push_back(argv);
            // Fails with the kind of message run_to_end gives for a command past its limit.
            if (argv == std::vector<std::string> { "ibus", "engine" })
                return std::unexpected("timed out after 2000 ms");
            if (argv == std::vector<std::string> { "fcitx5-remote" })
                return output(0, "2\n");
            // The remaining command is the query for the method's name.
            return output(0, "pinyin\n");
        },
    };
    auto const current = text_input_answer("AppleCurrentKeyboardLayoutInputSourceID", host);
    EXPECT_EQ(current.standard_output, "org.freedesktop.xkb.keylayout.de\n");
    auto const selected = text_input_answer("AppleSelectedInputSources", host);
    EXPECT_NE(selected.standard_output.find("fcitx5.inputmethod.pinyin"), std::string::npos) << "a hung ibus only loses its entry";
    // Both answers together took three commands: the ibus engine, the fcitx5 state and the fcitx5
    // method name.
    EXPECT_EQ(ran.size(), 3u);

    // A key without a mapping gets the error text and exit code that defaults gives for an absent
    // one.
    auto const other = text_input_answer("AppleOther", host);
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.standard_error, "\nThe domain/default pair of (com.apple.HIToolbox, AppleOther) does not exist\n");
    // A layout that cannot be read also ends as exit code 1, so the caller sees a missing default.
    host.layout = [] { return std::expected<KeyboardLayout, std::string>(std::unexpected("cannot open the X display")); };
    EXPECT_EQ(text_input_answer("AppleCurrentKeyboardLayoutInputSourceID", host).exit_code, 1);
}

TEST(TextInputSources, a_fixture_directory_replaces_every_answer)
{
    file_io::ScopedTempDir fixtures;
    // A file named after the key holds its standard output; with ".stderr" added it holds the
    // error text of a read that fails with exit code 1.
    file_io::put_file(fixtures.path() / "AppleCurrentKeyboardLayoutInputSourceID", "com.apple.keylayout.ABC\n");
    file_io::put_file(fixtures.path() / "AppleSelectedInputSources.stderr", "no preferences");
    // Reading the layout records a test failure, so an answer that passed over the fixtures would
    // be noticed.
    TextInputHost untouched { .layout = [] { ADD_FAILURE() << "the live state was read";
                                  return std::expected<KeyboardLayout, std::string>(std::unexpected("no")); } };
    EXPECT_EQ(text_input_answer("AppleCurrentKeyboardLayoutInputSourceID", untouched, fixtures.path()).standard_output,
        "com.apple.keylayout.ABC\n");
    auto const failed = text_input_answer("AppleSelectedInputSources", untouched, fixtures.path());
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.standard_error, "no preferences");
    // A key that would lead out of the fixture folder must end as a failed read.
    EXPECT_EQ(text_input_answer("../etc", untouched, fixtures.path()).exit_code, 1);
    // The same fixture read through the whole runner, which has to take the key out of the
    // defaults command line first.
    LinuxRunner runner(fixtures.path());
    EXPECT_EQ(runner.run(text_input_read_command("AppleCurrentKeyboardLayoutInputSourceID"))->standard_output,
        "com.apple.keylayout.ABC\n");
}

TEST(RunToEnd, a_command_past_its_limit_is_killed_and_fails)
{
    // The command would take 30 seconds; the 200 ms limit ends it, and the error names that limit.
    auto const result = run_to_end({ .argv = { "sleep", "30" } }, 200ms);
    EXPECT_EQ(result.error(), "timed out after 200 ms");
    // This one ends well within its limit, so its output must arrive complete.
    auto const quick = run_to_end({ .argv = { "sh", "-c", "echo hi" } }, 10s);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->standard_output, "hi\n");
}

} // namespace
} // namespace open_paths
