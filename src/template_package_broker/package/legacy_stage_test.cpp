/*
 * Builds small zip archives, runs them through the legacy staging on the real file system and
 * compares the returned title or error code, plus what is left on disk. The accepted cases compare
 * the whole staged tree, so a surplus file fails as surely as a missing one. The refused cases
 * check that no target remains. A last test covers a target that already exists and an archive
 * reached through a link. Archives can declare sizes and checksums that do not match their data,
 * which reaches the limits without large files.
 */
#include "template_package_broker/package/legacy_stage.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/store/template_lineage.h"

#include <gtest/gtest.h>

namespace legacy_stage_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using crafted_zip::Entry;
using Tree = std::map<std::string, std::string>;

// Holds nothing that lineage stripping would change, so the expected trees can use the same text
// for TEMPLATE.md.
std::string const LEGACY_MD = "---\ntitle: Legacy\nprompt: go\n---\nbody\n";
std::string const DEFAULT_DEPS(DEFAULT_DEPENDENCY_MANIFEST);

// Maps each regular file's path relative to the root, with forward slashes, to its content.
// Directories are left out, so an empty one would not show up in a comparison.
Tree staged_tree(stdfs::path const& root)
{
    Tree tree;
    for (auto const& entry : stdfs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            tree[entry.path().lexically_relative(root).generic_string()] = *file_io::default_fs().read_file(entry.path());
    return tree;
}

// One temporary directory per run. It has to be declared first, because the two paths are
// initialized from it. The target is only named here, since staging demands that it does not exist
// yet.
struct LegacyRun {
    file_io::ScopedTempDir tmp;
    stdfs::path archive = tmp.path() / "legacy.zip";
    stdfs::path target = tmp.path() / "verification";

    Result<std::string> stage(std::vector<Entry> const& entries)
    {
        file_io::put_file(archive, crafted_zip::archive(entries));
        return legacy_import::stage_legacy_archive(file_io::default_fs(), archive, target);
    }
};

TEST(LegacyStage, legacy_packages_stage_as_template_directories)
{
    // Starts with a byte-order mark and carries source_template_id, both of which staging should
    // drop.
    std::string const lineage_md = "\xEF\xBB\xBF---\ntitle: Lined\nprompt: go\nsource_template_id: up\nattachments:\n  - name: a.pdf\n---\nbody\n";
    // In the nested case the prefix is "pack/", so other/dependencies/x is passed over, though the
    // same path under pack/ would be refused. In the ratio case x/zero gives 100 > 100 * 1 and
    // x/ten 1,000 > 100 * 10, both false. Neither is an attachment, so neither is extracted and
    // the wrong declared sizes do not matter.
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        std::string title;
        Tree tree;
    } const cases[] = {
        { "a root Workflow.MD", { { .name = "Workflow.MD", .data = LEGACY_MD }, { .name = "attachments/a.pdf", .data = "pdf" } }, "Legacy",
            { { "TEMPLATE.md", LEGACY_MD }, { "attachments/a.pdf", "pdf" }, { "template-dependencies.json", DEFAULT_DEPS } } },
        { "a nested prefix", { { .name = "pack/WORKFLOW.md", .data = LEGACY_MD }, { .name = "pack/attachments/a.pdf", .data = "a" },
                                 { .name = "other/attachments/b.pdf", .data = "b" }, { .name = "other/dependencies/x", .data = "" },
                                 { .name = "pack/", .data = "", .method = 0 } },
            "Legacy", { { "TEMPLATE.md", LEGACY_MD }, { "attachments/a.pdf", "a" }, { "template-dependencies.json", DEFAULT_DEPS } } },
        { "files beside the markdown are skipped", { { .name = "TEMPLATE.md", .data = LEGACY_MD }, { .name = "README.md", .data = "r" },
                                                       { .name = "notes/x.txt", .data = "n" }, { .name = "Attachments/x", .data = "n" } },
            "Legacy", { { "TEMPLATE.md", LEGACY_MD }, { "template-dependencies.json", DEFAULT_DEPS } } },
        { "a version 1 manifest and the default dependencies",
            { { .name = "manifest.json", .data = R"({"format_version":1})" }, { .name = "template-dependencies.json", .data = DEFAULT_DEPS },
                { .name = "TEMPLATE.md", .data = LEGACY_MD } },
            "Legacy", { { "TEMPLATE.md", LEGACY_MD }, { "template-dependencies.json", DEFAULT_DEPS } } },
        { "lineage and byte-order marks dropped", { { .name = "TEMPLATE.md", .data = lineage_md }, { .name = "attachments/a.pdf", .data = "a" } },
            "Lined", { { "TEMPLATE.md", strip_template_lineage(lineage_md) }, { "attachments/a.pdf", "a" },
                { "template-dependencies.json", DEFAULT_DEPS } } },
        { "stored with ratios 100:0 and 1,000:10",
            { { .name = "TEMPLATE.md", .data = LEGACY_MD }, { .name = "x/zero", .data = "", .method = 0, .declared_size = 100 },
                { .name = "x/ten", .data = std::string(10, 't'), .method = 0, .declared_size = 1'000 } },
            "Legacy", { { "TEMPLATE.md", LEGACY_MD }, { "template-dependencies.json", DEFAULT_DEPS } } },
    };
    for (auto const& c : cases) {
        LegacyRun run;
        EXPECT_EQ(run.stage(c.entries), Result<std::string>(c.title)) << c.what;
        // Iterating a missing directory throws, so the tree is compared only if there is one; a
        // failed staging has already been reported by the title check above.
        if (stdfs::exists(run.target))
            EXPECT_EQ(staged_tree(run.target), c.tree) << c.what;
    }
    // The expected tree above is built with the same function the staging uses. Without this check
    // the case would still pass if stripping did nothing.
    EXPECT_NE(strip_template_lineage(lineage_md), lineage_md);
}

// Some refusals come before the target is made, such as path, link, size and ratio errors. Others
// come after, such as manifests, references, a damaged attachment or a missing title, and these
// exercise the removal of a partly filled target.
TEST(LegacyStage, refusals_have_their_codes_and_leave_no_target)
{
    Entry const md { .name = "TEMPLATE.md", .data = LEGACY_MD };
    // Large enough to stay under the ratio limit: 100 * 1,600,000 is 160,000,000, above the
    // declared 157,286,400. The total-size case needs this, or its first big entry would be
    // refused for its ratio. There the markdown's few bytes plus two such entries pass
    // 314,572,800.
    std::string const stored(1'600'000, 's');
    std::vector<Entry> many { md };
    // The markdown and 9,999 empty entries make exactly 10,000, the highest count that passes. The
    // entries lie under n/, so they are counted but not staged.
    for (int i = 0; i < 9'999; ++i)
        many.push_back({ .name = "n/" + std::to_string(i), .data = "", .method = 0 });
    std::vector<Entry> too_many = many;
    // The one entry that takes the count to 10,001.
    too_many.push_back({ .name = "n/last", .data = "", .method = 0 });
    // Each archive should break one rule and pass those tested before it. The oversized manifest,
    // for instance, stores 20,002 bytes, so its declared 1,048,577 stays below the ratio limit of
    // 2,000,200 and it is the manifest reader that refuses it.
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        // Empty means that the archive is accepted with the title "Legacy"; otherwise this is the
        // whole expected error.
        std::string answer;
    } const cases[] = {
        { "10,000 entries", many, "" },
        { "10,001 entries", too_many, "template.package.file_count_exceeded" },
        { "no markdown", { { .name = "README.md", .data = "r" } }, "template.package.manifest_invalid" },
        { "two root markdowns", { md, { .name = "WORKFLOW.md", .data = LEGACY_MD } }, "template.package.manifest_invalid" },
        { "two nested markdowns", { { .name = "a/workflow.md", .data = LEGACY_MD }, { .name = "b/workflow.md", .data = LEGACY_MD } },
            "template.package.manifest_invalid" },
        { "a version 2 manifest beside a nested markdown",
            { { .name = "pack/workflow.md", .data = LEGACY_MD }, { .name = "pack/manifest.json", .data = R"({"format_version":2})" } },
            "template.package.unsupported_version" },
        { "format_version 1.0", { md, { .name = "manifest.json", .data = R"({"format_version":1.0})" } }, "template.package.unsupported_version" },
        { "format_version null", { md, { .name = "manifest.json", .data = R"({"format_version":null})" } }, "template.package.unsupported_version" },
        { "a manifest that is not JSON", { md, { .name = "manifest.json", .data = "{" } }, "template.package.manifest_invalid" },
        { "a manifest declaring 1,048,577 bytes", { md, { .name = "manifest.json", .data = "{" + std::string(20'000, ' ') + "}", .method = 0, .declared_size = 1'048'577 } },
            "template.package.manifest_invalid" },
        { "one dependency", { md, { .name = "template-dependencies.json", .data = R"({"schema_version":1,"dependencies":[{}]})" } },
            "template.package.manifest_invalid" },
        { "schema 2 dependencies", { md, { .name = "template-dependencies.json", .data = R"({"schema_version":2,"dependencies":[]})" } },
            "template.package.manifest_invalid" },
        { "an empty file under dependencies/", { md, { .name = "dependencies/x", .data = "" } }, "template.package.manifest_invalid" },
        { "a connector reference", { { .name = "TEMPLATE.md", .data = LEGACY_MD + "uses ${connector:x}\n" } }, "template.package.manifest_invalid" },
        { "a skill reference", { { .name = "TEMPLATE.md", .data = LEGACY_MD + "uses ${skill:x}\n" } }, "template.package.manifest_invalid" },
        { "A.txt and a.txt", { md, { .name = "A.txt", .data = "" }, { .name = "a.txt", .data = "" } }, "template.package.duplicate_path" },
        { "a link entry", { md, { .name = "l", .data = "TEMPLATE.md", .unix_mode = 0120777 } }, "template.package.symlink_forbidden" },
        { "a special entry", { md, { .name = "s", .data = "", .unix_mode = 0160644 } }, "template.package.non_regular_file" },
        { "a non-UTF-8 name", { md, { .name = "\xff", .data = "" } }, "template.package.path_invalid" },
        { "17 components", { md, { .name = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", .data = "" } }, "template.package.path_invalid" },
        { "157,286,401 declared", { md, { .name = "x/big", .data = stored, .method = 0, .declared_size = 157'286'401 } },
            "template.package.file_too_large" },
        { "declared sizes past 314,572,800", { md, { .name = "x/1", .data = stored, .method = 0, .declared_size = 157'286'400 },
                                                 { .name = "x/2", .data = stored, .method = 0, .declared_size = 157'286'400 },
                                                 { .name = "x/3", .data = "", .method = 0, .declared_size = 1 } },
            "template.package.total_size_exceeded" },
        { "ratio 101:0", { md, { .name = "x/zero", .data = "", .method = 0, .declared_size = 101 } }, "template.package.compression_ratio_exceeded" },
        { "an attachment inflating past its declaration", { md, { .name = "attachments/a", .data = std::string(500, 'a'), .declared_size = 20 } },
            "template.package.file_too_large" },
        { "an attachment with a damaged checksum", { md, { .name = "attachments/a", .data = "abc", .crc = 9 } }, "template.package.invalid_zip" },
        { "a markdown without a title", { { .name = "TEMPLATE.md", .data = "---\nprompt: go\n---\n" } }, "template.package.manifest_invalid" },
    };
    for (auto const& c : cases) {
        // A fresh directory for each case, since a target left by the accepted one would make the
        // next staging fail at mkdir.
        LegacyRun run;
        auto const staged = run.stage(c.entries);
        if (c.answer.empty()) {
            EXPECT_EQ(staged, Result<std::string>("Legacy")) << c.what;
        } else {
            EXPECT_EQ(staged, fail(c.answer)) << c.what;
            // Holds whether the refusal came before the target was made or after, when the staging
            // has to remove it.
            EXPECT_FALSE(stdfs::exists(run.target)) << c.what;
        }
    }
}

// In both halves the archive itself is valid, so the refusal can come only from the target or from
// the link.
TEST(LegacyStage, an_existing_target_or_a_linked_archive_is_refused_untouched)
{
    LegacyRun run;
    stdfs::create_directory(run.target);
    // A file to lose: had the failed call removed the target as it does one of its own, the tree
    // compared below would be missing it.
    file_io::put_file(run.target / "keep", "k");
    EXPECT_EQ(run.stage({ { .name = "TEMPLATE.md", .data = LEGACY_MD } }), fail("template.package.stage_failed"));
    EXPECT_EQ(staged_tree(run.target), (Tree { { "keep", "k" } }));

    LegacyRun linked;
    file_io::put_file(linked.archive, crafted_zip::archive({ { .name = "TEMPLATE.md", .data = LEGACY_MD } }));
    // The link points at a regular file with good content, so a check that followed links would
    // accept it.
    stdfs::create_symlink(linked.archive, linked.tmp.path() / "link.zip");
    EXPECT_EQ(legacy_import::stage_legacy_archive(file_io::default_fs(), linked.tmp.path() / "link.zip", linked.target),
        fail("template.package.invalid_zip"));
    EXPECT_FALSE(stdfs::exists(linked.target));
}

} // namespace legacy_stage_test
