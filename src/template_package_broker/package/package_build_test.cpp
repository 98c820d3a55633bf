/*
 * Builds packages from a small template on disk and checks the resulting zip, the errors for unfit
 * templates, and the file limit. The template has flaws on purpose, so one successful build shows
 * renaming, omission and replacement together. Service doubles record their calls and can be told
 * to refuse, which lets the tests check the order of the guards and skill checks as well as the
 * results. Archives are read back entry by entry instead of trusting the builder's answer.
 */
#include "template_package_broker/package/package_build.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_manifest_reader.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/zip_entries_for_test.h"
#include "template_package_broker/store/capacity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace package_build_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

using zip_entries_for_test::read_back;

// The template lacks TEMPLATE.md and a dependency manifest, and has an empty directory, a stale
// manifest.json and a local metadata file that must not reach the package.
struct BuildFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path template_dir = tmp.path() / "my-template";
    package_services_double::Services doubles;

    BuildFixture()
    {
        stdfs::create_directories(template_dir / "attachments" / "empty");
        file_io::put_file(template_dir / "WORKFLOW.md", "# Steps\n");
        // One MiB of zeros gives the writer a file that it stores uncompressed, unlike the small
        // text files.
        file_io::put_file(template_dir / "attachments" / "zeros.bin", std::string(1'048'576, '\0'));
        file_io::put_file(template_dir / "attachments" / "notes.txt", "notes");
        file_io::put_file(template_dir / "manifest.json", R"({"stale":true})");
        file_io::put_file(template_dir / "template-local-metadata.json", "{}");
    }

    // The export time, version and id are fixed, so two builds can differ only through the
    // builder. The work directory is shared, which also makes the second build clear what the
    // first one left.
    Result<VerifiedPackage> build(std::string const& archive = "package.zip", SkillDigests const* existing = nullptr)
    {
        return build_v2_archive(file_io::default_fs(),
            { template_dir, tmp.path() / archive, tmp.path() / "work", 1'700'000'000'000, "3.14.0", "my-template", existing },
            doubles.services());
    }
};

TEST(PackageBuild, a_template_becomes_a_deterministic_verified_package)
{
    BuildFixture fixture;
    auto const first = fixture.build("first.zip");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(fixture.build("second.zip"));
    // Equal bytes, not just equal contents, are required of two builds from the same template.
    auto const bytes = *file_io::default_fs().read_file(fixture.tmp.path() / "first.zip");
    EXPECT_EQ(bytes, *file_io::default_fs().read_file(fixture.tmp.path() / "second.zip"));

    auto const entries = read_back(fixture.tmp.path() / "first.zip");
    std::vector<std::string> names;
    std::map<std::string, std::string> data;
    for (auto const& entry : entries) {
        names.push_back(entry.name);
        data[entry.name] = entry.data;
        // Octal 0100644 is a regular file, readable by everyone and writable by its owner.
        EXPECT_EQ(entry.mode, std::optional<std::uint32_t>(0100644)) << entry.name;
        // In the zip format, method 0 is stored and 8 is deflated.
        EXPECT_EQ(entry.method, entry.name == "attachments/zeros.bin" ? 0 : 8) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string> { "TEMPLATE.md", "attachments/notes.txt", "attachments/zeros.bin", "manifest.json",
                         "template-dependencies.json" }))
        << "WORKFLOW.md renamed, local-only files and empty directories left out";
    EXPECT_EQ(data["TEMPLATE.md"], "# Steps\n");
    EXPECT_EQ(data["template-dependencies.json"], DEFAULT_DEPENDENCY_MANIFEST);
    EXPECT_EQ(DEFAULT_DEPENDENCY_MANIFEST.size(), 38u);

    auto const manifest = read_package_manifest(data["manifest.json"]);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->exported_at, 1'700'000'000'000u);
    EXPECT_EQ(manifest->app_version, std::optional<std::string>("3.14.0"));
    EXPECT_EQ(manifest->source_local_template_id, std::optional<std::string>("my-template"));
    // Four files are listed although the zip has five entries, because manifest.json leaves itself
    // out.
    EXPECT_EQ(manifest->files.size(), 4u);
    EXPECT_EQ(first->package_digest, manifest->package_digest);
    EXPECT_EQ(first->file_count, 4u);
    EXPECT_EQ(fixture.doubles.calls.front(), "maintenance");
    // Two builds with two guard rounds make four authoring calls. The count is taken before the
    // third build below, which would add more.
    EXPECT_EQ(std::count(fixture.doubles.calls.begin(), fixture.doubles.calls.end(), "authoring"), 4)
        << "both guards before and after each copy";

    file_io::put_file(fixture.template_dir / "TEMPLATE.md", "# Template\n");
    ASSERT_TRUE(fixture.build("first.zip")) << "an existing archive is replaced";
    auto const rebuilt = read_back(fixture.tmp.path() / "first.zip");
    // Entries are in byte order, where capitals come before small letters: TEMPLATE.md, then
    // WORKFLOW.md, then attachments.
    EXPECT_EQ(rebuilt[0].data, "# Template\n");
    EXPECT_EQ(rebuilt[1].name, "WORKFLOW.md") << "with both markdown files, both stay";
}

TEST(PackageBuild, refusals_come_back_with_their_codes)
{
    // The last two numbers are the size found and the limit: 20,971,521 is one byte more than 20
    // MiB.
    std::string const skill_failure = "agent-core.template_dependencies.skill_resources_invalid:fileBytes:20971521:20971520";
    std::string const skill_manifest = R"({"schema_version":1,"dependencies":[{"id":"dep_skill_a","kind":"skill","display_name":"Alpha"}]})";
    struct Case {
        std::string name;
        std::function<void(BuildFixture&)> arrange;
        // An expected text that ends in a colon is compared as a prefix, for errors that carry
        // details after their code.
        std::string expected;
    };
    std::vector<Case> const cases {
        { "no markdown", [](BuildFixture& f) { stdfs::remove(f.template_dir / "WORKFLOW.md"); }, std::string(MANIFEST_INVALID) },
        { "a link", [](BuildFixture& f) { stdfs::create_symlink("notes.txt", f.template_dir / "attachments" / "link"); },
            std::string(SYMLINK_FORBIDDEN) },
        { "under maintenance", [](BuildFixture& f) { f.doubles.refusals["maintenance"] = "template.package.maintenance_recovery_required"; },
            "template.package.maintenance_recovery_required" },
        { "an authoring transaction appears during the copy",
            [](BuildFixture& f) {
                // refuse_after 1 lets the first authoring check pass, so the refusal meets the
                // second one, made after the copy. With the check before the copy alone, this
                // build would go through.
                f.doubles.refusals["authoring"] = "template.package.authoring_recovery_required";
                f.doubles.refuse_after["authoring"] = 1;
            },
            "template.package.authoring_recovery_required" },
        { "an unreadable dependency manifest", [](BuildFixture& f) { file_io::put_file(f.template_dir / "template-dependencies.json", "{"); },
            std::string(MANIFEST_INVALID) },
        { "a bad skill id",
            [](BuildFixture& f) {
                // No skill directory is created here, since the id itself must be refused before a
                // tree is looked for.
                file_io::put_file(f.template_dir / "template-dependencies.json",
                    R"({"schema_version":1,"dependencies":[{"id":"dep_skill_-x","kind":"skill","display_name":"X"}]})");
            },
            std::string(MANIFEST_INVALID) },
        { "a skill over its limits",
            [&](BuildFixture& f) {
                // The skill tree is small and well formed. The refusal comes from the double, so
                // the case tests how the error is passed on with the name Alpha added.
                file_io::put_file(f.template_dir / "template-dependencies.json", skill_manifest);
                stdfs::create_directories(f.template_dir / "dependencies" / "dep_skill_a");
                file_io::put_file(f.template_dir / "dependencies" / "dep_skill_a" / "SKILL.md", "skill");
                f.doubles.refusals["skill_tree"] = skill_failure;
            },
            capacity::with_skill_name(skill_failure, "Alpha") },
        { "a name that is not UTF-8", [](BuildFixture& f) { file_io::put_file(f.template_dir / "attachments" / "bad\xff", "x"); },
            std::string(PATH_INVALID) },
        { "a path 17 deep",
            [](BuildFixture& f) {
                // Counts to 17 components: attachments, fifteen directories named d, and deep.txt.
                auto dir = f.template_dir / "attachments";
                for (int i = 0; i < 15; ++i)
                    dir /= "d";
                stdfs::create_directories(dir);
                file_io::put_file(dir / "deep.txt", "x");
            },
            std::string(PATH_DEPTH_EXCEEDED) + ":" },
        { "a FIFO", [](BuildFixture& f) { ::mkfifo((f.template_dir / "attachments" / "pipe").c_str(), 0600); },
            std::string(NON_REGULAR_FILE) },
    };
    for (auto const& c : cases) {
        // A new fixture for each row keeps one row's files and refusals out of the next.
        BuildFixture fixture;
        c.arrange(fixture);
        auto const built = fixture.build();
        ASSERT_FALSE(built) << c.name;
        if (c.expected.ends_with(':'))
            EXPECT_TRUE(built.error().starts_with(c.expected)) << c.name << ": " << built.error();
        else
            EXPECT_EQ(built.error(), c.expected) << c.name;
    }
}

// A digest is held for the second skill alone, so the recorded calls show that it reaches the
// right check and that the first skill is checked without one.
TEST(PackageBuild, skill_trees_are_checked_with_the_digests_held_for_them)
{
    BuildFixture fixture;
    file_io::put_file(fixture.template_dir / "template-dependencies.json",
        R"({"schema_version":1,"dependencies":[{"id":"dep_skill_a","kind":"skill","display_name":"Alpha"},)"
        R"({"id":"dep_skill_b","kind":"skill","display_name":"Beta"}]})");
    for (auto const* id : { "dep_skill_a", "dep_skill_b" }) {
        stdfs::create_directories(fixture.template_dir / "dependencies" / id);
        file_io::put_file(fixture.template_dir / "dependencies" / id / "SKILL.md", id);
    }
    SkillDigests const existing { { "dep_skill_b", "sha256:bb" } };
    ASSERT_TRUE(fixture.build("package.zip", &existing));
    std::vector<std::string> checks;
    for (auto const& call : fixture.doubles.calls)
        if (call.starts_with("skill"))
            checks.push_back(call);
    // The skill_tree calls come from the check before the manifest is written, the plain skill
    // calls from verifying the finished zip.
    EXPECT_EQ(checks, (std::vector<std::string> { "skill_tree dep_skill_a", "skill_tree dep_skill_b sha256:bb", "skill dep_skill_a",
                          "skill dep_skill_b" }));
}

// 9,999 files pass the count, but their listing alone passes the manifest's
// 1 MiB, so the count is seen at the next limit.
TEST(PackageBuild, at_most_9999_files_are_packaged)
{
    BuildFixture fixture;
    // The two attachments go so that the count is exact: 9,997 empty files and the two package
    // files make 9,999.
    stdfs::remove(fixture.template_dir / "attachments" / "zeros.bin");
    stdfs::remove(fixture.template_dir / "attachments" / "notes.txt");
    // TEMPLATE.md and template-dependencies.json make two.
    for (int i = 0; i < 9'997; ++i)
        file_io::put_file(fixture.template_dir / "attachments" / ("f" + std::to_string(i)), "");
    auto const built = fixture.build();
    ASSERT_FALSE(built);
    // The manifest's size is the error here, which shows that the count check before it let 9,999
    // files through.
    EXPECT_TRUE(built.error().starts_with("template.package.manifest_size_exceeded:")) << built.error();
    // With 10,000 files the count is refused before the manifest text is written, so the error
    // changes from size to count.
    file_io::put_file(fixture.template_dir / "attachments" / "one-more", "");
    EXPECT_EQ(fixture.build(), fail(FILE_COUNT_EXCEEDED));
}

} // namespace package_build_test
