/*
 * Checks which files the capped reader accepts and which code it gives for the others. FIFOs,
 * sockets, devices, directories, links and missing names are tried on the real file system. The
 * last test uses FaultFs to let a file grow between the size check and the first read.
 */
#include "fs/fault_fs.h"
#include "fs/regular_file.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using file_io::FinalLink;
using file_io::put_file;
using file_io::read_regular;
using file_io::ScopedTempDir;
using file_io::SpecialFile;
namespace stdfs = std::filesystem;

// The "ok:" prefix keeps file content from being mistaken for an error code.
std::string code_of(base::Result<std::string> const& read) { return read ? "ok:" + *read : read.error().code; }

TEST(RegularFile, special_files_are_refused_at_once_whether_links_are_followed_or_not)
{
    struct Row {
        char const* name;
        SpecialFile kind;
    };
    for (auto const& row : { Row { "fifo", SpecialFile::Fifo }, Row { "socket", SpecialFile::Socket }, Row { "device", SpecialFile::Device } }) {
        SCOPED_TRACE(row.name);
        ScopedTempDir tmp;
        auto const path = tmp.path() / "file";
        // The skip ends the whole test. The device row comes last, so the FIFO and the socket have
        // been checked by the time it is reached.
        if (!file_io::plant_special_file(path, row.kind))
            GTEST_SKIP() << "cannot make a " << row.name << " here";
        stdfs::create_symlink(path, tmp.path() / "link");
        EXPECT_EQ(code_of(read_regular(file_io::default_fs(), path, 100, FinalLink::Refuse)), file_io::NOT_REGULAR);
        EXPECT_EQ(code_of(read_regular(file_io::default_fs(), tmp.path() / "link", 100, FinalLink::Follow)), file_io::NOT_REGULAR);
    }
}

TEST(RegularFile, links_are_refused_or_followed_as_asked_and_caps_are_inclusive)
{
    ScopedTempDir tmp;
    put_file(tmp.path() / "four", "abcd");
    stdfs::create_symlink(tmp.path() / "four", tmp.path() / "link");
    stdfs::create_directory(tmp.path() / "dir");
    auto& fs = file_io::default_fs();
    // Four bytes fit a cap of 4 exactly, while a cap of 3 is already refused by the size that
    // fstat reports.
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "four", 4, FinalLink::Refuse)), "ok:abcd");
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "four", 3, FinalLink::Refuse)), file_io::TOO_LARGE);
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "link", 4, FinalLink::Refuse)), file_io::SYMLINK);
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "link", 4, FinalLink::Follow)), "ok:abcd");
    // Opening a directory read-only succeeds, so it is the look at the descriptor that refuses it.
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "dir", 4, FinalLink::Follow)), file_io::NOT_REGULAR);
    EXPECT_EQ(code_of(read_regular(fs, tmp.path() / "absent", 4, FinalLink::Follow)), file_io::NOT_FOUND);
}

TEST(RegularFile, a_file_grown_after_its_descriptor_was_checked_is_read_no_further_than_one_byte_past_the_cap)
{
    ScopedTempDir tmp;
    auto const path = tmp.path() / "growing";
    // Five bytes are within the cap of 10, so the check after the open passes.
    put_file(path, "small");
    file_io::FaultFs fs(file_io::default_fs());
    // open, fstat, then the reads: the file grows by a megabyte in between.
    fs.after_step(2, [&] { std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x'); });
    std::size_t reads = 0;
    EXPECT_EQ(code_of(read_regular(fs, path, 10, FinalLink::Refuse)), file_io::TOO_LARGE);
    for (auto const& name : fs.step_names())
        reads += name == "read";
    // The first read can already reach the limit of 11 bytes. Reading the grown file whole in
    // chunks of 65,536 would take at least 17 reads.
    EXPECT_LE(reads, 2u);
}

} // namespace
