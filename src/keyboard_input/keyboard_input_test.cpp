/*
 * Checks the input source status against scripted command answers. The tables go from the whole
 * status, through the scan of the source list, down to a single read and its error texts, and the
 * last test pins the JSON form. Each status row sets both preference answers, so a row shows which
 * of the two decided.
 */
#include "keyboard_input/keyboard_input.h"

#include "open_paths/command_lines.h"
#include "open_paths/fake_runner_for_test.h"

#include <gtest/gtest.h>

namespace keyboard_input {
namespace {

using open_paths::testing::exited;
using open_paths::testing::FakeRunner;

constexpr char const* SELECTED = "AppleSelectedInputSources";
constexpr char const* CURRENT = "AppleCurrentKeyboardLayoutInputSourceID";

// The answers are keyed by the command that text_input_read_command builds, so these tests do not
// pin the command line itself.
FakeRunner answering(std::expected<open_paths::CommandOutput, std::string> selected,
    std::expected<open_paths::CommandOutput, std::string> current)
{
    FakeRunner runner;
    runner.answers[open_paths::text_input_read_command(SELECTED)] = std::move(selected);
    runner.answers[open_paths::text_input_read_command(CURRENT)] = std::move(current);
    return runner;
}

// The kind written here, "Keyboard Layout", matches neither composing kind, so such a listing
// leaves the decision to the id.
std::string layout_entry(std::string const& id)
{
    return "(\n    {\n        InputSourceKind = \"Keyboard Layout\";\n        \"KeyboardLayout Name\" = X;\n"
           "        \"Input Source ID\" = \"" + id + "\";\n    }\n)\n";
}

TEST(KeyboardInput, the_sources_classify_as_the_markers_say)
{
    struct Row {
        std::string name;
        std::expected<open_paths::CommandOutput, std::string> selected;
        std::expected<open_paths::CommandOutput, std::string> current;
        KeyboardInputStatus expected;
    };
    // Has no "Input Source ID" line, so it can act only through its kind and its input method
    // marker.
    std::string const scim = "(\n  {\n    \"Bundle ID\" = \"com.apple.inputmethod.SCIM\";\n    InputSourceKind = \"Input Mode\";\n"
                             "    \"Input Mode\" = \"com.apple.inputmethod.SCIM.ITABC\";\n  }\n)";
    std::vector<Row> rows;
    rows.push_back({ "ABC", exited(0, "", layout_entry("com.apple.keylayout.ABC")), exited(0, "", "com.apple.keylayout.ABC\n"),
        { "com.apple.keylayout.ABC", true, false } });
    // German is no English layout, but the com.apple.keylayout. prefix is enough to pass.
    rows.push_back({ "German", exited(0, "", layout_entry("com.apple.keylayout.German")),
        exited(0, "", "com.apple.keylayout.German"), { "com.apple.keylayout.German", true, false } });
    // The id alone would pass; the input mode in the list overrules it.
    rows.push_back({ "SCIM input mode", exited(0, "", scim), exited(0, "", "com.apple.keylayout.ABC"),
        { "com.apple.keylayout.ABC", false, true } });
    // One command exits with 1 and the other does not start; both leave no text, so no id is found
    // and "unknown" results.
    rows.push_back({ "both fail", exited(1, "does not exist"), std::unexpected("cannot start"), { "unknown", false, true } });
    rows.push_back({ "sogou id", exited(0, "", "()"), exited(0, "", "com.sogou.inputmethod.sogou.pinyin"),
        { "com.sogou.inputmethod.sogou.pinyin", false, true } });
    // No known prefix here: ".keylayout." in the middle of the id is what lets it pass.
    rows.push_back({ "custom layout", exited(0, "", "()"), exited(0, "", "com.example.keylayout.Custom"),
        { "com.example.keylayout.Custom", true, false } });
    // The current layout read fails, so the id has to come from the listing.
    rows.push_back({ "xkb layout from the scan", exited(0, "", layout_entry("org.freedesktop.xkb.keylayout.de.nodeadkeys")),
        exited(1), { "org.freedesktop.xkb.keylayout.de.nodeadkeys", true, false } });
    // ".us" and ".keylayout." would both let the id pass; the input mode line appended after the
    // listing prevents it.
    rows.push_back({ "ibus composing", exited(0, "", layout_entry("org.freedesktop.xkb.keylayout.us") + "\n    InputSourceKind = \"Input Mode\";"),
        exited(0, "", "org.freedesktop.xkb.keylayout.us"), { "org.freedesktop.xkb.keylayout.us", false, true } });
    // This row and the next differ only in the word GooglePinyin, which shows that the input
    // method kind does not count as composing by itself.
    rows.push_back({ "google pinyin method", exited(0, "", "InputSourceKind = \"Keyboard Input Method\"; GooglePinyin"),
        exited(0, "", "com.apple.keylayout.US"), { "com.apple.keylayout.US", false, true } });
    rows.push_back({ "method kind without pinyin", exited(0, "", "InputSourceKind = \"Keyboard Input Method\";"),
        exited(0, "", "com.apple.keylayout.US"), { "com.apple.keylayout.US", true, false } });
    rows.push_back({ "rime without kind", exited(0, "", "rime"), exited(0, "", "com.apple.keylayout.US"),
        { "com.apple.keylayout.US", true, false } });
    // "unknown" is recognised in any letter case, while the id is handed back as it was read.
    rows.push_back({ "UNKNOWN read", exited(0, "", "()"), exited(0, "", "UNKNOWN"), { "UNKNOWN", false, true } });
    rows.push_back({ "no layout marker", exited(0, "", "()"), exited(0, "", "org.example.other"),
        { "org.example.other", false, true } });
    // ".keylayout." would let this id pass, but ".ime" is tested before it.
    rows.push_back({ "ime suffix", exited(0, "", "()"), exited(0, "", "com.example.keylayout.x.ime"),
        { "com.example.keylayout.x.ime", false, true } });
    // Bytes that are not UTF-8 fail the list read, so the scan gets empty text and finds no id.
    rows.push_back({ "preferences not UTF-8", exited(0, "", "\xff\xfe"), exited(1), { "unknown", false, true } });
    // 10 << 20 is 10,485,760 bytes with no line break and no marker; the id must still decide.
    rows.push_back({ "10 MB of preferences", exited(0, "", std::string(10 << 20, 'x')), exited(0, "", "com.apple.keylayout.ABC"),
        { "com.apple.keylayout.ABC", true, false } });
    for (auto& row : rows) {
        auto runner = answering(row.selected, row.current);
        EXPECT_EQ(get_keyboard_input_status(runner), row.expected) << row.name;
    }
}

TEST(KeyboardInput, the_first_input_source_id_line_decides_the_scan)
{
    struct Row {
        std::string preferences;
        std::optional<std::string> expected;
    };
    // In the second row a good line follows the one without an equals sign, yet nothing is
    // expected, because the scan ends there. In the third, two empty values are passed over,
    // carriage returns included, until real.one is found.
    std::vector<Row> const rows {
        { "\"Input Source ID\" = \"com.apple.keylayout.ABC\";", "com.apple.keylayout.ABC" },
        { "  \"Input Source ID\" no equals\n\"Input Source ID\" = later;", std::nullopt },
        { "\"Input Source ID\" = ;\r\n\"Input Source ID\" = \"\";\n\"Input Source ID\" = real.one ;;\r\n", "real.one" },
        { "\"input source id\" = lower.case;", std::nullopt },
        { "\"Input Source ID\" = \"\"quoted\"\";;", "quoted" },
        { "", std::nullopt },
    };
    for (auto const& row : rows)
        EXPECT_EQ(source_id_from_preferences(row.preferences), row.expected) << row.preferences;
}

TEST(KeyboardInput, reads_fail_with_the_key_named)
{
    struct Row {
        std::expected<open_paths::CommandOutput, std::string> answer;
        std::expected<std::string, std::string> expected;
    };
    // The error of a single space trims to nothing, so the colon is dropped as well. In the fourth
    // row \xc3 opens a two-byte sequence that \x28 cannot continue.
    std::vector<Row> const rows {
        { std::unexpected("No such file or directory"), std::unexpected("failed to read K: No such file or directory") },
        { exited(1, "  gone \n"), std::unexpected("failed to read K: gone") },
        { exited(1, " "), std::unexpected("failed to read K") },
        { exited(0, "", "\xc3\x28"), std::unexpected("K output is not utf8: invalid utf-8 sequence") },
        { exited(0, "", "  value \n"), std::string("value") },
    };
    for (auto const& row : rows) {
        FakeRunner runner;
        runner.answers[open_paths::text_input_read_command("K")] = row.answer;
        EXPECT_EQ(read_hitoolbox_value(runner, "K"), row.expected);
    }
}

TEST(KeyboardInput, the_answer_keeps_its_field_order)
{
    // A key-sorting json type would put isEnglish first, so this fails if the ordered type is
    // given up.
    EXPECT_EQ(to_json({ "x", true, false }).dump(), R"({"sourceId":"x","isEnglish":true,"needsWarning":false})");
}

} // namespace
} // namespace keyboard_input
