/*
 * Pins down how open-with choices are built, encoded and carried out, with a FakeRunner that
 * answers command lines from a table and records them. The option tests give
 * open_with_options_for_path a tab-separated application listing and a set of installed
 * applications, then compare the whole ordered result. The OpenPathWith tests hand an option id to
 * open_path_with and compare both the outcome and the recorded calls. Smaller tests fix the rules
 * for duplicates, labels and base64url on which those ids and lists depend.
 */
#include "open_paths/base64url.h"
#include "open_paths/command_lines.h"
#include "open_paths/fake_runner_for_test.h"
#include "open_paths/open_paths.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace open_paths;
using namespace open_paths::testing;

// The lists expected from open_with_options_for_path end with this entry, even when the listing
// fails.
OpenWithOption const REVEAL { "reveal", "Open in folder", "folder", false };

// Callers pass the bare identifier: "a" becomes the id "macos:bundle:a".
OpenWithOption bundle_option(std::string id, std::string label, bool is_default = false)
{
    return { "macos:bundle:" + id, std::move(label), "application", is_default };
}

// The answer is keyed by the listing command for exactly this path, so a test must use the same
// path in the call it checks. exited takes standard error before standard output, hence the empty
// middle argument.
FakeRunner listing(std::string_view path, std::string output)
{
    FakeRunner runner;
    runner.answers[application_listing_command(path)] = exited(0, "", std::move(output));
    return runner;
}

// Exit status 1 stands for a listing that ran and failed. TextEdit is installed, yet a name
// without an extension must not bring it in as a known application.
TEST(OpenWithOptions, a_file_without_extension_and_a_failing_listing_offers_only_the_reveal)
{
    FakeRunner runner;
    runner.answers[application_listing_command("/tmp/README")] = exited(1, "execution error");
    runner.installed = { "/System/Applications/TextEdit.app" };
    auto const options = open_with_options_for_path(runner, "/tmp/README");
    EXPECT_EQ(options, std::vector { REVEAL });
    // Compared as text, so the key names and their order are part of what is fixed here, not just
    // the values.
    EXPECT_EQ(nlohmann::ordered_json(options).dump(), R"([{"id":"reveal","label":"Open in folder","kind":"folder","isDefault":false}])");
    EXPECT_EQ(runner.calls, std::vector { waited(application_listing_command("/tmp/README")) });
}

// The unexpected value stands for a command that never started, unlike the exit status 1 above.
// Both must lead to the fallback rather than to an error.
TEST(OpenWithOptions, a_listing_that_cannot_run_still_offers_known_applications)
{
    FakeRunner runner;
    runner.answers[application_listing_command("/tmp/a.md")] = std::unexpected("No such file or directory");
    runner.installed = { "/Applications/Visual Studio Code.app" };
    EXPECT_EQ(open_with_options_for_path(runner, "/tmp/a.md"),
        (std::vector { macos_path_open_with_option("/Applications/Visual Studio Code.app", false), REVEAL }));
}

// LibreOffice is installed first but expected second, so the order can't come from the installed
// set. Keynote is installed too and must stay out, because being installed is not enough for a
// .docx file.
TEST(OpenWithOptions, an_upper_case_extension_offers_the_installed_known_applications_in_table_order)
{
    FakeRunner runner = listing("/tmp/LETTER.DOCX", "__DEFAULT__\t\t\n");
    runner.installed = { "/Applications/LibreOffice.app", "/Applications/Microsoft Word.app", "/Applications/Keynote.app" };
    auto const options = open_with_options_for_path(runner, "/tmp/LETTER.DOCX");
    std::vector<OpenWithOption> const expected = {
        { "macos:path:L0FwcGxpY2F0aW9ucy9NaWNyb3NvZnQgV29yZC5hcHA", "Microsoft Word", "application", false },
        { "macos:path:L0FwcGxpY2F0aW9ucy9MaWJyZU9mZmljZS5hcHA", "LibreOffice", "application", false },
        REVEAL,
    };
    EXPECT_EQ(options, expected);
}

// One row per rule. The later __DEFAULT__ row wins, so Plain is the default and Old is not. Ghost
// has no path and is dropped; the row without a name takes "Tool Kit" from its path; Plain has no
// bundle id and gets a path id. The second "pages" loses to the first, as labels are compared
// without case. Odd shows fields being trimmed and a tab inside the path being tolerated. The byte
// \xff becomes U+FFFD, and the last row counts without a line end.
TEST(OpenWithOptions, listed_rows_become_choices)
{
    std::string const output = "__DEFAULT__\t\t/Applications/Old.app\n"
                               "Pages\tcom.apple.iWork.Pages\t/Applications/Pages.app\n"
                               "Ghost\tcom.example.ghost\t\n"
                               "\tcom.example.tool\t/Applications/Tool Kit.app\n"
                               "Plain\t\t/Applications/Plain.app\n"
                               "__DEFAULT__\t\t/Applications/Plain.app\n"
                               "pages\tcom.example.other-pages\t/Applications/Other.app\n"
                               "  Odd  \t com.example.odd \t/Applications/Odd\tTab.app  \r\n"
                               "Bad \xff Name\tcom.example.bad\t/Applications/Bad.app";
    FakeRunner runner = listing("/tmp/a.pages", output);
    // Pages is both listed and installed, yet must appear once, under its bundle id.
    runner.installed = { "/Applications/Pages.app" };
    auto const options = open_with_options_for_path(runner, "/tmp/a.pages");
    std::vector<OpenWithOption> const expected = {
        bundle_option("com.apple.iWork.Pages", "Pages"),
        bundle_option("com.example.tool", "Tool Kit"),
        macos_path_open_with_option("/Applications/Plain.app", true),
        bundle_option("com.example.odd", "Odd"),
        bundle_option("com.example.bad", "Bad \xEF\xBF\xBD Name"),
        REVEAL,
    };
    EXPECT_EQ(options, expected);
}

// The default is given by path only and must mark the row with that same path. The listed label
// equals the known "Microsoft Excel" apart from case, so the listed entry stays with its own
// spelling and only Numbers is added from the installed ones.
TEST(OpenWithOptions, a_listed_application_named_like_a_known_one_is_offered_once)
{
    FakeRunner runner = listing("/tmp/a.xlsx",
        "__DEFAULT__\t\t/Applications/Microsoft Excel.app\n"
        "microsoft EXCEL\tcom.microsoft.Excel\t/Applications/Microsoft Excel.app\n");
    runner.installed = { "/Applications/Microsoft Excel.app", "/Applications/Numbers.app" };
    auto const options = open_with_options_for_path(runner, "/tmp/a.xlsx");
    std::vector<OpenWithOption> const expected = {
        bundle_option("com.microsoft.Excel", "microsoft EXCEL", true),
        macos_path_open_with_option("/Applications/Numbers.app", false),
        REVEAL,
    };
    EXPECT_EQ(options, expected);
}

// The blank id is refused, the second "macos:bundle:a" repeats an id, and "VIEWER" repeats an
// application label. The folder entry "viewer" stays because labels are compared among
// applications only; the next "reveal" then falls to its equal id. Three of the seven pushes fail
// to add for an id reason, one for its label, and three remain.
TEST(PushOpenWithOption, keeps_the_first_of_equal_ids_and_of_equal_application_labels)
{
    std::vector<OpenWithOption> list;
    push_open_with_option(list, bundle_option("a", "Viewer"));
    push_open_with_option(list, { " \t", "Blank", "application", false });
    push_open_with_option(list, { "macos:bundle:a", "Another", "application", false });
    push_open_with_option(list, bundle_option("b", "VIEWER"));
    push_open_with_option(list, { "reveal", "viewer", "folder", false });
    push_open_with_option(list, { "reveal", "Open in folder", "folder", false });
    push_open_with_option(list, bundle_option("c", "Viewer 2"));
    EXPECT_EQ(list, (std::vector<OpenWithOption> { bundle_option("a", "Viewer"), { "reveal", "viewer", "folder", false },
                        bundle_option("c", "Viewer 2") }));
}

// Only the last extension goes, so "archive.tar.app" gives "archive.tar", and a leading dot starts
// a name rather than an extension. Where the stem is blank after trimming, is not valid UTF-8 or
// does not exist, the path itself is the label.
TEST(AppLabelFromPath, is_the_trimmed_stem_or_else_the_whole_path)
{
    struct Case {
        char const* path;
        char const* label;
    } const cases[] = {
        { "/Applications/Visual Studio Code.app", "Visual Studio Code" },
        { "/Applications/wpsoffice.app", "wpsoffice" },
        { "/Applications/ Spaced .app", "Spaced" },
        { "/Applications/Nested.app/", "Nested" },
        { "/Applications/.hidden", ".hidden" },
        { "/Applications/archive.tar.app", "archive.tar" },
        { "/Applications/ .app", "/Applications/ .app" },
        { "/Applications/\xff.app", "/Applications/\xff.app" },
        { "/", "/" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(app_label_from_path(c.path), c.label) << c.path;
}

// The path has 16 bytes, so the last group holds one byte and gives two characters, "cA", where
// padded base64 would add "==". The bytes of "?>" are there to produce a "-", which is "+" in the
// standard alphabet.
TEST(MacosPathOption, carries_the_path_in_url_safe_base64_without_padding)
{
    EXPECT_EQ(macos_path_open_with_option("/Apps/\xC3\xBC\xC3\xBF?>.app", true),
        (OpenWithOption { "macos:path:L0FwcHMvw7zDvz8-LmFwcA", "\xC3\xBC\xC3\xBF?>", "application", true }));
}

// Opening needs files that exist; listing does not look at the disk.
class OpenPathWith : public ::testing::Test {
protected:
    std::string file(std::string const& name)
    {
        auto const path = m_dir.path() / name;
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(path) << "content";
        return path.string();
    }

    // GoogleTest builds a new fixture object for each test, so files made by one test are not seen
    // by the next.
    file_io::ScopedTempDir m_dir;
};

// The single recorded call is a start, not a waited run, and no listing comes before it.
TEST_F(OpenPathWith, default_opens_like_open_path_without_listing)
{
    auto const path = file("a.txt");
    FakeRunner runner;
    EXPECT_TRUE(open_path_with(runner, path, "default"));
    EXPECT_EQ(runner.calls, std::vector { started(open_command(path)) });
}

// The three ids cover a listed bundle, an installed application that the listing lacks, and the
// folder entry. No answer is scripted for the opening commands, so the test counts on the fake
// letting such commands succeed.
TEST_F(OpenPathWith, runs_the_listed_choice_after_listing_afresh)
{
    std::string const path = file("a.txt");
    std::string const listed = "__DEFAULT__\t\t\nEditor\tcom.example.editor\t/Applications/Editor.app\n";
    auto const vscode = macos_path_open_with_option("/Applications/Visual Studio Code.app", false).id;
    struct Case {
        std::string option_id;
        std::vector<std::string> opened;
    } const cases[] = {
        { "macos:bundle:com.example.editor", open_with_bundle_command("com.example.editor", path) },
        { vscode, open_with_application_command("/Applications/Visual Studio Code.app", path) },
        { "reveal", reveal_command(path) },
    };
    for (auto const& c : cases) {
        FakeRunner runner = listing(path, listed);
        runner.installed = { "/Applications/Visual Studio Code.app" };
        EXPECT_TRUE(open_path_with(runner, path, c.option_id)) << c.option_id;
        // Comparing the whole call list proves the order, and that nothing else ran.
        EXPECT_EQ(runner.calls, (std::vector { waited(application_listing_command(path)), waited(c.opened) })) << c.option_id;
    }
}

// The opener's text arrives without any added prefix, but its final line feed is gone.
TEST_F(OpenPathWith, passes_the_opener_error_through_unchanged)
{
    std::string const path = file("a.txt");
    FakeRunner runner = listing(path, "Editor\tcom.example.editor\t/Applications/Editor.app\n");
    runner.answers[open_with_bundle_command("com.example.editor", path)] = exited(1, "LSOpenURLsWithRole() failed\n");
    EXPECT_EQ(open_path_with(runner, path, "macos:bundle:com.example.editor"),
        std::unexpected(std::string("LSOpenURLsWithRole() failed")));
}

TEST_F(OpenPathWith, reveals_even_when_no_application_is_listed)
{
    auto const path = file("a.bin");
    FakeRunner runner;
    runner.answers[application_listing_command(path)] = exited(1);
    EXPECT_TRUE(open_path_with(runner, path, "reveal"));
    EXPECT_EQ(runner.calls.back(), waited(reveal_command(path)));
}

// An id is honoured only if the new listing still offers it. The Word id is well formed but Word
// is not installed in this runner, and "default-ish" shows that "default" must match as a whole.
TEST_F(OpenPathWith, refuses_a_choice_that_is_no_longer_offered)
{
    auto const path = file("a.docx");
    auto const removed = macos_path_open_with_option("/Applications/Microsoft Word.app", false).id;
    // c_str() makes all the elements char const*, which the braced list needs to deduce one type.
    // The pointer stays valid because `removed` outlives the loop.
    for (std::string const id : { "macos:bundle:com.example.gone", removed.c_str(), "macos:path:not*base64", "default-ish", "" }) {
        FakeRunner runner = listing(path, "Editor\tcom.example.editor\t/Applications/Editor.app\n");
        EXPECT_EQ(open_path_with(runner, path, id), std::unexpected(std::string(OPTION_NO_LONGER_AVAILABLE))) << id;
        // The one call is the listing, so no opener ran for a refused id.
        EXPECT_EQ(runner.calls.size(), 1u) << id;
    }
}

// The path is checked before the option id is looked at, so "reveal", "default" and a bundle id
// give the same error for the same missing file. A leading "-" is refused because a command line
// tool could take it for an option.
TEST_F(OpenPathWith, refuses_bad_paths_before_running_anything)
{
    using namespace std::string_literals;
    // Never created, so the directory exists but the file does not. In the NUL case below, the s
    // suffix keeps the bytes after "\0"; a plain literal would end there and leave the valid path
    // of a.txt.
    auto const missing = (m_dir.path() / "gone.txt").string();
    struct Case {
        std::string path;
        std::string option_id;
        std::string error;
    } const cases[] = {
        { "-R", "reveal", "a path or URL must not begin with \"-\"" },
        { "", "reveal", "a path or URL must not be empty" },
        { "", "default", "a path or URL must not be empty" },
        { file("a.txt") + "\0.txt"s, "reveal", "a path or URL must not contain a NUL character" },
        { missing, "reveal", "The file " + missing + " does not exist." },
        { missing, "default", "The file " + missing + " does not exist." },
        { missing, "macos:bundle:com.example.editor", "The file " + missing + " does not exist." },
    };
    for (auto const& c : cases) {
        FakeRunner runner = listing(c.path, "Editor\tcom.example.editor\t/Applications/Editor.app\n");
        EXPECT_EQ(open_path_with(runner, c.path, c.option_id), std::unexpected(c.error)) << c.path;
        EXPECT_TRUE(runner.calls.empty()) << c.path;
    }
}

// The bytes FB FF split into 62, 63 and 60, which are "-", "_" and "8", so that row covers both
// characters in which the URL alphabet differs.
TEST(Base64Url, encodes_and_decodes_strictly)
{
    struct Case {
        std::string bytes;
        std::string text;
    } const cases[] = {
        { "", "" }, { "f", "Zg" }, { "fo", "Zm8" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg" }, { "\xfb\xff", "-_8" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
    }
    // Each text breaks one rule: padding, a lone character that holds only 6 bits, leftover bits
    // that are not zero, the standard alphabet, or white space. "Zh" would decode to "f" like "Zg"
    // if its leftover bits 0001 were ignored, so one value would have two spellings.
    for (std::string_view const refused : { "Zg==", "Zg=", "Z", "Zh", "Zm9", "+/8", "Zm 9v", "Zm9v\n" })
        EXPECT_FALSE(base64url_decode(refused)) << refused;
}

} // namespace
