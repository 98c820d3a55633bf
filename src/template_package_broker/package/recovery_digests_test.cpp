/*
 * Checks the selection rules on small lists built in memory. Results are compared whole, so a
 * changed entry order, key order or digest prefix fails as well as a wrong choice of files.
 */
#include "template_package_broker/package/recovery_digests.h"

#include <gtest/gtest.h>

namespace recovery_digests_test {

using namespace template_package_broker;
using nlohmann::json;

std::string const HEX(64, 'a');

TEST(DependencyContentEntries, counts_files_below_a_listed_dependency_only)
{
    json const manifest = { { "dependencies", json::array({ { { "id", "a" } }, { { "id", "dep_skill_x" } } }) } };
    // Near misses sit among the matches: "dependencies/ab" only begins like id "a", and
    // "dependencies/a" is a file with nothing below it. The digests carry one, two or no prefixes.
    std::vector<TemplatePackageFile> const files {
        { "dependencies/ab/SKILL.md", 1, "sha256:" + HEX },
        { "dependencies/dep_skill_x/SKILL.md", 2, "sha256:sha256:" + HEX },
        { "TEMPLATE.md", 3, "sha256:" + HEX },
        { "dependencies/a/config.json", 4, HEX },
        { "dependencies/a", 5, "sha256:" + HEX },
    };
    auto const entries = recovery::dependency_content_entries(manifest, files);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    // The dep_skill_x entry comes first although its record is second, because the file list sets
    // the order.
    EXPECT_EQ(entries->dump(),
        R"([{"path":"dependencies/dep_skill_x/SKILL.md","sha256":")" + HEX + R"("},)"
            + R"({"path":"dependencies/a/config.json","sha256":")" + HEX + R"("}])");
}

TEST(DependencyContentEntries, a_record_without_a_text_id_is_refused)
{
    // In turn: an id that is a number, no id, a record that is no object, and a null id.
    for (json const& record : { json { { "id", 7 } }, json { { "kind", "skill" } }, json("a"), json { { "id", nullptr } } }) {
        json const manifest = { { "dependencies", json::array({ record }) } };
        EXPECT_EQ(recovery::dependency_content_entries(manifest, {}).error(), MANIFEST_INVALID) << record.dump();
    }
}

TEST(InstalledTreeEntries, only_the_top_level_import_records_are_left_out)
{
    std::vector<TemplatePackageFile> const inventory {
        { "TEMPLATE.md", 1, "d1" },
        { "template-import-receipt.json", 1, "d2" },
        { "notes/template-import-receipt.json", 1, "d3" },
        { ".template-import-baseline.json", 1, "d4" },
        { "template-import-source.json", 1, "d5" },
        { "template-instance.json", 1, "d6" },
    };
    auto const kept = recovery::installed_tree_entries(inventory);
    // Entry 2 stays because its path starts with "notes/"; 1, 3 and 4 go.
    std::vector<TemplatePackageFile> const expected { inventory[0], inventory[2], inventory[5] };
    EXPECT_EQ(kept, expected);
}

} // namespace recovery_digests_test
