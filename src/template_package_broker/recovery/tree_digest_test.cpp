#include "template_package_broker/recovery/tree_digest.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/recovery/authoring_recovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tree_digest_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;

void lay_out_template(stdfs::path const& dir, bool reversed = false)
{
    std::vector<std::pair<std::string, std::string>> files {
        { "TEMPLATE.md", "# Weekly\n" },
        { "template-instance.json", R"({"template_instance_id":"tinst_a"})" },
        { "template-local-metadata.json", R"({"metadata":{}})" },
        { "skills/notes/SKILL.md", "notes" },
        { "manifest.json", "{}" },
    };
    if (reversed)
        std::ranges::reverse(files);
    for (auto const& [name, content] : files) {
        stdfs::create_directories((dir / name).parent_path());
        put_file(dir / name, content);
    }
}

std::string digest_of(stdfs::path const& dir) { return installed_tree_digest(file_io::default_fs(), dir).value(); }

TEST(InstalledTreeDigest, follows_every_file_and_not_the_listing_order)
{
    file_io::ScopedTempDir tmp;
    lay_out_template(tmp.path() / "a");
    lay_out_template(tmp.path() / "b", true);
    std::string const base = digest_of(tmp.path() / "a");
    EXPECT_TRUE(base.starts_with("sha256:"));
    EXPECT_EQ(digest_of(tmp.path() / "b"), base);
    int changed = 0;
    for (char const* name : { "TEMPLATE.md", "template-instance.json", "template-local-metadata.json", "manifest.json",
             "skills/notes/SKILL.md" }) {
        stdfs::path const dir = tmp.path() / ("changed-" + std::to_string(++changed));
        lay_out_template(dir);
        put_file(dir / name, "changed");
        EXPECT_NE(digest_of(dir), base) << name;
    }
}

// The inspection reads the copy's inventory from the digest's walk: it must
// be the plain inventory, import artifacts and nested files included.
TEST(InstalledTreeDigest, its_files_are_the_plain_inventory_of_the_tree)
{
    file_io::ScopedTempDir tmp;
    stdfs::path const dir = tmp.path() / "weekly";
    lay_out_template(dir);
    put_file(dir / "template-import-source.json", R"({"source":"x"})");
    put_file(dir / "skills" / "notes" / "more.md", "more");
    auto const tree = installed_tree(file_io::default_fs(), dir);
    ASSERT_TRUE(tree) << tree.error();
    std::vector<TemplatePackageFile> plain;
    ASSERT_TRUE(collect_package_files_inner(file_io::default_fs(), dir, dir, plain, InventoryMode::Plain));
    EXPECT_EQ(tree->files, plain);
    EXPECT_EQ(tree->files.size(), 6u);
    EXPECT_EQ(tree->digest, digest_of(dir));
}

TEST(InstalledTreeDigest, allows_ten_thousand_and_two_files_and_no_more)
{
    file_io::ScopedTempDir tmp;
    stdfs::path const dir = tmp.path() / "many";
    stdfs::create_directories(dir / "files");
    put_file(dir / "TEMPLATE.md", "x");
    put_file(dir / "manifest.json", "{}");
    for (int i = 0; i < 10'000; ++i)
        put_file(dir / "files" / std::to_string(i), "");
    EXPECT_TRUE(installed_tree_digest(file_io::default_fs(), dir).has_value());
    put_file(dir / "files" / "one-more", "");
    EXPECT_EQ(installed_tree_digest(file_io::default_fs(), dir).error(), TOTAL_SIZE_EXCEEDED);
}

TEST(InstalledTreeDigest, refuses_a_manifest_it_cannot_read_as_a_plain_file)
{
    file_io::ScopedTempDir tmp;
    // Every one fails at once, none is read through or waited on.
    struct Case {
        char const* what;
        std::function<void(stdfs::path const&)> make;
        std::string_view code;
    } const cases[] = {
        { "a link to a file", [](stdfs::path const& m) { put_file(m.parent_path().parent_path() / "real.json", "{}"); stdfs::create_symlink("../real.json", m); }, SYMLINK_FORBIDDEN },
        { "a dangling link", [](stdfs::path const& m) { stdfs::create_symlink("missing.json", m); }, SYMLINK_FORBIDDEN },
        { "a FIFO", [](stdfs::path const& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, NON_REGULAR_FILE },
        { "a link to a FIFO", [](stdfs::path const& m) { ASSERT_EQ(::mkfifo((m.parent_path().parent_path() / "pipe").c_str(), 0600), 0); stdfs::create_symlink("../pipe", m); }, SYMLINK_FORBIDDEN },
        { "a directory", [](stdfs::path const& m) { stdfs::create_directory(m); }, INSTALL_CONFLICT },
    };
    int n = 0;
    for (auto const& c : cases) {
        stdfs::path const holder = tmp.path() / std::to_string(n++);
        stdfs::path const dir = holder / "weekly";
        stdfs::create_directories(dir);
        put_file(dir / "TEMPLATE.md", "x");
        c.make(dir / "manifest.json");
        auto const digest = installed_tree_digest(file_io::default_fs(), dir);
        ASSERT_FALSE(digest.has_value()) << c.what;
        EXPECT_EQ(digest.error(), c.code) << c.what;
    }
}

TEST(InstalledTreeDigest, refuses_a_directory_under_authoring)
{
    file_io::ScopedTempDir tmp;
    lay_out_template(tmp.path() / "weekly");
    put_file(tmp.path() / "weekly" / std::string(AUTHORING_TRANSACTION_NAME), "{}");
    EXPECT_EQ(installed_tree_digest(file_io::default_fs(), tmp.path() / "weekly").error(),
        ensure_no_authoring_transaction(file_io::default_fs(), tmp.path() / "weekly").error());
}

} // namespace tree_digest_test
