/*
 * Drives the file-system operations against real files in a temporary directory and compares their
 * JSON answers and error texts. Whole-file operations go through one helper that builds the plugin
 * call by name, while opened files and line readers are made and used directly, with no resource
 * table between. Steps within a test build on the files that earlier steps left, so their order
 * matters.
 */
#include "platform/fs_operations.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FsOperations : public ::testing::Test {
protected:
    // Puts the plugin prefix before the short name, since refusals quote the full one, as in
    // "plugin:fs|mkdir takes a boolean".
    FsResult run(std::string const& operation, nlohmann::json const& args)
    {
        std::string const name = "plugin:fs|" + operation;
        return run_fs_operation(Arguments{name, args});
    }

    // The arguments of an operation that takes a path alone. An empty name gives the temporary
    // directory itself.
    nlohmann::json at(std::string const& name) const { return {{"path", (m_root.path() / name).string()}}; }
    std::string path(std::string const& name) const { return (m_root.path() / name).string(); }

    file_io::ScopedTempDir m_root;
};

TEST_F(FsOperations, WritesReadsListsAndRemoves)
{
    // The two bytes C3 A9 are one character, so the text has five characters but six bytes.
    ASSERT_TRUE(run("write_text_file", {{"path", path("a.txt")}, {"text", "h\xC3\xA9llo"}}));
    EXPECT_EQ(run("read_text_file", at("a.txt")).value(), "h\xC3\xA9llo");
    ASSERT_TRUE(run("write_text_file", {{"path", path("a.txt")}, {"text", "!"}, {"append", true}}));
    EXPECT_EQ(run("read_text_file", at("a.txt")).value(), "h\xC3\xA9llo!");
    ASSERT_TRUE(run("write_file", {{"path", path(".bin")}, {"data", {0, 255, 10}}}));
    EXPECT_EQ(run("read_file", at(".bin")).value(), nlohmann::json({0, 255, 10}));
    // The byte 255 can't occur in UTF-8, so the file that read_file just returned is refused as
    // text.
    EXPECT_FALSE(run("read_text_file", at(".bin"))) << "bytes that are not UTF-8 are not text";

    // "d" does not exist yet, so making "d/e" needs recursive.
    ASSERT_TRUE(run("mkdir", {{"path", path("d/e")}, {"recursive", true}}));
    auto listing = run("read_dir", at("")).value();
    // A directory is listed in no fixed order, so the names are compared as a set.
    std::set<std::string> names;
    for (auto const& entry : listing)
        names.insert(entry["name"].get<std::string>());
    // The name with a leading dot is listed, and "e" is not: the listing stops at one level.
    EXPECT_EQ(names, (std::set<std::string>{".bin", "a.txt", "d"}));

    // Size counts bytes: six for the first text and one for the appended "!".
    EXPECT_EQ(run("stat", at("a.txt")).value()["size"], 7);
    // The copy comes before the rename, which takes "a.txt" away.
    ASSERT_TRUE(run("copy_file", {{"from", path("a.txt")}, {"to", path("c.txt")}}));
    ASSERT_TRUE(run("rename", {{"from", path("a.txt")}, {"to", path("b.txt")}}));
    EXPECT_EQ(run("exists", at("a.txt")).value(), false);
    EXPECT_EQ(run("read_text_file", at("c.txt")).value(), "h\xC3\xA9llo!");
    EXPECT_FALSE(run("remove", at("d"))) << "a non-empty directory needs recursive";
    ASSERT_TRUE(run("remove", {{"path", path("d")}, {"recursive", true}}));
    EXPECT_EQ(run("exists", at("d")).value(), false);
}

TEST_F(FsOperations, RefusesRelativePathsBadArgumentsAndUnknownOperations)
{
    struct Case {
        char const* operation;
        nlohmann::json args;
        std::string error;
    } const cases[] = {
        {"read_text_file", {{"path", "relative.txt"}}, "path \"relative.txt\" is not absolute"},
        {"read_text_file", nlohmann::json::object(), "plugin:fs|read_text_file needs a text \"path\""},
        {"write_file", {{"path", "/tmp/x"}, {"data", {256}}}, "plugin:fs|write_file needs a byte list (numbers from 0 to 255) \"data\""},
        {"write_file", {{"path", "/tmp/x"}, {"data", "AAEC"}}, "plugin:fs|write_file needs a byte list \"data\""},
        {"write_text_file", {{"path", "/tmp/x"}, {"text", "t"}, {"append", "yes"}}, "plugin:fs|write_text_file takes a boolean \"append\""},
        {"mkdir", {{"path", "/tmp/x"}, {"recursive", 1}}, "plugin:fs|mkdir takes a boolean \"recursive\""},
        {"truncate", {{"path", "/tmp/x"}}, "unknown file-system operation plugin:fs|truncate"},
    };
    // The texts are compared whole. A number out of range (256) and a value that is no list
    // ("AAEC") are told apart by their messages.
    for (auto const& c : cases)
        EXPECT_EQ(run(c.operation, c.args).error(), c.error) << c.operation;
    // The reason for a failed open is the system's, so the test asks only that the message names
    // the path.
    auto missing = run("read_text_file", at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(path("missing")), std::string::npos) << missing.error();
}

TEST_F(FsOperations, WholeFileReadsAreBounded)
{
    std::ofstream(path("big")).close();
    // Growing the file by its size fills it with zero bytes without writing 16 MiB from here.
    fs::resize_file(path("big"), MAX_WHOLE_FILE_BYTES + 1);
    for (char const* operation : {"read_file", "read_text_file"}) {
        auto read = run(operation, at("big"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), path("big") + " is 16777217 bytes long; whole-file reads take at most 16777216 bytes");
    }
    // The limit itself is still allowed, and zero bytes are valid UTF-8, so the text read
    // succeeds.
    fs::resize_file(path("big"), MAX_WHOLE_FILE_BYTES);
    EXPECT_TRUE(run("read_text_file", at("big")));
}

TEST_F(FsOperations, OpenedFilesTakeWritesInTheirMode)
{
    std::string const name = "plugin:fs|open";
    // Each call opens the same "log.txt" and differs only in its mode. An empty argument starts as
    // null, which setting "path" turns into an object.
    auto open = [&](nlohmann::json args) {
        args["path"] = path("log.txt");
        return open_file(Arguments{name, args});
    };
    std::string const write_name = "plugin:fs|write";
    // The data is "hi" and a line feed, hence the 3 bytes each write answers.
    nlohmann::json const chunk = {{"rid", 1}, {"data", {104, 105, 10}}};

    // Must come first: the createNew step below makes the file.
    EXPECT_FALSE(open({})) << "reading a file that does not exist";
    EXPECT_EQ(open({{"create", true}}).error(), "plugin:fs|open: \"truncate\", \"create\" and \"createNew\" need \"write\" or \"append\"");
    {
        // The block closes the file before the next step opens it again.
        auto file = open({{"write", true}, {"createNew", true}});
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(write_to_file(*file, Arguments{write_name, chunk}).value(), 3);
    }
    EXPECT_FALSE(open({{"write", true}, {"createNew", true}})) << "createNew refuses an existing file";
    {
        auto file = open({{"append", true}});
        ASSERT_TRUE(file);
        EXPECT_EQ(write_to_file(*file, Arguments{write_name, chunk}).value(), 3);
    }
    {
        auto file = open({});
        ASSERT_TRUE(file);
        auto refused = write_to_file(*file, Arguments{write_name, chunk});
        ASSERT_FALSE(refused) << "a file opened for reading takes no writes";
        EXPECT_EQ(refused.error(), "plugin:fs|write: Bad file descriptor");
    }
    // Two writes of three bytes landed: append kept the first, and the refused one left no trace.
    EXPECT_EQ(run("read_text_file", at("log.txt")).value(), "hi\nhi\n");
}

TEST_F(FsOperations, LinesAreReadOneAtATimeUntilNull)
{
    std::ofstream(path("lines.txt"), std::ios::binary) << "first\r\nsecond\n\nlast";
    std::string const start = "plugin:fs|read_text_file_lines";
    std::string const next = "plugin:fs|read_text_file_lines_next";
    nlohmann::json const rid = {{"rid", 1}};
    auto reader = start_reading_lines(Arguments{start, at("lines.txt")});
    ASSERT_TRUE(reader);
    std::vector<nlohmann::json> lines;
    // Four lines and six calls: past the end, null comes again on a repeated call. The empty third
    // line is "", which keeps it distinct from the end.
    for (int i = 0; i < 6; ++i)
        lines.push_back(next_line(*reader, Arguments{next, rid}).value());
    EXPECT_EQ(lines, (std::vector<nlohmann::json>{"first", "second", "", "last", nullptr, nullptr}));

    // Bad bytes fail only the line that holds them, so "ok" is still handed out first.
    std::ofstream(path("bytes.txt"), std::ios::binary) << "ok\n\xff\xfe\n";
    auto bytes = start_reading_lines(Arguments{start, at("bytes.txt")});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(next_line(*bytes, Arguments{next, rid}).value(), "ok");
    EXPECT_EQ(next_line(*bytes, Arguments{next, rid}).error(), "plugin:fs|read_text_file_lines_next: not valid UTF-8 text: " + path("bytes.txt"));
    EXPECT_FALSE(start_reading_lines(Arguments{start, at("none.txt")}));
}

} // namespace
} // namespace platform
