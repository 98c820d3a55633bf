/*
 * Builds small ZIP archives in memory and checks how the manifest reader classes them: a version 2
 * record, the legacy or unsupported answer, or the error of a refused read. Most archives pass
 * through parse(), which opens the bytes and hands the archive to parse_manifest, so an error from
 * either step reaches the test in the same Result. The shared V2 text comes from the writer, which
 * ties the reader's cases to what write_manifest produces. The last test compares the ZIP
 * preflight with the archive library over the same bytes.
 */
#include "template_package_broker/package/package_manifest_reader.h"

#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/zip_metadata.h"

#include <gtest/gtest.h>

namespace package_manifest_reader_test {

using namespace template_package_broker;
using crafted_zip::Entry;

// Runs the whole read for one list of entries. An archive that can't be opened gives its own
// error, so a case expecting invalid_zip doesn't say which of the two steps refused it.
Result<TemplatePackageManifestV2> parse(std::vector<Entry> const& entries)
{
    // Declared before the archive, and so destroyed after it; the buffer stays valid for as long
    // as the archive may read from it.
    std::string const bytes = crafted_zip::archive(entries);
    auto archive = package_zip::Archive::open_buffer(bytes);
    if (!archive)
        return std::unexpected(archive.error());
    return parse_manifest(*archive);
}

// Cases reuse this text and change it by one detail, for instance by dropping the closing brace to
// append another key. The dereference needs write_manifest to have succeeded.
std::string const V2 = *write_manifest(crafted_zip::manifest_of({ { "TEMPLATE.md", "# T" } }));

// The pairs around a limit matter most here: a\b fails before the manifest but not after it, and
// 1,048,576 bytes are read where 1,048,577 are refused. A format_version that isn't an unsigned
// integer counts as legacy, while 0 and 3 are integers of an unsupported version.
TEST(PackageManifestReader, archives_are_classed_by_their_first_manifest)
{
    // Two bytes short of the limit, to leave room for the braces: "{" + big + "}" is 1,048,576
    // bytes, and the extra space in "{" + big + " }" makes it 1,048,577.
    std::string const big(1'048'576 - 2, ' ');
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        std::string answer; // empty: the version 2 record
    } const cases[] = {
        { "no entries", {}, "template.package.legacy_v1" },
        { "TEMPLATE.md only", { { .name = "TEMPLATE.md", .data = "x" } }, "template.package.legacy_v1" },
        { "a version 2 manifest", { { .name = "manifest.json", .data = V2 } }, "" },
        { "a\\b before the manifest", { { .name = "a\\b" }, { .name = "manifest.json", .data = V2 } }, "template.package.path_invalid" },
        { "a\\b after the manifest", { { .name = "manifest.json", .data = V2 }, { .name = "a\\b" } }, "" },
        { "manifest.json/", { { .name = "manifest.json/", .data = "" } }, "template.package.manifest_invalid" },
        { "./manifest.json", { { .name = "./manifest.json", .data = V2 } }, "template.package.path_invalid" },
        { "a linked manifest", { { .name = "manifest.json", .data = V2, .unix_mode = 0120777 } }, "template.package.manifest_invalid" },
        { "the first of two wins", { { .name = "manifest.json", .data = "[]" }, { .name = "manifest.json", .data = V2 } },
            "template.package.legacy_v1" },
        { "exactly 1,048,576 bytes", { { .name = "manifest.json", .data = "{" + big + "}" } }, "template.package.legacy_v1" },
        { "1,048,577 declared", { { .name = "manifest.json", .data = "{}", .declared_size = 1'048'577 } },
            "template.package.manifest_size_exceeded:1048577:1048576" },
        { "1,048,577 inflated under a smaller declaration",
            { { .name = "manifest.json", .data = "{" + big + " }", .declared_size = 10 } },
            "template.package.manifest_size_exceeded:1048577:1048576" },
        { "a damaged checksum", { { .name = "manifest.json", .data = V2, .crc = 1 } }, "template.package.invalid_zip" },
        { "an encrypted entry before it", { { .name = "a", .data = "x", .method = 0, .encrypted = true } },
            "template.package.invalid_zip" },
        { "an array", { { .name = "manifest.json", .data = "[2]" } }, "template.package.legacy_v1" },
        { "a string", { { .name = "manifest.json", .data = "\"2\"" } }, "template.package.legacy_v1" },
        { "no format_version", { { .name = "manifest.json", .data = "{}" } }, "template.package.legacy_v1" },
        { "the string 2", { { .name = "manifest.json", .data = R"({"format_version":"2"})" } }, "template.package.legacy_v1" },
        { "2.0", { { .name = "manifest.json", .data = R"({"format_version":2.0})" } }, "template.package.legacy_v1" },
        { "-1", { { .name = "manifest.json", .data = R"({"format_version":-1})" } }, "template.package.legacy_v1" },
        { "1", { { .name = "manifest.json", .data = R"({"format_version":1})" } }, "template.package.legacy_v1" },
        { "past 64 bits", { { .name = "manifest.json", .data = R"({"format_version":18446744073709551616})" } },
            "template.package.legacy_v1" },
        { "0", { { .name = "manifest.json", .data = R"({"format_version":0})" } }, "template.package.unsupported_version" },
        { "3", { { .name = "manifest.json", .data = R"({"format_version":3})" } }, "template.package.unsupported_version" },
        { "not JSON", { { .name = "manifest.json", .data = "{" } }, "template.package.manifest_invalid" },
        { "a byte-order mark", { { .name = "manifest.json", .data = "\xEF\xBB\xBF" + V2 } }, "template.package.manifest_invalid" },
        { "text after the value", { { .name = "manifest.json", .data = V2 + "x" } }, "template.package.manifest_invalid" },
        { "white space after the value", { { .name = "manifest.json", .data = V2 + " \r\n\t" } }, "" },
        { "128 levels", { { .name = "manifest.json", .data = R"({"format_version":2,"x":)" + std::string(127, '[') + std::string(127, ']') + "}" } },
            "template.package.manifest_invalid" },
        { "version 2 with a key beyond the table",
            { { .name = "manifest.json", .data = V2.substr(0, V2.size() - 1) + ",\"extra\":1}" } }, "template.package.manifest_invalid" },
        { "version 2 without package_digest", { { .name = "manifest.json", .data = R"({"format_version":2,"exported_at":0,)"
            R"("template_dependencies_manifest":"t","dependency_layout_version":1,"files":[]})" } }, "template.package.manifest_invalid" },
        { "version 2 with null files", { { .name = "manifest.json", .data = R"({"format_version":2,"exported_at":0,)"
            R"("template_dependencies_manifest":"t","dependency_layout_version":1,"files":null,"package_digest":""})" } },
            "template.package.manifest_invalid" },
    };
    for (auto const& c : cases) {
        auto const read = parse(c.entries);
        // An empty answer stands for success. The error is streamed only when there is no value,
        // since a successful result has no error to read.
        if (c.answer.empty())
            EXPECT_TRUE(read.has_value()) << c.what << ": " << (read ? "" : read.error());
        else
            EXPECT_EQ(read, fail(c.answer)) << c.what;
    }
}

// Covers both ways an optional value can be missing: the key left out, as the writer does it, and
// the key present with null. Both have to read back as an empty app_version.
TEST(PackageManifestReader, the_manifest_written_reads_back_with_absent_optional_values)
{
    auto written = crafted_zip::manifest_of({ { "TEMPLATE.md", "# T" }, { "attachments/a.pdf", "pdf" } });
    // With the value reset the writer leaves the key out, so the first read meets no app_version
    // at all.
    written.app_version.reset();
    auto const text = *write_manifest(written);
    std::string const with_null = R"({"format_version":2,"exported_at":5,"app_version":null,"template_dependencies_manifest":"t",)"
                                  R"("dependency_layout_version":1,"files":[],"package_digest":"d"})";
    // TEMPLATE.md is stored here without the "# T" the manifest lists, and the read still
    // succeeds: parse_manifest doesn't hold the entries to the file list.
    auto const read = parse({ { .name = "TEMPLATE.md" }, { .name = "manifest.json", .data = text } });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->files, written.files);
    EXPECT_EQ(read->package_digest, written.package_digest);
    EXPECT_EQ(read->exported_at, written.exported_at);
    EXPECT_FALSE(read->app_version);
    auto const nulled = parse({ { .name = "manifest.json", .data = with_null } });
    ASSERT_TRUE(nulled.has_value());
    EXPECT_FALSE(nulled->app_version);
}

// Two readers look at the same bytes, and a disagreement about the number of entries would let one
// accept what the other never counted. Opening with three entries or refusing with INVALID_ZIP
// both pass; opening with any other count fails.
TEST(PackageManifestReader, libzip_reads_exactly_what_the_preflight_counted_or_refuses_to_open)
{
    std::vector<Entry> const entries { { .name = "a", .data = "1" }, { .name = "b", .data = "2" }, { .name = "c", .data = "3" } };
    // Once without a stub and once with 37 bytes of it, the preflight accepting both.
    for (std::string const& stub : { std::string(), std::string(37, 's') }) {
        std::string const bytes = crafted_zip::archive(entries, stub);
        ASSERT_TRUE(zip_metadata::validate(bytes).has_value());
        auto archive = package_zip::Archive::open_buffer(bytes);
        if (archive)
            EXPECT_EQ(archive->entry_count(), entries.size()) << stub.size();
        else
            EXPECT_EQ(archive.error(), zip_metadata::INVALID_ZIP);
    }
}

} // namespace package_manifest_reader_test
