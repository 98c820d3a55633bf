/*
 * Checks which clipboard lines survive as paths, against a temporary directory that holds three
 * small files and a folder. A helper pushes one text into an empty list, so a case sees the
 * outcome of that text alone. Reading the three sources together goes through the call that joins
 * them.
 */
#include "attachments/clipboard_paths.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {

namespace stdfs = std::filesystem;

class ClipboardPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = stdfs::canonical(tmp.path()).string();
        // The names bring in a space and a letter of two UTF-8 bytes, C3 BC, which a URL writes as
        // "%C3%BC".
        for (auto const* name : { "a b.txt", "plain.txt", "ü.txt" })
            std::ofstream(root + "/" + name) << "x";
        stdfs::create_directory(root + "/folder");
    }

    std::vector<std::string> pushed(std::string_view text)
    {
        std::vector<std::string> list;
        attachments::push_clipboard_file_path(text, list);
        return list;
    }

    file_io::ScopedTempDir tmp;
    std::string root;
};

TEST_F(ClipboardPathsTest, each_line_is_a_candidate_kept_when_its_entry_exists)
{
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // The example.com row is refused for its host although the path exists. "plain%00.txt" decodes
    // to a name with a NUL inside and is dropped, and the name with the byte FF is simply not
    // found, so the line after it is still read. Texts with NULs are built with a length, as a
    // bare literal would end early.
    std::vector<Case> const cases {
        { "file://" + root + "/a%20b.txt", { root + "/a b.txt" } },
        { "FILE://localhost" + root + "/a%20b.txt", { root + "/a b.txt" } },
        { "file:" + root + "/plain.txt", { root + "/plain.txt" } },
        { "file://" + root + "/a b.txt", { root + "/a b.txt" } },
        { "file://" + root + "/%C3%BC.txt?x=1#top", { root + "/ü.txt" } },
        { "file://example.com" + root + "/plain.txt", {} },
        { "file://" + root + "/missing.txt", {} },
        { "file://" + root + "/plain%00.txt", {} },
        { "https://example.com/page\r\n" + root + "/plain.txt", { root + "/plain.txt" } },
        { "  " + root + "/folder \t\n\n" + root + "/plain.txt\r\n", { root + "/folder", root + "/plain.txt" } },
        { std::string("\0\0 ", 3) + root + "/plain.txt \t" + std::string("\0", 1), { root + "/plain.txt" } },
        // NULs go before the white space, so one inside it stays.
        { std::string("\0", 1) + root + "/plain.txt" + std::string("\0", 1) + " ", {} },
        { root + "/plain.txt\n" + root + "/plain.txt\nfile://" + root + "/plain.txt", { root + "/plain.txt" } },
        { root + "/plain.txt\r", { root + "/plain.txt" } },
        { root + "/pl\xffin.txt\n" + root + "/plain.txt", { root + "/plain.txt" } },
        { "", {} },
        { "\r\n\r\n", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(pushed(c.text), c.expected) << c.text;
}

TEST_F(ClipboardPathsTest, relative_lines_are_read_from_the_working_directory_as_written)
{
    auto const before = stdfs::current_path();
    // The working directory belongs to the whole process, so it is put back before the expectation
    // and later cases start where this one did.
    stdfs::current_path(root);
    auto const found = pushed("plain.txt\n./folder\nnothing-here");
    stdfs::current_path(before);
    EXPECT_EQ(found, (std::vector<std::string> { "plain.txt", "./folder" }));
}

TEST_F(ClipboardPathsTest, sources_are_read_in_order_and_a_path_is_listed_once)
{
    // The URLs give "a b.txt" and the https entry is skipped; the names add "plain.txt" and repeat
    // the first; the text repeats "plain.txt" and adds the folder. Five readable candidates leave
    // three paths.
    std::vector<std::string> const urls { "file://" + root + "/a%20b.txt", "https://example.com/x" };
    std::vector<std::string> const names { "file://" + root + "/plain.txt", "file://" + root + "/a%20b.txt" };
    std::vector<std::string> const texts { root + "/plain.txt\n" + root + "/folder" };
    EXPECT_EQ(attachments::clipboard_file_paths(urls, names, texts),
        (std::vector<std::string> { root + "/a b.txt", root + "/plain.txt", root + "/folder" }));
}

TEST_F(ClipboardPathsTest, ten_thousand_lines_are_read_without_trouble)
{
    std::string text;
    // Odd numbers give 5000 copies of an existing path and even ones 5000 missing names, so the
    // list never grows past one entry.
    for (int i = 0; i < 10'000; ++i)
        text += (i % 2 ? root + "/plain.txt" : "no such " + std::to_string(i)) + "\n";
    EXPECT_EQ(pushed(text), (std::vector<std::string> { root + "/plain.txt" }));
}

} // namespace
