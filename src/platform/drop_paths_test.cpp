/*
 * Feeds small uri-lists to the parser, with mixed line endings, comments and foreign schemes or
 * hosts, and compares the resulting paths.
 */
#include "platform/drop_paths.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DropPaths, TakesLocalFilesFromAUriList)
{
    auto paths = paths_from_uri_list("# dropped\r\nfile:///home/u/a%20b.txt\r\nhttps://example.com/x\r\n"
                                     "file://localhost/tmp/%E6%96%87.md\nfile://otherhost/share/x\nfile:///tmp/.hidden\n\n");
    // The https and otherhost lines give nothing; %E6%96%87 decodes to one three-byte character.
    std::vector<std::string> expected = {"/home/u/a b.txt", "/tmp/\xE6\x96\x87.md", "/tmp/.hidden"};
    EXPECT_EQ(paths, expected);
}

TEST(DropPaths, SkipsPathsWithAnEncodedNul)
{
    EXPECT_TRUE(paths_from_uri_list("file:///tmp/a%00b\n").empty());
    EXPECT_TRUE(paths_from_uri_list("").empty());
}

} // namespace
} // namespace platform
