/*
 * Checks the path rules with tables of input and expected result, then the disk check and the
 * template root against real directories. The first two tables cover two different normalisers:
 * normalize_entry_path, which counts components from the start of the path, and
 * normalize_package_path, which relative_package_path also uses. The disk test builds its own
 * temporary directory, while the root test commits an identity before it asks for the root.
 */
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/store_paths.h"

#include "fs/scoped_temp_dir.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace store_paths_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// segments(3) is "s/s/s"; with a prefix the count covers the added components alone, so
// segments(16, "dependencies/dep_skill_a") has 18 in total.
std::string segments(int count, std::string_view prefix = {})
{
    std::string path(prefix);
    for (int i = 0; i < count; ++i)
        path += (path.empty() ? "" : "/") + std::string("s");
    return path;
}

TEST(StorePaths, entry_paths_are_checked_as_received_and_returned_in_nfc)
{
    std::optional<std::size_t> const sixteen = 16;
    // Accepted names sit next to refused ones: "console.txt", "com10" and "COM0.txt" merely
    // resemble device names, whereas "con.txt" and "com1.txt" are such names with an extension.
    // Sixteen components pass and 17 fail, unless max is empty, when 17 pass too. The "cafe" case
    // goes in with a separate accent and comes out composed. The NUL case gives its length because
    // a string built from the literal alone would end at "a".
    struct Case {
        std::string raw;
        std::optional<std::size_t> max;
        std::optional<std::string> normalized;
    } const cases[] = {
        { "attachments/a.png", sixteen, "attachments/a.png" },
        { "attachments/dir/", sixteen, "attachments/dir" },
        { "a///", sixteen, "a" },
        { "cafe\u0301.md", sixteen, "caf\u00e9.md" },
        { "console.txt", sixteen, "console.txt" },
        { "com10", sixteen, "com10" },
        { "COM0.txt", sixteen, "COM0.txt" },
        { "a.b/c", sixteen, "a.b/c" },
        { segments(16), sixteen, segments(16) },
        { segments(17), sixteen, std::nullopt },
        { segments(17), std::nullopt, segments(17) },
        { "", sixteen, std::nullopt },
        { "/", sixteen, std::nullopt },
        { "/a", sixteen, std::nullopt },
        { "\\a", sixteen, std::nullopt },
        { "a\\b", sixteen, std::nullopt },
        { "a//b", sixteen, std::nullopt },
        { "./a", sixteen, std::nullopt },
        { "a/./b", sixteen, std::nullopt },
        { "a/../b", sixteen, std::nullopt },
        { "..", sixteen, std::nullopt },
        { "a:b", sixteen, std::nullopt },
        { "a<b", sixteen, std::nullopt },
        { "a>b", sixteen, std::nullopt },
        { "a\"b", sixteen, std::nullopt },
        { "a|b", sixteen, std::nullopt },
        { "a?b", sixteen, std::nullopt },
        { "a*b", sixteen, std::nullopt },
        { std::string("a\0b", 3), sixteen, std::nullopt },
        { "a\tb", sixteen, std::nullopt },
        { "a\x7f", sixteen, std::nullopt },
        { "a\u0085b", sixteen, std::nullopt },
        { "a\xff", sixteen, std::nullopt },
        { "dir./a", sixteen, std::nullopt },
        { "dir /a", sixteen, std::nullopt },
        { "CON", sixteen, std::nullopt },
        { "con.txt", sixteen, std::nullopt },
        { "a/Nul.tar.gz", sixteen, std::nullopt },
        { "aux", sixteen, std::nullopt },
        { "PRN.md", sixteen, std::nullopt },
        { "com1.txt", sixteen, std::nullopt },
        { "LPT9", sixteen, std::nullopt },
        { "com\u00b9", sixteen, std::nullopt },
        { "lpt\u00b2.txt", sixteen, std::nullopt },
        { "COM\u00b3", sixteen, std::nullopt },
    };
    for (auto const& c : cases) {
        auto const normalized = normalize_entry_path(c.raw, c.max);
        // An empty normalized column stands for PATH_INVALID, the one error this function returns.
        if (c.normalized)
            EXPECT_EQ(normalized, *c.normalized) << c.raw;
        else
            EXPECT_EQ(normalized, fail(PATH_INVALID)) << c.raw;
    }
}

TEST(StorePaths, package_depth_counts_inside_a_skill_from_the_skills_own_directory)
{
    // Builds the whole error text, since the details are part of what is compared. The limit is
    // fixed at 16, so cases with another limit spell the text out.
    auto depth_failure = [](std::string const& path, int actual, bool skill) {
        return std::string(PATH_DEPTH_EXCEEDED) + ":{\"actual\":" + std::to_string(actual) + ",\"limit\":16,\"path\":\"" + path
            + "\",\"skill\":" + (skill ? "true" : "false") + "}";
    };
    // Below a skill directory the count restarts: "dependencies/dep_skill_a/x" counts as 1 and
    // fits a limit of 1, while the skill directory itself counts as 2. A name with nothing after
    // "dep_skill_", with '-' first there, or of a connector gets no restart, so x is the third
    // component. Length matters too: with 128 characters after the prefix, 17 segments count as
    // 17; with 129, 16 segments count as 2 + 16 = 18 and skill is false.
    struct Case {
        std::string path;
        std::uint64_t limit;
        Result<std::string> outcome;
    } const cases[] = {
        { "dependencies/dep_skill_a/x", 1, "dependencies/dep_skill_a/x" },
        { "dependencies/dep_skill_/x", 2, std::unexpected(std::string(PATH_DEPTH_EXCEEDED)
              + R"(:{"actual":3,"limit":2,"path":"dependencies/dep_skill_/x","skill":false})") },
        { "dependencies/dep_skill_-a/x", 2, std::unexpected(std::string(PATH_DEPTH_EXCEEDED)
              + R"(:{"actual":3,"limit":2,"path":"dependencies/dep_skill_-a/x","skill":false})") },
        { "dependencies/dep_connector_a/x", 2, std::unexpected(std::string(PATH_DEPTH_EXCEEDED)
              + R"(:{"actual":3,"limit":2,"path":"dependencies/dep_connector_a/x","skill":false})") },
        { "dependencies/dep_skill_a", 1, std::unexpected(std::string(PATH_DEPTH_EXCEEDED)
              + R"(:{"actual":2,"limit":1,"path":"dependencies/dep_skill_a","skill":false})") },
        { segments(16), 16, segments(16) },
        { segments(17), 16, std::unexpected(depth_failure(segments(17), 17, false)) },
        { segments(16, "dependencies/dep_skill_a"), 16, segments(16, "dependencies/dep_skill_a") },
        { segments(17, "dependencies/dep_skill_a"), 16,
            std::unexpected(depth_failure(segments(17, "dependencies/dep_skill_a"), 17, true)) },
        { segments(17, "dependencies/dep_skill_" + std::string(128, 'b')), 16,
            std::unexpected(depth_failure(segments(17, "dependencies/dep_skill_" + std::string(128, 'b')), 17, true)) },
        { segments(16, "dependencies/dep_skill_" + std::string(129, 'b')), 16,
            std::unexpected(depth_failure(segments(16, "dependencies/dep_skill_" + std::string(129, 'b')), 18, false)) },
        { "a/../b", 16, fail(PATH_INVALID) },
        { "attachments/dir/", 16, "attachments/dir" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(package_path::normalize_package_path(c.path, c.limit), c.outcome) << c.path;
}

TEST(StorePaths, relative_package_paths_strip_whole_root_components)
{
    // "/t/rootless" begins with the characters of the root but differs in its last component. The
    // trailing slash of "/t/root/" must not count as a component. The root itself has no relative
    // name, and ".." is refused, not resolved, even though "a/../b" would stay inside. In the last
    // case depth is counted after the root is removed, giving 17.
    struct Case {
        stdfs::path root;
        stdfs::path path;
        Result<std::string> outcome;
    } const cases[] = {
        { "/t/root", "/t/root/attachments/a.png", "attachments/a.png" },
        { "/t/root/", "/t/root/a", "a" },
        { "/t/root", "/t/root//a//b", "a/b" },
        { "/t/root", "/t/rootless/a", fail(PATH_INVALID) },
        { "/t/root", "/t/other/a", fail(PATH_INVALID) },
        { "/t/root", "/t/root", fail(PATH_INVALID) },
        { "/t/root", "/t/root/a/../b", fail(PATH_INVALID) },
        { "/t/root", "/t/root/\xff", fail(PATH_INVALID) },
        { "/t/root", "/t/root/" + segments(17),
            std::unexpected(std::string(PATH_DEPTH_EXCEEDED) + R"(:{"actual":17,"limit":16,"path":")" + segments(17)
                + R"(","skill":false})") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(relative_package_path(c.root, c.path), c.outcome) << c.path;
}

TEST(StorePaths, collision_keys_join_case_and_normalisation_twins)
{
    EXPECT_EQ(collision_key("Attachments/IMAGE.png"), collision_key("attachments/image.png"));
    EXPECT_EQ(collision_key("cafe\u0301"), collision_key("caf\u00e9"));
    // Comparing with a literal fixes the key's form, lower case and composed; the pairs above
    // would also agree on some other shared form.
    EXPECT_EQ(collision_key("CAF\u00c9"), "caf\u00e9");
    EXPECT_EQ(collision_key("\u0130"), "i\u0307") << "one character may become several";
    EXPECT_NE(collision_key("a"), collision_key("b"));
}

TEST(StorePaths, fixed_template_paths_must_name_an_allowed_regular_file)
{
    file_io::ScopedTempDir tmp;
    auto const dir = tmp.path() / "tpl";
    // Creates tpl as well, which the files and links below need to exist.
    stdfs::create_directories(dir / "TEMPLATE.md-dir");
    std::ofstream(dir / "TEMPLATE.md") << "x";
    // This directory and the link below it carry allowed names, so that the file type, not the
    // name, decides those cases.
    stdfs::create_directories(dir / "WORKFLOW.md");
    stdfs::create_symlink("TEMPLATE.md", dir / "LINK.md");
    std::ofstream(tmp.path() / "plain-file") << "x";
    stdfs::create_symlink("tpl", tmp.path() / "linked-tpl");
    std::string_view const names[] = { "TEMPLATE.md", "WORKFLOW.md", "LINK.md", "MISSING.md" };
    std::string_view const only_template[] = { "TEMPLATE.md" };
    auto& fs = file_io::default_fs();
    // requested is joined as text to keep the doubled slash and the "." exactly as written. The
    // directory cases separate absent from wrong: a missing template directory passes, a plain
    // file or a link in its place is INSTALL_CONFLICT, and a requested entry of the wrong type is
    // PATH_INVALID.
    struct Case {
        char const* what;
        stdfs::path dir;
        std::string requested;
        std::span<std::string_view const> allowed;
        Result<void> outcome;
    } const cases[] = {
        { "the file itself", dir, dir.native() + "/TEMPLATE.md", names, {} },
        { "a doubled '/'", dir, dir.native() + "//TEMPLATE.md", only_template, {} },
        { "a '.' component", dir, dir.native() + "/./TEMPLATE.md", only_template, {} },
        { "the name in lower case", dir, dir.native() + "/template.md", names, fail(PATH_INVALID) },
        { "a name not allowed", dir, dir.native() + "/WORKFLOW.md", only_template, fail(PATH_INVALID) },
        { "another directory", dir, tmp.path().native() + "/TEMPLATE.md", names, fail(PATH_INVALID) },
        { "a directory", dir, dir.native() + "/WORKFLOW.md", names, fail(PATH_INVALID) },
        { "a symbolic link", dir, dir.native() + "/LINK.md", names, fail(PATH_INVALID) },
        { "a missing file", dir, dir.native() + "/MISSING.md", names, {} },
        { "a missing template directory", tmp.path() / "gone", tmp.path().native() + "/gone/TEMPLATE.md", names, {} },
        { "a template directory that is a file", tmp.path() / "plain-file", tmp.path().native() + "/plain-file/TEMPLATE.md",
            names, fail(INSTALL_CONFLICT) },
        { "a template directory that is a link", tmp.path() / "linked-tpl", tmp.path().native() + "/linked-tpl/TEMPLATE.md",
            names, fail(INSTALL_CONFLICT) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(validate_fixed_template_path(fs, c.dir, c.requested, c.allowed), c.outcome) << c.what;
}

TEST(StorePaths, the_template_root_follows_the_committed_identity_and_passes_its_refusals_on)
{
    auto const data_dir = logging::app_home_dir();
    ASSERT_TRUE(data_dir);
    mcp_editable_config::commit_identity_for_test("authenticated", "u1", "acme");
    auto const root = current_template_root();
    ASSERT_TRUE(root) << root.error();
    // The expected layout depends on the data directory's name: the enterprise form puts the
    // company before the user, the other has no company part.
    bool const enterprise = data_dir->filename().native().starts_with(".orvex-enterprise");
    EXPECT_EQ(*root, enterprise ? *data_dir / "companies/acme/users/u1/data/v1/templates" : *data_dir / "users/u1/data/v1/templates");
    EXPECT_FALSE(stdfs::exists(*root)) << "nothing is created";

    // User and company stay the same, so the changed state alone causes the refusal, which must
    // arrive with its own text and not as STAGE_FAILED.
    mcp_editable_config::commit_identity_for_test("signed_out", "u1", "acme");
    EXPECT_EQ(current_template_root(), fail(mcp_editable_config::NOT_READY_FOR_TEMPLATE_EDITING));
}

} // namespace store_paths_test
