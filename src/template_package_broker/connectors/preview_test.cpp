/*
 * Exercises the preview against a small package written to a temporary directory, and against
 * in-memory readers where the disk plays no part. StagedPackage writes its files and a manifest
 * made from them; tests then change the disk alone to make the two disagree. The cases cover the
 * listing and its JSON, the text windows, the refusal codes, and archives whose directory is
 * wrong.
 */
#include "template_package_broker/connectors/preview.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/prepared_publish.h"

#include <gtest/gtest.h>

#include <fstream>

namespace preview_test {

using namespace template_package_broker;
using preview::PreviewFile;
using preview::Selection;

std::string const DEP = "dependencies/dep_connector_a/";
// The docs/ entry is there to be missing from the listing. The icon starts with 0x89, which cannot
// begin a UTF-8 character, and holds NUL bytes, so it counts as binary.
std::string const CONNECTOR_ARCHIVE = crafted_zip::archive({
    { .name = "docs/", .data = "", .method = 0 },
    { .name = "manifest.json", .data = R"({"name":"demo"})" },
    { .name = "icon.png", .data = std::string("\x89PNG\0\0", 6), .method = 0 },
});

// A staged package: the connector dependency, a text file holding the
// euro sign at the window's edge, and a file of another dependency.
struct StagedPackage {
    StagedPackage()
    {
        // The euro sign takes bytes 65,535 to 65,537, across the 65,536-byte window edge. With
        // "tail" the file is 65,542 bytes long.
        files[DEP + "config.snapshot.json"] = std::string(65'535, 'a') + "\xE2\x82\xAC" + "tail";
        files[DEP + "package.orvex-connector"] = CONNECTOR_ARCHIVE;
        files["dependencies/dep_skill_b/SKILL.md"] = "skill";
        files["TEMPLATE.md"] = "---\ntitle: T\n---\n";
        // The records are made from the map before anything is written, and manifest.json itself
        // is not in the map, so it has no record of its own.
        manifest = crafted_zip::manifest_of(files);
        for (auto const& [path, bytes] : files)
            write(path, bytes);
        write("manifest.json", *write_manifest(manifest));
    }
    // Changes the disk only. A test that calls it later leaves the map and the manifest as they
    // were, which makes the file differ from its record.
    void write(std::string const& path, std::string const& bytes) const
    {
        auto const at = tmp.path() / path;
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << bytes;
    }
    Result<preview::Preview> run(Selection const& selection, std::string dependency = "dep_connector_a") const
    {
        return preview::preview(file_io::default_fs(), tmp.path(), manifest.package_digest, dependency, selection);
    }

    file_io::ScopedTempDir tmp;
    std::map<std::string, std::string> files;
    TemplatePackageManifestV2 manifest;
};

TEST(DependencyPreview, the_listing_gives_each_file_and_after_an_archive_its_entries_in_archive_order)
{
    StagedPackage const package;
    // An entry without a path selects nothing, so the result is the bare listing with a null text.
    auto const listing = package.run({ .path = std::nullopt, .entry = "manifest.json" });
    ASSERT_TRUE(listing) << listing.error();
    // The entry sizes are those of the unpacked data: 15 bytes for the JSON text and 6 for the
    // icon.
    std::vector<PreviewFile> const expected {
        { DEP + "config.snapshot.json", std::nullopt, package.files.at(DEP + "config.snapshot.json").size() },
        { DEP + "package.orvex-connector", std::nullopt, CONNECTOR_ARCHIVE.size() },
        { DEP + "package.orvex-connector", "manifest.json", 15 },
        { DEP + "package.orvex-connector", "icon.png", 6 },
    };
    EXPECT_EQ(listing->files, expected);
    // Compared as dumped text because the order of the keys matters here, not just their values.
    EXPECT_EQ(preview::to_json(*listing).dump(),
        nlohmann::ordered_json({ { "packageDigest", package.manifest.package_digest },
                                   { "files", preview::to_json(*listing)["files"] }, { "text", nullptr },
                                   { "nextOffset", 0 }, { "totalBytes", 0 } })
            .dump());
    EXPECT_EQ(preview::to_json(*listing)["files"][2].dump(),
        R"({"path":")" + DEP + R"(package.orvex-connector","entry":"manifest.json","size":15})");
}

TEST(DependencyPreview, windows_end_on_character_boundaries_and_offsets_are_checked)
{
    StagedPackage const package;
    std::string const path = DEP + "config.snapshot.json";
    std::uint64_t const total = package.files.at(path).size();
    // The window would end at 65,536, on the euro sign's second byte, so it steps back to 65,535
    // and leaves the sign to the next window.
    auto const first = package.run({ .path = path });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->text, std::string(65'535, 'a'));
    EXPECT_EQ(first->next_offset, 65'535u);
    EXPECT_EQ(first->total_bytes, total);
    // Going on from next_offset gives the remaining 7 bytes: three of the euro sign and four of
    // "tail".
    auto const second = package.run({ .path = path, .offset = first->next_offset });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "\xE2\x82\xAC" "tail");
    EXPECT_EQ(second->next_offset, total);
    auto const at_end = package.run({ .path = path, .offset = total });
    ASSERT_TRUE(at_end);
    EXPECT_EQ(at_end->text, "");
    EXPECT_EQ(at_end->next_offset, total);
    EXPECT_EQ(package.run({ .path = path, .offset = total + 1 }).error(), PATH_INVALID);
    // This offset is within the file but inside the euro sign, so it is refused and not rounded to
    // a boundary.
    EXPECT_EQ(package.run({ .path = path, .offset = 65'536 }).error(), PATH_INVALID);
    auto const entry = package.run({ .path = DEP + "package.orvex-connector", .entry = "manifest.json" });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text, R"({"name":"demo"})");
}

TEST(DependencyPreview, refusals_have_their_codes)
{
    StagedPackage const package;
    std::string const archive = DEP + "package.orvex-connector";
    struct Case {
        char const* what;
        Selection selection;
        std::string dependency;
        std::string_view code;
    };
    // The rows with a malformed id fail before the manifest is read. "dep_connector_z" is well
    // formed, so it gets as far as the listing and fails there for want of files.
    Case const cases[] = {
        { "the archive's own bytes", { .path = archive }, "dep_connector_a", preview::PREVIEW_BINARY },
        { "a binary entry", { .path = archive, .entry = "icon.png" }, "dep_connector_a", preview::PREVIEW_BINARY },
        { "no such entry", { .path = archive, .entry = "nope" }, "dep_connector_a", PATH_INVALID },
        { "an entry of a plain file", { .path = DEP + "config.snapshot.json", .entry = "x" }, "dep_connector_a",
            PATH_INVALID },
        { "no such file", { .path = DEP + "nope" }, "dep_connector_a", PATH_INVALID },
        { "a dependency not held", {}, "dep_connector_z", REF_INVALID },
        { "a slash in the id", {}, "dep/connector", PATH_INVALID },
        { "dots", {}, "..", PATH_INVALID },
        { "129 bytes", {}, std::string(129, 'a'), PATH_INVALID },
        { "not ASCII", {}, "dep_\xC3\xA9", PATH_INVALID },
        { "empty", {}, "", PATH_INVALID },
    };
    for (auto const& c : cases) {
        auto const outcome = package.run(c.selection, c.dependency);
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.code) << c.what;
    }
    // 128 bytes is the longest id allowed. REF_INVALID shows that the id passed its check and
    // simply matched no file, where 129 bytes above gave PATH_INVALID.
    EXPECT_TRUE(package.run({}, std::string(128, 'a')).error() == REF_INVALID);
    // The digest given is not the manifest's, so the call ends before the listing.
    EXPECT_EQ(preview::preview(file_io::default_fs(), package.tmp.path(), "sha256:" + std::string(64, '0'),
                  "dep_connector_a", {})
                  .error(),
        DIGEST_MISMATCH);
}

TEST(DependencyPreview, staged_files_are_held_against_their_records)
{
    {
        StagedPackage const package;
        package.write(DEP + "config.snapshot.json", std::string(65'535, 'b') + "\xE2\x82\xAC" + "tail");
        // The new content has the recorded length, so the size check passes and the hash is what
        // catches it.
        EXPECT_EQ(package.run({ .path = DEP + "config.snapshot.json" }).error(), DIGEST_MISMATCH);
        // The same altered file goes unnoticed here, because a listing without a selection does
        // not read plain files.
        EXPECT_TRUE(package.run({}));
        package.write(DEP + "package.orvex-connector", CONNECTOR_ARCHIVE + "x");
        // The archive, by contrast, is read for every listing, so its extra byte is found with
        // nothing selected.
        EXPECT_EQ(package.run({}).error(), DIGEST_MISMATCH);
    }
    {
        StagedPackage const package;
        auto const real = package.tmp.path() / "dependencies";
        // The content stays the same and reachable through the link, so the refusal can only come
        // from the link itself.
        std::filesystem::rename(real, package.tmp.path() / "elsewhere");
        std::filesystem::create_directory_symlink(package.tmp.path() / "elsewhere", real);
        EXPECT_EQ(package.run({}).error(), SYMLINK_FORBIDDEN);
        // This removes the link and not its target, which leaves no "dependencies" at all and
        // turns the error into REF_INVALID.
        std::filesystem::remove(real);
        EXPECT_EQ(package.run({}).error(), REF_INVALID);
    }
    {
        StagedPackage const package;
        std::filesystem::remove(package.tmp.path() / "manifest.json");
        EXPECT_EQ(package.run({}).error(), MANIFEST_INVALID);
    }
}

TEST(DependencyPreview, connector_archives_with_a_lying_or_oversized_directory_are_unreadable)
{
    std::vector<crafted_zip::Entry> many;
    std::string too_many = crafted_zip::archive({ { .name = "a", .data = "x" } });
    // The end record claims 300,000 headers that are not there.
    too_many[too_many.size() - 12] = static_cast<char>(300'000 & 0xFF);
    // The two bytes take the low 16 bits of 300,000, least significant first: 0x93E0, or 37,856.
    // The archive holds a single entry.
    too_many[too_many.size() - 11] = static_cast<char>((300'000 >> 8) & 0xFF);
    std::string lying = crafted_zip::archive({ { .name = "a", .data = "x" } });
    // In a ZIP end record without a trailing comment, the sixth byte from the end is the low byte
    // of the directory's offset. Adding 3 places the directory three bytes past its real start.
    lying[lying.size() - 6] = static_cast<char>(lying[lying.size() - 6] + 3);
    for (auto const& bytes : { too_many, lying, std::string("not a zip") }) {
        std::map<std::string, std::string> const files { { DEP + "package.orvex-connector", bytes } };
        auto const manifest = crafted_zip::manifest_of(files);
        // The reader serves the bytes from memory. Nothing is selected, so the refusal comes from
        // listing the archive alone.
        auto const outcome = preview::preview_files(manifest.files, manifest.package_digest, "dep_connector_a", {},
            [&](TemplatePackageFile const& file) -> Result<std::string> { return files.at(file.path); });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), CONNECTOR_VERIFY_FAILED);
    }
}

TEST(DependencyPreview, a_reader_error_passes_through_and_nul_anywhere_is_binary)
{
    // preview_files does not compare size or digest itself, so with the readers below the values
    // in this record have no effect on the outcome.
    std::vector<TemplatePackageFile> const files { { DEP + "a.txt", 5, sha256_digest("ab\0cd") } };
    auto const failing = preview::preview_files(files, "sha256:x", "dep_connector_a", { .path = DEP + "a.txt" },
        [](TemplatePackageFile const&) -> Result<std::string> { return fail("template.package.ref_invalid"); });
    EXPECT_EQ(failing.error(), REF_INVALID);
    // The NUL is at index 2 and the window from offset 3 would hold just "cd". It is still
    // refused, since the whole file is judged.
    auto const binary = preview::preview_files(files, "sha256:x", "dep_connector_a", { .path = DEP + "a.txt", .offset = 3 },
        [](TemplatePackageFile const&) -> Result<std::string> { return std::string("ab\0cd", 5); });
    EXPECT_EQ(binary.error(), preview::PREVIEW_BINARY);
}

} // namespace preview_test
