/*
 * Lays out template copies in a temporary root, runs the inspection on them and compares the
 * state, origin and unmodified flag, or the error text, that come back. The fixture builds an
 * installed copy in a fixed order: the authored files, then a manifest computed from those files,
 * then a local metadata record carrying the manifest's digest. Most table cases take such a copy
 * and disturb it, so the expected text shows which change moves which part of the answer. The
 * remaining tests pin the JSON key order, the exact text behind the dependency digest, and the
 * refusal of bad ids, held reservations and paths that differ only by case.
 */
#include "template_package_broker/install/local_copy_inspection.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/result_text_for_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace local_copy_inspection_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::recovery;
using file_io::put_file;
using nlohmann::json;

// The empty array still counts as a "dependencies" list, so the digest can be computed; it then
// covers no files, only the manifest itself.
std::string const DEPENDENCIES = R"({"dependencies":[],"schema_version":1})";

// Members initialise in declaration order: root is built from tmp and dir from root, so reordering
// them would read a path not yet constructed. Nothing below tmp is created until a layout step
// runs, which is what the "no directory" case relies on.
struct CopyFixture {
    file_io::ScopedTempDir tmp;
    stdfs::path root = tmp.path() / "templates";
    stdfs::path dir = root / "weekly";

    // A template written here: no package manifest, no local metadata.
    void author()
    {
        // Creates the root and the template directory on the way to "skills", so the files below
        // have somewhere to go.
        stdfs::create_directories(dir / "skills");
        put_file(dir / "TEMPLATE.md", "# Weekly\n");
        put_file(dir / "template-dependencies.json", DEPENDENCIES);
        put_file(dir / "skills" / "notes.md", "notes");
        // The baseline digest "b" comes back later as localDependencyBaselineDigest. No content
        // digest is recorded here, so that key is null in the answer.
        put_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_1","dependency_baseline_digest":"b"})");
    }

    // The package manifest of the files there now.
    void put_manifest()
    {
        // ASSERT_TRUE needs a function that returns void, so the digest is handed on through the
        // package_digest member and not as a result.
        std::vector<TemplatePackageFile> files;
        ASSERT_TRUE(collect_package_files_inner(file_io::default_fs(), dir, dir, files, InventoryMode::Plain));
        // The instance record belongs to this copy and not to the package. Were it listed,
        // rewriting it would count as an edited package file. Three files remain: TEMPLATE.md,
        // template-dependencies.json and skills/notes.md.
        std::erase_if(files, [](auto const& file) { return file.path == "template-instance.json"; });
        TemplatePackageManifestV2 manifest;
        manifest.files = files;
        // Computed from the same list that goes into the manifest; a digest over another list
        // would make the manifest disagree with itself.
        manifest.package_digest = *canonical_package_digest(files, 1);
        put_file(dir / "manifest.json", *write_manifest(manifest));
        package_digest = manifest.package_digest;
    }

    // The default owner matches the "user" and "company" that inspect() passes. A case that
    // replaces the metadata must repeat both keys unless a mismatch is what it tests.
    void install(json metadata = { { "authorUserId", "user" }, { "enterpriseCompanyId", "company" } })
    {
        author();
        // Runs between the two other steps: it needs the authored files on disk, and it fills
        // package_digest, which the metadata record below copies. The metadata file is written
        // after the files are collected, so the manifest does not list it.
        put_manifest();
        put_file(dir / "template-local-metadata.json",
            json { { "metadata", metadata }, { "package_digest", package_digest }, { "schema_version", 1 } }.dump());
    }

    // Empty until put_manifest() has run.
    std::string package_digest;
    // What the import check below answers. It is read when the check is called, so a layout step
    // can set it at any point before the inspection.
    std::vector<std::string> artifact_paths;

    // The connector and skill checks succeed for whatever they are given, so the outcome depends
    // on the files alone. The third check captures this, so the returned services must not outlive
    // the fixture.
    InspectionServices services()
    {
        return {
            .connector = [](stdfs::path const&, std::string_view) { return Result<void>(); },
            .skill = [](stdfs::path const&, std::string_view, std::string_view, std::vector<std::string> const&) { return Result<void>(); },
            .verified_import_artifact_paths = [this](stdfs::path const&, std::string const& id, std::string const& instance)
                -> Result<std::vector<std::string>> {
                // Answers only for the directory's id and the instance id from
                // template-instance.json. If the inspection swapped or dropped one, a case would
                // end in IMPORT_BASELINE_INVALID and not in its expected text.
                if (id != "weekly" || instance != "tinst_1")
                    return fail(IMPORT_BASELINE_INVALID);
                return artifact_paths;
            },
        };
    }

    Result<std::optional<ExistingLocalCopy>> inspect(bool allow_authored = true, std::string_view id = "weekly")
    {
        return inspect_copy_with_mode(file_io::default_fs(), root, id, "user", "company", services(), allow_authored);
    }

    // "<state> <origin> unmodified=<0|1>" or the error text.
    std::string summary(bool allow_authored = true)
    {
        // Two layers are unpacked here: the outer result holds an error or an answer, and the
        // answer itself may be empty when there is no directory.
        auto const copy = inspect(allow_authored);
        if (!copy)
            return copy.error();
        if (!*copy)
            return "null";
        return (*copy)->state + " " + (*copy)->copy_origin + " unmodified=" + ((*copy)->package_unmodified ? "1" : "0");
    }
};

TEST(InspectCopyWithMode, tells_the_origin_and_state_of_a_copy)
{
    // The expected text is either a summary or a bare error code, since summary() gives both as
    // strings.
    struct Case {
        char const* name;
        std::function<void(CopyFixture&)> lay_out;
        bool allow_authored;
        std::string expected;
    } const cases[] = {
        { "no directory", [](CopyFixture&) {}, true, "null" },
        { "authored", [](CopyFixture& f) { f.author(); }, true, "complete authored unmodified=0" },
        { "authored, only installed copies asked for", [](CopyFixture& f) { f.author(); }, false, std::string(INSTALL_CONFLICT) },
        { "imported",
            [](CopyFixture& f) {
                // A manifest with a verified import source and no local metadata reads as
                // imported. Nothing was edited after the manifest was written, yet the flag is 0:
                // matching the package is only answered as 1 for installed copies in this table.
                f.author();
                f.put_manifest();
                put_file(f.dir / "template-import-source.json", "{}");
                f.artifact_paths = { "template-import-source.json" };
            },
            true, "complete imported unmodified=0" },
        { "a package manifest without an import source or local metadata",
            [](CopyFixture& f) {
                // The manifest says the copy came from a package, but neither record that would
                // tell imported from installed is there, so no origin can be answered.
                f.author();
                f.put_manifest();
            },
            true, std::string(INSTALL_CONFLICT) },
        { "installed and untouched", [](CopyFixture& f) { f.install(); }, true, "complete installed unmodified=1" },
        { "installed, TEMPLATE.md edited",
            [](CopyFixture& f) {
                // An edit leaves each listed file present, so the state stays "complete" and only
                // the flag drops.
                f.install();
                put_file(f.dir / "TEMPLATE.md", "# Edited\n");
            },
            true, "complete installed unmodified=0" },
        { "installed, a package file deleted",
            [](CopyFixture& f) {
                // A file is missing but what is left still matches the package, so putting the
                // package back loses no local work.
                f.install();
                stdfs::remove(f.dir / "skills" / "notes.md");
            },
            true, "reinstallable installed unmodified=0" },
        { "installed, one file deleted and one edited",
            [](CopyFixture& f) {
                // The edited TEMPLATE.md is local work on top of the missing file. A reinstall
                // would overwrite it, so the copy is blocked.
                f.install();
                stdfs::remove(f.dir / "skills" / "notes.md");
                put_file(f.dir / "TEMPLATE.md", "# Edited\n");
            },
            true, "blocked installed unmodified=0" },
        { "installed, one file deleted and one added",
            [](CopyFixture& f) {
                // An added file counts as local work just as an edit does, so together with a
                // missing file it blocks too.
                f.install();
                stdfs::remove(f.dir / "skills" / "notes.md");
                put_file(f.dir / "added.md", "added");
            },
            true, "blocked installed unmodified=0" },
        { "installed, a file added", 
            [](CopyFixture& f) {
                // Without a missing file the same addition only clears the flag.
                f.install();
                put_file(f.dir / "added.md", "added");
            },
            true, "complete installed unmodified=0" },
        { "installed, its instance record changed",
            [](CopyFixture& f) {
                // The flag stays 1 because put_manifest() leaves the instance record out of the
                // package's files.
                f.install();
                put_file(f.dir / "template-instance.json", R"({"template_instance_id":"tinst_1","dependency_content_digest":"c"})");
            },
            true, "complete installed unmodified=1" },
        { "installed, verified import artifacts beside it",
            [](CopyFixture& f) {
                // Unlike added.md above, this extra file is named by the import check, so it does
                // not count as a local addition.
                f.install();
                put_file(f.dir / "template-import-source.json", "{}");
                f.artifact_paths = { "template-import-source.json" };
            },
            true, "complete installed unmodified=1" },
        { "installed, local changes pending publication",
            [](CopyFixture& f) {
                // The files match the package exactly; the flag in the metadata alone is enough to
                // make the copy count as modified.
                f.install({ { "authorUserId", "user" }, { "enterpriseCompanyId", "company" }, { "enterpriseLocalChangesPendingPublish", true } });
            },
            true, "complete installed unmodified=0" },
        { "installed, pending changes and a file deleted",
            [](CopyFixture& f) {
                // The pending flag weighs like an edit: the same deletion without it gives
                // "reinstallable".
                f.install({ { "authorUserId", "user" }, { "enterpriseCompanyId", "company" }, { "enterpriseLocalChangesPendingPublish", true } });
                stdfs::remove(f.dir / "skills" / "notes.md");
            },
            true, "blocked installed unmodified=0" },
        { "installed by another author", [](CopyFixture& f) { f.install({ { "authorUserId", "other" }, { "enterpriseCompanyId", "company" } }); },
            true, std::string(INSTALL_CONFLICT) },
        { "installed for another company", [](CopyFixture& f) { f.install({ { "authorUserId", "user" } }); }, true,
            std::string(INSTALL_CONFLICT) },
        { "installed with a package digest of another form",
            [](CopyFixture& f) {
                // The digest has the right length, but an upper-case prefix and upper-case hex
                // digits. The form is compared strictly and not normalised first.
                f.install();
                put_file(f.dir / "template-local-metadata.json",
                    json { { "metadata", { { "authorUserId", "user" }, { "enterpriseCompanyId", "company" } } },
                        { "package_digest", "SHA256:" + std::string(64, 'A') }, { "schema_version", 1 } }
                        .dump());
            },
            true, std::string(INSTALL_CONFLICT) },
        { "local metadata without its metadata",
            [](CopyFixture& f) {
                // A record that parses as JSON but lacks "metadata" is a malformed record, so the
                // error differs from the owner mismatches above.
                f.install();
                put_file(f.dir / "template-local-metadata.json", R"({"package_digest":"x","schema_version":1})");
            },
            true, std::string(MANIFEST_INVALID) },
        { "local metadata over the record limit",
            [](CopyFixture& f) {
                // One byte over the limit: 1,048,576 + 1 = 1,048,577 bytes.
                f.install();
                put_file(f.dir / "template-local-metadata.json", std::string(RECORD_FILE_MAX_BYTES + 1, ' '));
            },
            true, std::string(MANIFEST_INVALID) },
        { "installed, its manifest altered",
            [](CopyFixture& f) {
                f.install();
                auto manifest = json::parse(*file_io::default_fs().read_file(f.dir / "manifest.json"));
                // The listed files are 9, 38 and 5 bytes long, so 99 is wrong whichever comes
                // first. The package digest is left as it was.
                manifest["files"][0]["size"] = 99;
                put_file(f.dir / "manifest.json", manifest.dump());
            },
            true, std::string(MANIFEST_INVALID) },
        { "a maintenance marker beside it",
            [](CopyFixture& f) {
                // The marker sits in the root next to the directory, its name made from a dot and
                // the template id. An object without any fields is enough to stop the inspection.
                f.install();
                put_file(f.root / ".weekly.maintenance.json", "{}");
            },
            true, std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "an install journal beside it",
            [](CopyFixture& f) {
                // The journal is empty, so its presence alone asks for recovery.
                f.install();
                put_file(f.root / install_journal_name("weekly"), "");
            },
            true, std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "a file at its name",
            [](CopyFixture& f) {
                // Only the root is created, so a regular file takes the template's own name. This
                // must not be answered as "null", which would say that the name is free.
                stdfs::create_directories(f.root);
                put_file(f.dir, "file");
            },
            true, std::string(INSTALL_CONFLICT) },
    };
    for (auto const& c : cases) {
        // A new fixture for each case gives it its own temporary directory, so no layout or
        // artifact list carries over.
        CopyFixture fixture;
        c.lay_out(fixture);
        EXPECT_EQ(fixture.summary(c.allow_authored), c.expected) << c.name;
    }
}

TEST(InspectCopyWithMode, refuses_a_bad_id_and_a_template_under_maintenance_in_this_process)
{
    CopyFixture fixture;
    fixture.install();
    // A separator in the id would let it name something other than a direct child of the root.
    EXPECT_EQ(error_of(fixture.inspect(true, "a/b")), PATH_INVALID);
    // Kept in a named variable so that it spans the inspection below. The answer then is
    // MAINTENANCE_ACTIVE, where a marker file found on disk gives MAINTENANCE_RECOVERY_REQUIRED.
    auto const held = reserve_maintenance_with_notification(fixture.root / ".weekly.maintenance.json", nullptr);
    ASSERT_TRUE(held);
    EXPECT_EQ(error_of(fixture.inspect()), MAINTENANCE_ACTIVE);
}

TEST(InspectCopyWithMode, an_installed_copy_answers_its_twenty_keys_in_order)
{
    CopyFixture fixture;
    fixture.install();
    auto const copy = fixture.inspect();
    ASSERT_TRUE(copy && *copy) << error_of(copy);
    // An ordered JSON value keeps insertion order, so the key list below checks the order as well
    // as the names; a plain json object would sort them.
    auto const value = existing_local_copy_json(**copy);
    std::vector<std::string> keys;
    for (auto const& item : value.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "state", "copyOrigin", "templateId", "templateInstanceId", "filePath",
                        "templateMarkdown", "dependencyManifest", "metadata", "treeDigest", "modifiedAt", "packageUnmodified",
                        "verifiedDependencyContentDigest", "files", "installedFiles", "verifiedImportArtifactPaths",
                        "packageDependencyBaselineDigest", "localDependencyContentDigest", "localDependencyBaselineDigest",
                        "localDependencySubmittedDigest", "localDependencySubmittedVersionId" }));
    EXPECT_EQ(existing_local_copy_text(**copy), value.dump());
    EXPECT_EQ(value["templateInstanceId"], "tinst_1");
    EXPECT_EQ(value["filePath"], (fixture.dir / "TEMPLATE.md").string());
    EXPECT_EQ(value["metadata"], (nlohmann::ordered_json { { "authorUserId", "user" }, { "enterpriseCompanyId", "company" } }));
    // The three files put_manifest() leaves in the list; the instance record is not among them.
    EXPECT_EQ(value["installedFiles"].size(), 3u);
    // Equal because nothing was edited: the dependency content on disk is still the content the
    // package was built with.
    EXPECT_EQ(value["packageDependencyBaselineDigest"], value["verifiedDependencyContentDigest"]);
    EXPECT_EQ(value["localDependencyBaselineDigest"], "b");
    EXPECT_TRUE(value["localDependencyContentDigest"].is_null());
    // The nested file records must keep their order too, with "path" first.
    auto const& first = value["files"][0];
    EXPECT_EQ(first.begin().key(), "path");
}

TEST(DependencyContentDigest, digests_the_listed_dependencies_files_in_utf16_order)
{
    json const manifest = json::parse(R"({"dependencies":[{"id":"dep_skill_a","kind":"skill"}],"schema_version":1})");
    std::string const hex(64, 'e');
    // U+FF00 is one UTF-16 unit above the surrogates U+10000 starts with,
    // so by code units U+10000 comes first although its UTF-8 bytes are
    // larger.
    std::vector<TemplatePackageFile> const files {
        { "dependencies/dep_skill_a/\xEF\xBC\x80.md", 1, "sha256:" + hex },
        { "dependencies/dep_skill_a/\xF0\x90\x80\x80.md", 1, "sha256:" + hex },
        { "TEMPLATE.md", 1, "sha256:" + std::string(64, 'f') },
    };
    // The expected text is spelled out by hand: sizes and the "sha256:" prefix are gone,
    // TEMPLATE.md is left out, and U+10000 comes before U+FF00 although the input lists them the
    // other way round.
    std::string const expected_text = R"({"files":[{"path":"dependencies/dep_skill_a/)" + std::string("\xF0\x90\x80\x80") + R"(.md","sha256":")"
        + hex + R"("},{"path":"dependencies/dep_skill_a/)" + std::string("\xEF\xBC\x80") + R"(.md","sha256":")" + hex
        + R"("}],"manifest":{"dependencies":[{"id":"dep_skill_a","kind":"skill"}],"schema_version":1}})";
    EXPECT_EQ(dependency_content_digest(files, manifest), sha256_digest(expected_text));

    // Index 2 is TEMPLATE.md, which lies outside "dependencies/dep_skill_a/", so its digest must
    // not matter. Index 0 below lies inside, so changing it must.
    auto outside = files;
    outside[2].sha256 = "sha256:" + std::string(64, '0');
    EXPECT_EQ(dependency_content_digest(outside, manifest), dependency_content_digest(files, manifest));
    auto changed = files;
    changed[0].sha256 = "sha256:" + std::string(64, '0');
    EXPECT_NE(dependency_content_digest(changed, manifest), dependency_content_digest(files, manifest));

    // In turn: no "dependencies" at all, a number in place of the array, and a record with a
    // "kind" but no "id".
    for (auto const& bad : { json::object(), json { { "dependencies", 1 } }, json { { "dependencies", json::array({ { { "kind", "skill" } } }) } } })
        EXPECT_EQ(error_of(dependency_content_digest(files, bad)), MANIFEST_INVALID) << bad.dump();
}

TEST(InspectCopyWithMode, a_manifest_listing_a_path_twice_by_case_is_refused)
{
    CopyFixture fixture;
    fixture.install();
    auto manifest = read_package_manifest(*file_io::default_fs().read_file(fixture.dir / "manifest.json"));
    ASSERT_TRUE(manifest);
    auto twice = manifest->files.back();
    // Differs from skills/notes.md only by case, so on a file system that ignores case both
    // entries would name one file.
    twice.path = "SKILLS/notes.md";
    manifest->files.push_back(twice);
    // The digest is computed again over the longer list, so the manifest agrees with itself and
    // the doubled path is the only thing left to refuse.
    manifest->package_digest = *canonical_package_digest(manifest->files, 1);
    put_file(fixture.dir / "manifest.json", *write_manifest(*manifest));
    EXPECT_EQ(fixture.summary(), MANIFEST_INVALID);
}

} // namespace local_copy_inspection_test
