/*
 * Pins the exact bytes of the package manifest and of the text its digest is taken over. The
 * digest tests build the compact canonical text by hand and compare its hash with
 * canonical_package_digest, while the writer tests compare the indented manifest character by
 * character. The reader tests then take the writer's output back and try malformed shapes. Exact
 * text matters because a changed space, escape or key order gives another digest for the same
 * files.
 */
#include "template_package_broker/package/package_manifest.h"

#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

namespace package_manifest_test {

using namespace template_package_broker;

// Well-formed digests of repeated letters: the prefix and 64 hex digits. They belong to no
// content, so the tests using them show that the writer and the digest take a file's sha256 as
// given.
std::string const DIGEST_A = "sha256:" + std::string(64, 'a');
std::string const DIGEST_B = "sha256:" + std::string(64, 'b');

// The expected digest is a literal, unlike in the tests below, which compute theirs with
// sha256_digest. A change to the hash function itself would therefore show up here.
TEST(PackageManifest, the_digest_of_an_empty_list_is_the_documented_one)
{
    // 71 is the 7 characters of "sha256:" plus 64 hex digits.
    EXPECT_EQ(sha256_digest(R"({"format_version":2,"dependency_layout_version":1,"files":[]})").size(), 71u);
    // Guards the hand-written text against a stray space: 20 characters up to the first comma, 30
    // for the layout version and its comma, 11 for the empty list and closing brace.
    EXPECT_EQ(std::string_view(R"({"format_version":2,"dependency_layout_version":1,"files":[]})").size(), 61u);
    EXPECT_EQ(canonical_package_digest({}, 1),
        Result<std::string>("sha256:bad714653ec4e5d88a6317553be4df3b82d2739f95a77d2da0f90ae6036ff26c"));
}

TEST(PackageManifest, the_digest_hashes_the_list_in_the_order_given_with_its_layout_version)
{
    // The second path holds two raw UTF-8 bytes and a quote. In the hashed text the bytes stay as
    // they are and the quote becomes \".
    std::vector<TemplatePackageFile> const files { { "TEMPLATE.md", 10, DIGEST_A }, { "attachments/\xC3\xA9/a\"b", 0, DIGEST_B } };
    std::vector<TemplatePackageFile> const swapped { files[1], files[0] };
    auto const digest = canonical_package_digest(files, 1);
    // The two bytes sit in an ordinary literal between raw ones, because a raw literal would keep
    // \xC3 as four characters.
    EXPECT_EQ(digest, Result<std::string>(sha256_digest(R"({"format_version":2,"dependency_layout_version":1,"files":[)"
                                                        R"({"path":"TEMPLATE.md","size":10,"sha256":")" + DIGEST_A + R"("},)"
                                                        R"({"path":"attachments/)" "\xC3\xA9" R"(/a\"b","size":0,"sha256":")" + DIGEST_B
        + R"("}]})")));
    // Both lists hold the same files, so order alone has to change the result. A caller must keep
    // the list's order for the digest to match.
    EXPECT_NE(canonical_package_digest(swapped, 1), digest);
    EXPECT_NE(canonical_package_digest(files, 2), digest);
}

// A list whose text runs past the pieces it is hashed in gives the digest
// of the whole text.
TEST(PackageManifest, a_long_list_hashes_like_its_whole_text)
{
    std::vector<TemplatePackageFile> files;
    std::string text = R"({"format_version":2,"dependency_layout_version":1,"files":[)";
    for (int i = 0; i < 3'000; ++i) {
        // The path holds a real tab, which the text below spells as backslash and t. Escaping thus
        // happens all along the list, and the alternating digests make neighbouring entries
        // differ.
        files.push_back({ "attachments/f-" + std::to_string(i) + "\t.bin", std::uint64_t(i), i % 2 ? DIGEST_A : DIGEST_B });
        text += (i ? "," : "") + std::string(R"({"path":"attachments/f-)") + std::to_string(i) + R"(\t.bin","size":)" + std::to_string(i)
            + R"(,"sha256":")" + files.back().sha256 + R"("})";
    }
    text += "]}";
    // Each entry takes at least 122 characters besides its numbers, so 3,000 of them pass 366,000,
    // well over the 196,608 asked for. Without this check a shorter entry could quietly turn the
    // test into a small-list one.
    ASSERT_GT(text.size(), 3u * 65'536);
    EXPECT_EQ(canonical_package_digest(files, 1), Result<std::string>(sha256_digest(text)));
}

TEST(PackageManifest, strings_follow_the_package_rule)
{
    // Both sides are std::string so that a zero byte can be held. It is built by count, as a plain
    // literal would end at the zero and give an empty string.
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        { "plain/path", "\"plain/path\"" },
        { "q\"b\\", R"("q\"b\\")" },
        { "\b\f\n\r\t", R"("\b\f\n\r\t")" },
        { std::string("\x01\x1f", 2), R"("\u0001\u001f")" },
        { std::string(1, '\0'), R"("\u0000")" },
        { "\x7f\xE6\x97\xA5", "\"\x7f\xE6\x97\xA5\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(package_json_string(c.in), c.out) << c.in;
}

// Fixes key order, two-space indentation, an empty list on one line and no line break at the end.
// The first manifest leaves the optional values unset, and their keys don't appear, not even as
// null.
TEST(PackageManifest, the_manifest_is_written_member_by_member_without_absent_keys)
{
    // Format version, dependency manifest name and layout version are not set here, so the
    // expected text also pins their defaults.
    TemplatePackageManifestV2 manifest;
    // Larger than 32 bits can hold, so a narrowed field would show in the text.
    manifest.exported_at = 1'700'000'000'000;
    manifest.package_digest = DIGEST_B;
    EXPECT_EQ(write_manifest(manifest), Result<std::string>("{\n"
                                                            "  \"format_version\": 2,\n"
                                                            "  \"exported_at\": 1700000000000,\n"
                                                            "  \"template_dependencies_manifest\": \"template-dependencies.json\",\n"
                                                            "  \"dependency_layout_version\": 1,\n"
                                                            "  \"files\": [],\n"
                                                            "  \"package_digest\": \"" + DIGEST_B + "\"\n"
                                                            "}"));
    // The key takes its fixed place after exported_at, not the end, and the two source ids remain
    // absent.
    manifest.app_version = "3.14.0";
    manifest.files = { { "TEMPLATE.md", 3, DIGEST_A }, { "manifest-free.txt", 0, DIGEST_B } };
    EXPECT_EQ(write_manifest(manifest), Result<std::string>("{\n"
                                                            "  \"format_version\": 2,\n"
                                                            "  \"exported_at\": 1700000000000,\n"
                                                            "  \"app_version\": \"3.14.0\",\n"
                                                            "  \"template_dependencies_manifest\": \"template-dependencies.json\",\n"
                                                            "  \"dependency_layout_version\": 1,\n"
                                                            "  \"files\": [\n"
                                                            "    {\n"
                                                            "      \"path\": \"TEMPLATE.md\",\n"
                                                            "      \"size\": 3,\n"
                                                            "      \"sha256\": \"" + DIGEST_A + "\"\n"
                                                            "    },\n"
                                                            "    {\n"
                                                            "      \"path\": \"manifest-free.txt\",\n"
                                                            "      \"size\": 0,\n"
                                                            "      \"sha256\": \"" + DIGEST_B + "\"\n"
                                                            "    }\n"
                                                            "  ],\n"
                                                            "  \"package_digest\": \"" + DIGEST_B + "\"\n"
                                                            "}"));
}

TEST(PackageManifest, a_manifest_over_the_size_limit_is_refused_with_its_size)
{
    TemplatePackageManifestV2 manifest;
    // The value alone is as long as the limit, so the keys around it are certain to push the
    // manifest over.
    manifest.app_version = std::string(1'048'576, 'v');
    auto const written = write_manifest(manifest);
    ASSERT_FALSE(written);
    // The size in the middle is left open, so the test survives a change in the other fields.
    EXPECT_TRUE(written.error().starts_with("template.package.manifest_size_exceeded:")) << written.error();
    EXPECT_TRUE(written.error().ends_with(":1048576"));
}

// Compares the nine fields one by one. A field added to the record has to be added here as well,
// or the round trip below won't notice its loss.
bool same_manifest(TemplatePackageManifestV2 const& a, TemplatePackageManifestV2 const& b)
{
    return a.format_version == b.format_version && a.exported_at == b.exported_at && a.app_version == b.app_version
        && a.source_local_template_id == b.source_local_template_id
        && a.source_enterprise_template_id == b.source_enterprise_template_id
        && a.template_dependencies_manifest == b.template_dependencies_manifest
        && a.dependency_layout_version == b.dependency_layout_version && a.files == b.files && a.package_digest == b.package_digest;
}

// The reader checks keys and types but leaves the values to later steps, so version 9, an empty
// path and the digest "x" all read. Judging them is listed_files' work during verification.
TEST(PackageManifest, the_reader_takes_back_what_the_writer_wrote_and_checks_shapes_only)
{
    TemplatePackageManifestV2 manifest;
    manifest.exported_at = 5;
    manifest.source_local_template_id = "weekly";
    manifest.files = { { "TEMPLATE.md", 3, DIGEST_A } };
    manifest.package_digest = *canonical_package_digest(manifest.files, 1);
    auto const text = *write_manifest(manifest);
    auto const read = read_package_manifest(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(same_manifest(*read, manifest));
    EXPECT_TRUE(read_package_manifest(text + " \r\n\t"));

    // Left open after a comma; each case closes it with its own ending, so the cases differ in the
    // part under test.
    std::string const base = R"({"format_version":9,"exported_at":0,"template_dependencies_manifest":"","dependency_layout_version":1,)";
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] = {
        { "values are not judged here", base + R"("files":[{"path":"","size":0,"sha256":"x"}],"package_digest":""})", true },
        { "null optional keys read absent", base + R"("app_version":null,"files":[],"package_digest":""})", true },
        { "a key beyond the table", base + R"("files":[],"package_digest":"","extra":1})", false },
        { "a key twice", base + R"("files":[],"files":[],"package_digest":""})", false },
        { "no package_digest", base + R"("files":[]})", false },
        { "null files", base + R"("files":null,"package_digest":""})", false },
        { "text after the value", base + R"("files":[],"package_digest":""} x)", false },
        { "format_version above 255", R"({"format_version":256,"exported_at":0,"template_dependencies_manifest":"",)"
                                       R"("dependency_layout_version":1,"files":[],"package_digest":""})", false },
        { "the array form with every place", R"([2,0,null,null,null,"template-dependencies.json",1,[],""])", true },
        { "the array form one place short", R"([2,0,null,null,"template-dependencies.json",1,[],""])", false },
    };
    // Checks acceptance alone, not the message, so the wording of errors can change freely. The
    // array cases show that position decides there: nine places read, while eight don't, even
    // though the one left out would have been null.
    for (auto const& c : cases)
        EXPECT_EQ(read_package_manifest(c.text).has_value(), c.reads) << c.what;
    // The overload for an already parsed value has to accept the same manifest as the text reader.
    EXPECT_TRUE(read_package_manifest_value(nlohmann::json::parse(text)));
}

} // namespace package_manifest_test
