/*
 * Checks the command lines without needing macOS. Builders are compared with literal vectors, the
 * listing script runs under Node against a small replacement for the AppKit bridge, and
 * check_operand goes through a table of accepted and refused operands. For the script test the
 * replacement, the script and a call of run() are joined into one file, which a child process
 * executes while the test reads its rows. That test needs a node program on the search path.
 */
#include "open_paths/command_lines.h"

#include "fs/scoped_temp_dir.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace open_paths;
using Argv = std::vector<std::string>;

TEST(CommandLines, are_the_macos_argument_vectors)
{
    // The spaces in "My Report.docx" and in the URL show that an operand stays one element and is
    // passed on unquoted.
    struct Case {
        Argv built;
        Argv expected;
    } const cases[] = {
        { open_command("/Users/a/My Report.docx"), { "open", "/Users/a/My Report.docx" } },
        { open_command("https://example.com/?q=a b"), { "open", "https://example.com/?q=a b" } },
        { open_with_application_command("/Applications/LibreOffice.app", "/tmp/a.xlsx"),
            { "open", "-a", "/Applications/LibreOffice.app", "/tmp/a.xlsx" } },
        { open_with_bundle_command("com.microsoft.Word", "/tmp/a.doc"), { "open", "-b", "com.microsoft.Word", "/tmp/a.doc" } },
        { reveal_command("/tmp/a b/c.pdf"), { "open", "-R", "/tmp/a b/c.pdf" } },
        { application_listing_command("/tmp/x.txt"),
            { "osascript", "-l", "JavaScript", "-e", std::string(APPLICATION_LISTING_SCRIPT), "/tmp/x.txt" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

// Runs the listing script under Node against a stand-in of the AppKit
// bridge: objects answer isNil(), values come back through ObjC.unwrap.
constexpr std::string_view APPKIT_STAND_IN = R"js(
const nil = { isNil: () => true };
const wrap = (value) => (value === undefined ? nil : { isNil: () => false, value });
const url = (path) => ({ isNil: () => false, path: wrap(path) });
const bundles = {
  '/Applications/Pages.app': { CFBundleDisplayName: 'Pages\tfor Mac', CFBundleName: 'Pages', id: 'com.apple.iWork.Pages' },
  '/Applications/Word.app': { CFBundleName: ' Word ', id: 'com.microsoft.Word' },
};
const apps = ['/Applications/Pages.app', '/Applications/Odd\nName.app', '/Applications/Word.app'].map(url);
globalThis.ObjC = { import: () => {}, unwrap: (v) => v.value };
globalThis.$ = {
  NSURL: { fileURLWithPath: (path) => (path === '/tmp/a.docx' ? url(path) : nil) },
  NSWorkspace: { sharedWorkspace: {
    URLForApplicationToOpenURL: (file) => (file.isNil() ? nil : apps[0]),
    URLsForApplicationsToOpenURL: (file) => ({ isNil: () => false, count: apps.length, objectAtIndex: (i) => apps[i] }),
  } },
  NSBundle: { bundleWithURL: (app) => {
    const info = bundles[app.path.value];
    if (!info) return nil;
    return { isNil: () => false, bundleIdentifier: wrap(info.id), objectForInfoDictionaryKey: (key) => wrap(info[key]) };
  } },
};
)js";

TEST(CommandLines, listing_script_prints_the_default_then_one_clean_row_per_application)
{
    file_io::ScopedTempDir dir;
    auto const script = dir.path() / "listing.js";
    // process.argv starts with node and the script path, so slice(2) leaves "/tmp/a.docx" as
    // argv[0] of run(). The stream is a temporary that closes at the end of the statement, so the
    // file is complete before node reads it.
    std::ofstream(script) << APPKIT_STAND_IN << APPLICATION_LISTING_SCRIPT
                          << "\nprocess.stdout.write(run(process.argv.slice(2)));\n";

    runtime::Command command;
    command.argv = { "node", script.string(), "/tmp/a.docx" };
    command.stdout_mode = runtime::Stdio::Pipe;
    auto child = runtime::Child::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    auto out = runtime::LineReader::create(*child->take_stdout(), 1 << 16);
    ASSERT_TRUE(out);
    std::vector<std::string> lines;
    // A failed read ends the loop, and so does a result without a line. Either way the rows
    // collected so far are compared below, so output that stops early shows up as a mismatch.
    while (auto line = out->read_line_for(std::chrono::seconds(20))) {
        if (!line->has_value())
            break;
        lines.push_back(**line);
    }
    // The wait comes after the reading, so the child cannot hang on a full pipe that nobody
    // empties.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);

    // The rows cover the cleaning and the fallbacks. The tab in "Pages\tfor Mac" becomes a space;
    // "Odd\nName.app" has no bundle, so its name and identifier stay empty; Word has no display
    // name, so CFBundleName is used and " Word " is trimmed.
    std::vector<std::string> const expected = {
        "__DEFAULT__\t\t/Applications/Pages.app",
        "Pages for Mac\tcom.apple.iWork.Pages\t/Applications/Pages.app",
        "\t\t/Applications/Odd Name.app",
        "Word\tcom.microsoft.Word\t/Applications/Word.app",
    };
    EXPECT_EQ(lines, expected);
}

TEST(CommandLines, operands_that_could_pass_for_options_are_refused)
{
    using namespace std::string_literals;
    struct Case {
        // A std::string, so that the "s" literal keeps the bytes after the embedded NUL; read as a
        // C string the operand would end at "/tmp/a" and be accepted.
        std::string operand;
        bool accepted;
    } const cases[] = {
        { "/tmp/-rf.docx", true },
        { "report-final.docx", true },
        { "https://example.com/-x", true },
        { "mailto:a@example.com", true },
        { "-a", false },
        { "--args", false },
        { "-", false },
        { "", false },
        { "/tmp/a\0-x"s, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(check_operand(c.operand).has_value(), c.accepted) << c.operand;
}

} // namespace
