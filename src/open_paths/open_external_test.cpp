/*
 * Checks the opening functions against a FakeRunner that records the commands it is given and
 * answers with prepared results, so the tests compare command lines instead of launching
 * applications. The files, links and folders are real ones in a temporary directory, because the
 * existence check reads the disk and not the runner. The tables tell commands that were waited for
 * from those merely started by comparing calls with waited() and started(). A command without a
 * prepared answer succeeds.
 */
#include "open_paths/command_lines.h"
#include "open_paths/fake_runner_for_test.h"
#include "open_paths/open_paths.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace open_paths;
using namespace open_paths::testing;
namespace fs = std::filesystem;

std::string const LIBREOFFICE(LIBREOFFICE_APP_PATH);
std::string const WPS(WPS_OFFICE_APP_PATH);

// Returns the path only after the temporary stream has closed, so the file is on disk when the
// code under test looks for it.
std::string make_file(fs::path const& dir, std::string const& name)
{
    auto const path = dir / name;
    std::ofstream(path) << "content";
    return path.string();
}

TEST(OpenExternalPath, an_existing_office_document_walks_the_fallback_chain)
{
    file_io::ScopedTempDir dir;
    auto const xlsx = make_file(dir.path(), "budget.xlsx");
    auto const open = open_command(xlsx);
    auto const with_libreoffice = open_with_application_command(LIBREOFFICE, xlsx);
    auto const with_wps = open_with_application_command(WPS, xlsx);
    auto const reveal = reveal_command(xlsx);
    // One answer serves every failing command. Its text reappears after OFFICE_REVEAL_FAILED in
    // the last case, which shows that the reveal's own error is the one reported.
    auto const failed = exited(1, "no application");

    // The commands in failing get the failed answer; ran is the exact sequence expected. With only
    // WPS installed and the default failing, LibreOffice is passed over without a command, so ran
    // holds the default and then WPS.
    struct Case {
        char const* name;
        std::set<std::string> installed;
        std::vector<std::vector<std::string>> failing;
        std::vector<std::vector<std::string>> ran;
        std::expected<void, std::string> result;
    } const cases[] = {
        { "the default application opens it", { LIBREOFFICE, WPS }, {}, { open }, {} },
        { "LibreOffice after the default", { LIBREOFFICE, WPS }, { open }, { open, with_libreoffice }, {} },
        { "WPS Office after LibreOffice", { LIBREOFFICE, WPS }, { open, with_libreoffice }, { open, with_libreoffice, with_wps }, {} },
        { "only installed suites are tried", { WPS }, { open }, { open, with_wps }, {} },
        { "a reveal still counts as success", {}, { open }, { open, reveal }, {} },
        { "every suite failing ends in the reveal", { LIBREOFFICE, WPS }, { open, with_libreoffice, with_wps },
            { open, with_libreoffice, with_wps, reveal }, {} },
        { "a failed reveal fails with its text", {}, { open, reveal }, { open, reveal },
            std::unexpected(std::string(OFFICE_REVEAL_FAILED) + "no application") },
    };
    for (auto const& c : cases) {
        // A fresh runner for each case keeps calls and answers from leaking into the next.
        FakeRunner runner;
        runner.installed = c.installed;
        for (auto const& argv : c.failing)
            runner.answers[argv] = failed;
        EXPECT_EQ(open_external_path(runner, xlsx), c.result) << c.name;
        std::vector<Call> expected;
        for (auto const& argv : c.ran)
            expected.push_back(waited(argv));
        // Comparing the whole list proves the order, that nothing runs after the first success,
        // and that the chain waits for each command.
        EXPECT_EQ(runner.calls, expected) << c.name;
    }
}

TEST(OpenExternalPath, everything_but_an_existing_office_document_is_only_started)
{
    file_io::ScopedTempDir dir;
    // The upper-case name shows that the extension is compared without regard to case.
    auto const upper = make_file(dir.path(), "REPORT.DOCX");
    auto const text = make_file(dir.path(), "notes.txt");
    // A link is judged by its own extension and by whether its target exists.
    auto const linked = (dir.path() / "link.pptx").string();
    fs::create_symlink(dir.path() / "REPORT.DOCX", linked);
    auto const dangling = (dir.path() / "dangling.doc").string();
    fs::create_symlink(dir.path() / "gone.doc", dangling);

    struct Case {
        std::string target;
        // True where the target must enter the Office chain. The fake lets the default opening
        // succeed, so even then there is one command, and only waited or started tells the two
        // routes apart.
        bool chain;
    } const cases[] = {
        { upper, true },
        { linked, true },
        { text, false },
        { dir.path().string(), false },
        { "https://example.com/files/budget.xlsx", false },
        { "mailto:someone@example.com", false },
        { "tel:+15551234567", false },
    };
    for (auto const& c : cases) {
        FakeRunner runner;
        EXPECT_TRUE(open_external_path(runner, c.target)) << c.target;
        // This has to stop the test on failure, since the next line reads calls[0].
        ASSERT_EQ(runner.calls.size(), 1u) << c.target;
        EXPECT_EQ(runner.calls[0], c.chain ? waited(open_command(c.target)) : started(open_command(c.target))) << c.target;
    }
}

TEST(OpenExternalPath, a_path_that_does_not_exist_fails_and_starts_nothing)
{
    file_io::ScopedTempDir dir;
    // The link itself is there but its target is not, and the existence check follows links, so it
    // must be reported as missing.
    auto const dangling = (dir.path() / "dangling.doc").string();
    fs::create_symlink(dir.path() / "gone.doc", dangling);
    // Two of these names have Office extensions, which shows that existence is settled before the
    // chain can begin.
    for (auto const& target : { (dir.path() / "missing.docx").string(), dangling, (dir.path() / "gone/notes.txt").string(),
             std::string("relative/missing.txt") }) {
        FakeRunner runner;
        EXPECT_EQ(open_external_path(runner, target), std::unexpected("The file " + target + " does not exist.")) << target;
        EXPECT_TRUE(runner.calls.empty()) << target;
    }
}

TEST(OpenExternalPath, fails_only_when_the_opener_cannot_start)
{
    FakeRunner runner;
    // A URL gets past the disk check without any file, so the start error is the only thing that
    // can fail here.
    runner.start_error = "No such file or directory";
    EXPECT_EQ(open_external_path(runner, "https://example.com"), std::unexpected(std::string("No such file or directory")));
}

TEST(OpenExternalPath, a_target_that_looks_like_an_option_runs_nothing)
{
    // One runner serves all three targets, so the single check at the end covers them together.
    // The second has an Office extension and still must not reach the chain.
    FakeRunner runner;
    EXPECT_FALSE(open_external_path(runner, "-a"));
    EXPECT_FALSE(open_external_path(runner, "--args.docx"));
    EXPECT_FALSE(open_external_path(runner, ""));
    EXPECT_TRUE(runner.calls.empty());
}

TEST(RunMacosOpen, explains_a_failure_with_what_the_child_said)
{
    // Any command line would do, because the fake finds its answer by the exact arguments.
    auto const argv = reveal_command("/tmp/a");
    // The arguments of exited are the status, standard error and standard output. Output is
    // ignored on status 0. A blank standard error gives way to standard output, two blank streams
    // give way to the status, and the invalid byte \xff becomes the three bytes of the UTF-8
    // replacement character.
    struct Case {
        std::expected<CommandOutput, std::string> output;
        std::expected<void, std::string> result;
    } const cases[] = {
        { exited(0, "ignored"), {} },
        { exited(1, "  The file does not exist.\n", "stdout"), std::unexpected("The file does not exist.") },
        { exited(1, " \n\t", "  LSOpenURLsWithRole() failed\n"), std::unexpected("LSOpenURLsWithRole() failed") },
        { exited(1, "bad \xff byte"), std::unexpected("bad \xEF\xBF\xBD byte") },
        { exited(3, "\n", " "), std::unexpected("open exited with status 3") },
        { CommandOutput { .signal = 9 }, std::unexpected("open exited with status signal 9") },
        { std::unexpected("Permission denied"), std::unexpected("Permission denied") },
    };
    for (auto const& c : cases) {
        FakeRunner runner;
        runner.answers[argv] = c.output;
        EXPECT_EQ(run_macos_open(runner, argv), c.result);
        EXPECT_EQ(runner.calls, std::vector<Call> { waited(argv) });
    }
}

TEST(FileExtension, is_the_text_after_the_last_dot_of_the_last_component)
{
    // An absent extension and an empty one are different results: "/a/report" style names give
    // none, while "/a/name." gives an empty string. A URL gets no special treatment, so its query
    // stays in the extension.
    struct Case {
        char const* path;
        std::optional<std::string> extension;
    } const cases[] = {
        { "/a/report.docx", "docx" },
        { "/a/archive.tar.GZ", "GZ" },
        { "/a.b/report", std::nullopt },
        { "/a/.bashrc", std::nullopt },
        { "/a/..hidden.txt", "txt" },
        { "/a/name.", "" },
        { "/a/dir.app/", "app" },
        { "/", std::nullopt },
        { "..", std::nullopt },
        { "https://example.com/a.pdf?x=1", "pdf?x=1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

} // namespace
