/*
 * Tests reading files from the clipboard end to end, on a virtual X display with a separate
 * program owning the selection. Each offer is a "type=content" text passed to that program; the
 * fixture waits until it owns the clipboard, reads the offer through the platform layer and turns
 * it into paths. The display is shared by the suite, while the temporary files and the owner
 * belong to a single test.
 */
#include "attachments/clipboard_paths.h"
#include "platform/shell.h"
#include "platform/xvfb_for_test.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

namespace {

namespace stdfs = std::filesystem;

// The owner program with its offers; owning once it says so.
class ClipboardOwner {
public:
    // `offers` is taken by value because argv points into its strings, which must stay alive and
    // writable until posix_spawn returns. If the pipe or the spawn fails, owning() stays false and
    // the destructor has no process to stop.
    explicit ClipboardOwner(std::vector<std::string> offers)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::vector<char*> argv { const_cast<char*>(ORVEX_CLIPBOARD_OWNER) };
        for (auto& offer : offers)
            argv.push_back(offer.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&m_pid, ORVEX_CLIPBOARD_OWNER, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end before reading; otherwise a program that exits
        // without a line would never produce end of file and the loop would hang.
        close(fds[1]);
        std::string said;
        char c;
        // Blocks until the program prints its first line, so that the clipboard is not read before
        // it has an owner.
        while (m_pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            said += c;
        close(fds[0]);
        m_owning = said == "owned";
    }

    ~ClipboardOwner()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waiting reaps the child and ensures it is gone before the next test, so its offer
            // cannot leak into that one.
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool owning() const { return m_owning; }

private:
    pid_t m_pid = 0;
    bool m_owning = false;
};

class ClipboardFilesGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // The display has to exist before GTK is initialised, and the variables above have to be
        // set by then too.
        s_xvfb = new platform::testing::TestXvfb("640x480x24");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }

    static void TearDownTestSuite()
    {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    void SetUp() override
    {
        // Resolves any links in the temporary directory's path, so the expected texts are built
        // from the real location.
        root = stdfs::canonical(tmp.path()).string();
        for (auto const* name : { "a b.pdf", "notes.txt" })
            std::ofstream(root + "/" + name) << "x";
    }

    std::vector<std::string> paths_offered(std::vector<std::string> offers)
    {
        // The owner must live through the read, since X clipboard content is served by the owning
        // process on request. It is stopped when this function returns.
        ClipboardOwner owner(std::move(offers));
        EXPECT_TRUE(owner.owning());
        auto const offer = platform::read_clipboard_file_offer();
        std::vector<std::string> texts;
        if (offer.text)
            texts.push_back(*offer.text);
        return attachments::clipboard_file_paths(offer.file_urls, offer.file_names, texts);
    }

    static inline platform::testing::TestXvfb* s_xvfb = nullptr;
    file_io::ScopedTempDir tmp;
    std::string root;
};

TEST_F(ClipboardFilesGui, a_uri_list_with_an_escaped_space_names_the_file)
{
    // The "#" comment and the web address yield no path, and "%20" is decoded to the space in the
    // real file name.
    EXPECT_EQ(paths_offered({ "text/uri-list=# copied\r\nfile://" + root + "/a%20b.pdf\r\nhttps://example.com/x\r\n" }),
        (std::vector<std::string> { root + "/a b.pdf" }));
}

TEST_F(ClipboardFilesGui, a_copied_files_list_loses_its_first_line)
{
    EXPECT_EQ(paths_offered({ "x-special/gnome-copied-files=copy\nfile://" + root + "/notes.txt\nfile://" + root
        + "/a%20b.pdf" }),
        (std::vector<std::string> { root + "/notes.txt", root + "/a b.pdf" }));
    // "cut" is a first line like any other: a path there would not be read.
    EXPECT_EQ(paths_offered({ "x-special/gnome-copied-files=" + root + "/notes.txt\n" + root + "/a b.pdf" }),
        (std::vector<std::string> { root + "/a b.pdf" }));
}

TEST_F(ClipboardFilesGui, text_lines_give_paths_and_skip_web_addresses)
{
    EXPECT_EQ(paths_offered({ "TEXT=https://example.com/page\r\n" + root + "/notes.txt" }),
        (std::vector<std::string> { root + "/notes.txt" }));
}

TEST_F(ClipboardFilesGui, the_same_path_from_two_sources_is_listed_once)
{
    // The repeated path keeps its first place, from the URI list, and the text adds only what is
    // new.
    EXPECT_EQ(paths_offered({ "text/uri-list=file://" + root + "/notes.txt", "TEXT=" + root + "/notes.txt\n"
        + root + "/a b.pdf" }),
        (std::vector<std::string> { root + "/notes.txt", root + "/a b.pdf" }));
}

TEST_F(ClipboardFilesGui, an_empty_clipboard_offers_nothing)
{
    // No owner is started here, so the result relies on earlier owners having ended with their
    // tests.
    auto const offer = platform::read_clipboard_file_offer();
    EXPECT_TRUE(offer.file_urls.empty());
    EXPECT_TRUE(offer.file_names.empty());
    EXPECT_FALSE(offer.text);
}

} // namespace
