/*
 * Checks the translation from macOS command lines to gio one stage at a time, without launching an
 * application. Tables of command lines go through read_command_line and host_command against a
 * fixed set of desktop entries, and the parsers get literal gio output. The last two tests drive
 * LinuxRunner itself, first with a search path that holds no programs, then with a directory of
 * fixture files. The changed PATH stays in force for the process, which the fixture test does not
 * mind because its answers come from files.
 */
#include "open_paths/command_lines.h"
#include "open_paths/linux_runner.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace open_paths;
using Kind = HostRequest::Kind;
using Argv = std::vector<std::string>;

// Fields are id, path and name. The two LibreOffice entries show that a name has to match as a
// whole, and the last entry has an id that differs from its file name as well as a tab in its
// name.
std::vector<DesktopEntry> const ENTRIES = {
    { "org.gnome.TextEditor.desktop", "/home/u/.local/share/applications/org.gnome.TextEditor.desktop", "Text Editor" },
    { "libreoffice-writer.desktop", "/usr/share/applications/libreoffice-writer.desktop", "LibreOffice Writer" },
    { "libreoffice-startcenter.desktop", "/usr/share/applications/libreoffice-startcenter.desktop", "LibreOffice" },
    { "wps-office-prometheus.desktop", "/usr/share/applications/wps-office-prometheus.desktop", "WPS Office" },
    { "code.desktop", "/usr/share/applications/code.desktop", "Visual Studio Code" },
    { "vendor-tool.desktop", "/usr/share/applications/vendor/tool.desktop", "Tool\tWith Tab" },
};

// The inputs come from the same builders that read_command_line compares against, so a builder and
// its reader cannot drift apart unnoticed. Paths with a space and a mailto address pass through
// unchanged.
TEST(LinuxRunner, reads_our_command_lines_back)
{
    struct Case {
        Argv argv;
        HostRequest request;
    } const cases[] = {
        { open_command("/tmp/a b.txt"), { Kind::Open, "", "/tmp/a b.txt" } },
        { open_command("mailto:a@example.com"), { Kind::Open, "", "mailto:a@example.com" } },
        { reveal_command("/tmp/a.txt"), { Kind::Reveal, "", "/tmp/a.txt" } },
        { open_with_application_command("/Applications/LibreOffice.app", "/tmp/a.xlsx"),
            { Kind::OpenWithApplication, "/Applications/LibreOffice.app", "/tmp/a.xlsx" } },
        { open_with_bundle_command("code.desktop", "/tmp/a.rs"), { Kind::OpenWithBundle, "code.desktop", "/tmp/a.rs" } },
        { application_listing_command("/tmp/a.txt"), { Kind::ListApplications, "", "/tmp/a.txt" } },
        { system_open_command("x-apple.systempreferences:com.apple.preference.notifications"),
            { Kind::SystemOpen, "", "x-apple.systempreferences:com.apple.preference.notifications" } },
        { product_version_command(), { Kind::ProductVersion, "", "" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_command_line(c.argv), c.request) << c.argv.back();
}

// Covers two kinds of refusal. Some lines match no shape, such as a different osascript body or
// one operand too many. Others fit a shape but have an operand starting with "-": { "open", "-R" }
// reads as a plain open of "-R".
TEST(LinuxRunner, refuses_other_command_lines_and_option_like_operands)
{
    Argv const refused[] = {
        {},
        { "open" },
        { "open", "-R" },
        { "open", "-x" },
        { "open", "-R", "-x" },
        { "open", "-a", "--help", "/tmp/a" },
        { "open", "-b", "code.desktop", "-" },
        { "open", "-e", "/tmp/a" },
        { "open", "-a", "/Applications/X.app", "/tmp/a", "/tmp/b" },
        { "osascript", "-l", "JavaScript", "-e", "Application('Finder').quit()", "/tmp/a" },
        { "osascript", "-l", "JavaScript", "-e", std::string(APPLICATION_LISTING_SCRIPT), "-x" },
        { "rm", "/tmp/a" },
        { "gio", "open", "/tmp/a" },
        { "/usr/bin/open", "-a", "X" },
        { "/usr/bin/sw_vers" },
        { "/usr/bin/sw_vers", "-buildVersion" },
    };
    // The empty command line is among the cases, and calling back() on an empty vector is
    // undefined, hence the separate label.
    for (auto const& argv : refused)
        EXPECT_FALSE(read_command_line(argv)) << (argv.empty() ? "(empty)" : argv.back());
}

// Chains both stages, so each expected line shows what would really be run. For the reveal cases,
// "/tmp/dir/sub/" loses its slash and gives the folder above "sub", while "/a.txt" and "a.txt"
// give "/" and ".".
TEST(LinuxRunner, maps_each_command_line_onto_gio)
{
    struct Case {
        Argv macos;
        Argv host;
    } const cases[] = {
        { open_command("/tmp/a b.txt"), { "gio", "open", "/tmp/a b.txt" } },
        { open_command("https://example.com/?q=1"), { "gio", "open", "https://example.com/?q=1" } },
        { reveal_command("/tmp/dir/a.txt"), { "gio", "open", "/tmp/dir" } },
        { reveal_command("/tmp/dir/sub/"), { "gio", "open", "/tmp/dir" } },
        { reveal_command("/a.txt"), { "gio", "open", "/" } },
        { reveal_command("a.txt"), { "gio", "open", "." } },
        { open_with_application_command("/Applications/LibreOffice.app", "/tmp/a.xlsx"),
            { "gio", "launch", "/usr/share/applications/libreoffice-startcenter.desktop", "/tmp/a.xlsx" } },
        { open_with_application_command("/Applications/wpsoffice.app", "/tmp/a.doc"),
            { "gio", "launch", "/usr/share/applications/wps-office-prometheus.desktop", "/tmp/a.doc" } },
        { open_with_application_command("/Applications/Visual Studio Code.app", "/tmp/a.rs"),
            { "gio", "launch", "/usr/share/applications/code.desktop", "/tmp/a.rs" } },
        { open_with_application_command("/usr/share/applications/vendor/tool.desktop", "/tmp/a"),
            { "gio", "launch", "/usr/share/applications/vendor/tool.desktop", "/tmp/a" } },
        { open_with_bundle_command("vendor-tool.desktop", "/tmp/a"),
            { "gio", "launch", "/usr/share/applications/vendor/tool.desktop", "/tmp/a" } },
        { open_with_bundle_command("org.gnome.TextEditor.desktop", "/tmp/a.txt"),
            { "gio", "launch", "/home/u/.local/share/applications/org.gnome.TextEditor.desktop", "/tmp/a.txt" } },
    };
    for (auto const& c : cases) {
        auto const request = read_command_line(c.macos);
        ASSERT_TRUE(request) << c.macos.back();
        // The next-to-last element labels the case because it is the application in the
        // four-element lines. Each case has at least two elements, so the index stays valid.
        EXPECT_EQ(host_command(*request, ENTRIES), c.host) << c.macos[c.macos.size() - 2];
    }
}

// These lines are all read successfully and fail only in host_command. "/opt/other/tool.desktop"
// equals no entry's path, and its label "tool" is not the whole name of the vendor entry, so the
// error quotes just the label. The settings URL is refused before a gio command is built.
TEST(LinuxRunner, an_application_that_is_not_registered_is_not_found)
{
    struct Case {
        Argv macos;
        std::string error;
    } const cases[] = {
        { open_with_application_command("/Applications/Keynote.app", "/tmp/a.key"), "Unable to find application named 'Keynote'" },
        { open_with_application_command("/opt/other/tool.desktop", "/tmp/a"), "Unable to find application named 'tool'" },
        { open_with_bundle_command("com.apple.Keynote", "/tmp/a"), "Unable to find application with identifier com.apple.Keynote" },
        { open_command("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"),
            "no settings page for x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture on this desktop" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(host_command(*read_command_line(c.macos), ENTRIES), std::unexpected(c.error));
}

// Letters have to agree over the whole name: "wpsoffice" finds "WPS Office", but "Office" finds
// neither LibreOffice nor WPS Office. The " .app" case leaves nothing to compare and must not
// match an arbitrary entry.
TEST(LinuxRunner, finds_applications_by_name_ignoring_case_spaces_and_punctuation)
{
    struct Case {
        char const* app_path;
        std::string id; // empty: none
    } const cases[] = {
        { "/Applications/LibreOffice.app", "libreoffice-startcenter.desktop" },
        { "/Applications/libreoffice writer.app", "libreoffice-writer.desktop" },
        { "/Applications/wpsoffice.app", "wps-office-prometheus.desktop" },
        { "/Applications/Text-Editor.app", "org.gnome.TextEditor.desktop" },
        { "/Applications/Office.app", "" },
        { "/Applications/ .app", "" },
    };
    for (auto const& c : cases) {
        auto const* entry = application_for(ENTRIES, c.app_path);
        // A missing entry is turned into an empty id, so found and not-found cases share one
        // comparison.
        EXPECT_EQ(entry ? entry->id : "", c.id) << c.app_path;
    }
}

TEST(LinuxRunner, reads_the_content_type_from_gio_info)
{
    // The wanted line is indented and comes last, so the parser has to trim it and skip the lines
    // before it.
    EXPECT_EQ(parse_content_type("uri: file:///tmp/a.txt\n"
                                 "local path: /tmp/a.txt\n"
                                 "unix mount: /dev/vda / ext4 rw,relatime\n"
                                 "attributes:\n"
                                 "  standard::content-type: text/plain\n"),
        "text/plain");
    // Trimming removes the space after the colon, the prefix no longer matches, and the result is
    // none instead of an empty type.
    EXPECT_EQ(parse_content_type("attributes:\n  standard::content-type: \n"), std::nullopt);
    // The attribute name appears here within a URI, not at the start of the line, so it does not
    // count.
    EXPECT_EQ(parse_content_type("uri: file:///tmp/standard::content-type: x\n"), std::nullopt);
}

TEST(LinuxRunner, reads_the_applications_from_gio_mime)
{
    // "vendor-tool.desktop" occurs three times: as default, as registered and as recommended. It
    // must come out once as default_id and once in ids, in its registered position ahead of
    // "code.desktop".
    auto const listed = parse_gio_mime("Default application for \xE2\x80\x9Ctext/plain\xE2\x80\x9D: vendor-tool.desktop\n"
                                       "Registered applications:\n"
                                       "\torg.gnome.TextEditor.desktop\n"
                                       "\tvendor-tool.desktop\n"
                                       "Recommended applications:\n"
                                       "\tvendor-tool.desktop\n"
                                       "\tcode.desktop\n");
    EXPECT_EQ(listed.default_id, "vendor-tool.desktop");
    EXPECT_EQ(listed.ids, (std::vector<std::string> { "org.gnome.TextEditor.desktop", "vendor-tool.desktop", "code.desktop" }));

    // The "No ..." lines resemble the headings but equal none of them, and the first does not
    // begin with "Default application for ", so both fields stay empty.
    auto const none = parse_gio_mime("No default applications for \xE2\x80\x9Cx/y\xE2\x80\x9D\n"
                                     "No registered applications\n"
                                     "No recommended applications\n");
    EXPECT_EQ(none.default_id, "");
    EXPECT_TRUE(none.ids.empty());
}

TEST(LinuxRunner, prints_the_listing_as_the_script_would)
{
    // The default stands third here but has to move to the first row without being repeated.
    // "uninstalled.desktop" has no entry and so gets no row, and the remaining ids keep their
    // order.
    MimeApplications const applications {
        "vendor-tool.desktop",
        { "code.desktop", "uninstalled.desktop", "vendor-tool.desktop", "org.gnome.TextEditor.desktop" },
    };
    EXPECT_EQ(listing_output(applications, ENTRIES),
        "__DEFAULT__\t\t/usr/share/applications/vendor/tool.desktop\n"
        "Tool With Tab\tvendor-tool.desktop\t/usr/share/applications/vendor/tool.desktop\n"
        "Visual Studio Code\tcode.desktop\t/usr/share/applications/code.desktop\n"
        "Text Editor\torg.gnome.TextEditor.desktop\t/home/u/.local/share/applications/org.gnome.TextEditor.desktop");
    // A default without an entry leaves the path column empty, but the marker row is still
    // printed.
    EXPECT_EQ(listing_output({ "gone.desktop", {} }, ENTRIES), "__DEFAULT__\t\t");
}

TEST(LinuxRunner, knows_the_notification_panes_with_or_without_a_query)
{
    for (auto const* url : { "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
             "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.orvex.enterprise",
             "x-apple.systempreferences:com.apple.preference.notifications?id=x" })
        EXPECT_TRUE(is_notification_settings_url(url)) << url;
    // The first URL extends a known pane by a letter instead of a query, so a bare prefix test
    // would wrongly accept it.
    for (auto const* url : { "x-apple.systempreferences:com.apple.preference.notificationsX",
             "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", "https://example.com" })
        EXPECT_FALSE(is_notification_settings_url(url)) << url;
}

TEST(LinuxRunner, answers_the_product_version_and_reports_a_missing_settings_program)
{
    // Neither settings program can be found on an empty search path.
    file_io::ScopedTempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    // Built without fixtures, so the version is the built-in constant and the settings URLs go on
    // to real attempts to start a program.
    LinuxRunner runner;
    auto version = runner.run(product_version_command());
    ASSERT_TRUE(version);
    EXPECT_EQ(version->exit_code, 0);
    EXPECT_EQ(version->standard_output, "15.0\n");
    for (auto const* url : { "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.orvex.enterprise",
             "x-apple.systempreferences:com.apple.Notifications-Settings.extension" }) {
        auto opened = runner.run(system_open_command(url));
        // The result holds a value even though nothing could be started: the failure is reported
        // as a finished command with exit code 1, not as an error of the runner.
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->exit_code, 1);
        EXPECT_EQ(opened->standard_error, NO_NOTIFICATION_SETTINGS_PROGRAM);
    }
    // This URL is turned down before a program is tried, because it is not a notification pane.
    auto other = runner.run(system_open_command("x-apple.systempreferences:com.apple.preference.security"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->succeeded()) << "no other pane is carried out";
}

TEST(LinuxRunner, fixtures_give_other_versions_and_open_statuses)
{
    file_io::ScopedTempDir fixtures;
    file_io::put_file(fixtures.path() / "sw_vers", "12.7.4\n");
    // The mere presence of this folder makes system_open answer from files, so no settings program
    // is tried for any URL.
    std::filesystem::create_directories(fixtures.path() / "open");
    // The whole URL, query included, is the file name, so the same pane with "?id=a" has its own
    // status. The newline after 0 is ignored when the number is read.
    file_io::put_file(fixtures.path() / "open" / "x-apple.systempreferences:com.apple.preference.notifications", "0\n");
    file_io::put_file(fixtures.path() / "open" / "x-apple.systempreferences:com.apple.preference.notifications?id=a", "3");
    LinuxRunner runner(fixtures.path());
    EXPECT_EQ(runner.run(product_version_command())->standard_output, "12.7.4\n");
    EXPECT_EQ(runner.run(system_open_command("x-apple.systempreferences:com.apple.preference.notifications"))->exit_code, 0);
    EXPECT_EQ(runner.run(system_open_command("x-apple.systempreferences:com.apple.preference.notifications?id=a"))->exit_code, 3);
    // No file exists for "?id=b". The answer is 1 and does not fall back to the status of the pane
    // without a query.
    EXPECT_EQ(runner.run(system_open_command("x-apple.systempreferences:com.apple.preference.notifications?id=b"))->exit_code, 1);
    // Written after the runner was built and has already answered once. The files are read on each
    // call, so the next version request picks up the new exit status.
    file_io::put_file(fixtures.path() / "sw_vers.status", "1");
    EXPECT_EQ(runner.run(product_version_command())->exit_code, 1);
}

} // namespace
