/*
 * Checks change_lists on one mixed pair of listings and on identical and empty ones, comparing
 * whole lists so that order counts too.
 */
#include "template_package_broker/import_baseline.h"

#include <gtest/gtest.h>

namespace import_baseline_test {

using namespace template_package_broker::import_baseline;
using Paths = std::vector<std::string>;

TEST(BaselineChangeLists, each_kind_of_change_once_in_byte_order)
{
    std::vector<BaselineFile> const baseline {
        { "b.md", 3, "sha256:1" },
        { "TEMPLATE.md", 5, "sha256:2" },
        { "gone.txt", 1, "sha256:3" },
        { "same.txt", 4, "sha256:4" },
        { "resized.txt", 4, "sha256:5" },
        { "a.md", 2, "sha256:6" },
    };
    // TEMPLATE.md and template.md share size and digest but differ in case, so they count as one
    // deletion and one addition.
    std::vector<BaselineFile> const current {
        { "same.txt", 4, "sha256:4" },
        { "b.md", 3, "sha256:9" },
        { "template.md", 5, "sha256:2" },
        { "resized.txt", 5, "sha256:5" },
        { "a.md", 2, "sha256:7" },
        { "\xC3\xA9.md", 1, "sha256:8" },
        { "Z.md", 1, "sha256:8" },
    };
    auto const changes = change_lists(baseline, current);
    // The digest differs for a.md and b.md, while resized.txt keeps its digest and only grows from
    // 4 to 5.
    EXPECT_EQ(changes.changed_files, (Paths { "a.md", "b.md", "resized.txt" }));
    // Bytes compare as unsigned: Z is 0x5A, t is 0x74 and the last name starts with 0xC3.
    EXPECT_EQ(changes.added_files, (Paths { "Z.md", "template.md", "\xC3\xA9.md" }));
    EXPECT_EQ(changes.deleted_files, (Paths { "TEMPLATE.md", "gone.txt" }));
}

TEST(BaselineChangeLists, identical_sides_and_empty_sides)
{
    std::vector<BaselineFile> const files { { "x", 1, "sha256:1" } };
    auto const same = change_lists(files, files);
    EXPECT_TRUE(same.changed_files.empty() && same.added_files.empty() && same.deleted_files.empty());
    EXPECT_EQ(change_lists({}, files).added_files, Paths { "x" });
    EXPECT_EQ(change_lists(files, {}).deleted_files, Paths { "x" });
}

} // namespace import_baseline_test
