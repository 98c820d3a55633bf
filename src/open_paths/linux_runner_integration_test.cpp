// Runs the host runner for real, with gio, against a desktop made of fixture
// files: every application is a script that only records how it was called,
// so nothing appears on screen.

#include "open_paths/open_paths.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace open_paths;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file, which the folder test relies on to
// swap the cache. The temporary stream closes at the end of the statement, so the content can be
// read right after.
void write(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives each test its own temporary root with data, config and documents. The environment is set
// for the whole process, so SetUp has to point it at the new root before anything is launched.
class FixtureDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const root = m_root.path();
        auto const script = root / "record-launch";
        // "$*" joins role and path into one line, such as "viewer /.../notes.txt", and ">>" keeps
        // the lines of earlier launches.
        write(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + launches().string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);

        auto const apps = root / "data/applications";
        // The role written into Exec is what tells the launches apart, since the entries share one
        // script; %f is replaced by the file's path.
        auto const entry = [&](std::string const& file, std::string const& name, std::string const& role) {
            write(apps / file,
                "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + script.string() + " " + role + " %f\n");
        };
        entry("orvex-editor.desktop", "Orvex Editor", "editor");
        // A subfolder becomes part of the desktop file id, joined with a dash, which is why the
        // associations below say "vendor-viewer.desktop".
        entry("vendor/viewer.desktop", "Viewer", "viewer");
        entry("orvex-files.desktop", "Files", "files");
        entry("libreoffice-startcenter.desktop", "LibreOffice", "libreoffice");
        write(apps / "mimeinfo.cache",
            "[MIME Cache]\ntext/plain=orvex-editor.desktop;vendor-viewer.desktop;\ninode/directory=orvex-files.desktop;\n");
        // Makes the viewer the default although the cache names the editor first, so the tests can
        // tell a default from mere order.
        write(root / "config/mimeapps.list", "[Default Applications]\ntext/plain=vendor-viewer.desktop\n");
        // A type of its own for Office documents, which nothing handles.
        write(root / "system/mime/globs2",
            "50:application/vnd.openxmlformats-officedocument.wordprocessingml.document:*.docx\n");

        // These replace the search paths instead of extending them, so applications and
        // associations installed on the machine cannot change the results.
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
        // With a desktop named here, its own "<desktop>-mimeapps.list" would be looked up as well.
        unsetenv("XDG_CURRENT_DESKTOP");

        m_documents = root / "documents";
        write(m_documents / "notes.txt", "some notes\n");
        write(m_documents / "letter.docx", "not really a document\n");
    }

    fs::path launches() const { return m_root.path() / "launches"; }

    // The launches recorded so far, once `count` have arrived.
    std::vector<std::string> wait_for_launches(std::size_t count) const
    {
        // The script runs on its own after gio returns, so the record may lag behind. When time
        // runs out the lines so far are returned, and the caller's comparison shows what is
        // missing.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<std::string> lines;
            std::ifstream file(launches());
            for (std::string line; std::getline(file, line);)
                lines.push_back(line);
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string document(std::string_view name) const { return (m_documents / name).string(); }

    file_io::ScopedTempDir m_root;
    fs::path m_documents;
};

TEST_F(FixtureDesktop, lists_the_registered_applications_with_the_default_first)
{
    std::vector<OpenWithOption> const expected = {
        { "macos:bundle:vendor-viewer.desktop", "Viewer", "application", true },
        { "macos:bundle:orvex-editor.desktop", "Orvex Editor", "application", false },
        { "reveal", "Open in folder", "folder", false },
    };
    EXPECT_EQ(open_with_options_for_path(document("notes.txt")), expected);
    // A path that does not exist has no content type and so no applications; just the folder
    // option is left.
    EXPECT_EQ(open_with_options_for_path(document("missing.txt")), std::vector { expected.back() });
}

TEST_F(FixtureDesktop, opens_with_the_default_and_with_a_chosen_application)
{
    auto const notes = document("notes.txt");
    ASSERT_TRUE(open_external_path(notes));
    EXPECT_EQ(wait_for_launches(1), std::vector { "viewer " + notes });

    ASSERT_TRUE(open_path_with(notes, "macos:bundle:orvex-editor.desktop"));
    // The record accumulates, so the second wait sees the viewer's line again before the editor's.
    EXPECT_EQ(wait_for_launches(2), (std::vector { "viewer " + notes, "editor " + notes }));
}

TEST_F(FixtureDesktop, reveals_a_file_by_opening_its_folder)
{
    ASSERT_TRUE(open_path_with(document("notes.txt"), "reveal"));
    EXPECT_EQ(wait_for_launches(1), std::vector { "files " + m_documents.string() });
}

TEST_F(FixtureDesktop, an_office_document_without_a_handler_falls_back_to_libreoffice)
{
    auto const letter = document("letter.docx");
    // The globs2 entry gives .docx a type that no application in the cache claims, so the launch
    // recorded here can come only from the fallback.
    ASSERT_TRUE(open_external_path(letter));
    EXPECT_EQ(wait_for_launches(1), std::vector { "libreoffice " + letter });
}

TEST_F(FixtureDesktop, a_folder_opens_in_the_file_browser_or_fails_naming_it)
{
    ASSERT_TRUE(open_folder(m_documents.string()));
    // Awaited before the cache is rewritten, so the first launch still belongs to the desktop that
    // has a folder handler.
    EXPECT_EQ(wait_for_launches(1), std::vector { "files " + m_documents.string() });

    // A desktop where nothing opens folders.
    write(m_root.path() / "data/applications/mimeinfo.cache", "[MIME Cache]\ntext/plain=orvex-editor.desktop;\n");
    auto const opened = open_folder(m_documents.string());
    ASSERT_FALSE(opened);
    // Just the prefix is compared, because the rest depends on the wording of the failed open.
    EXPECT_TRUE(opened.error().starts_with("cannot open the folder " + m_documents.string() + ": ")) << opened.error();
}

TEST_F(FixtureDesktop, an_unknown_application_fails_with_what_open_would_say)
{
    auto const notes = document("notes.txt");
    EXPECT_EQ(run_macos_open(host_runner(), { "open", "-b", "com.example.gone", notes }),
        std::unexpected(std::string("Unable to find application with identifier com.example.gone")));
    // The same document opens through open_external_path in the LibreOffice test. A plain open
    // does not fall back, so it has to fail and name the file.
    auto const opened = run_macos_open(host_runner(), { "open", document("letter.docx") });
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("letter.docx"), std::string::npos) << opened.error();
}

} // namespace
