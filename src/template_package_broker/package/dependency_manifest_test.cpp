/*
 * Pins down which dependency manifests, side files and downloaded packages are accepted, and with
 * which error the others are refused. The manifest tests wrap small JSON fragments in a valid
 * outer document through with_entry and with_metadata, so that a refusal comes from the fragment
 * under test. The package test builds ZIP archives in memory with crafted_zip and runs them
 * through the whole path from archive to digest to JSON value. Tables of cases carry a description
 * that is printed on failure.
 */
#include "template_package_broker/package/dependency_manifest.h"

#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

namespace dependency_manifest_test {

using namespace template_package_broker;

// Splices the text in unchecked, so a case can pass an object, an array or an entry with a
// repeated key.
std::string with_entry(std::string const& entry) { return R"({"schema_version":1,"dependencies":[)" + entry + "]}"; }

// `schema` sets the version inside display_metadata only; the manifest's own schema_version stays
// 1. The department and version arguments are raw JSON objects.
std::string with_metadata(std::string const& department, std::string const& version, int schema = 1)
{
    return with_entry(R"({"id":"dep_skill_a","kind":"skill","display_name":"A","display_metadata":{"schema_version":)"
        + std::to_string(schema) + R"(,"department":)" + department + R"(,"version":)" + version + "}}");
}

// Covers two things together: which keys may be absent, null, repeated or unknown, and which
// display metadata values pass. An absent optional key reads while the same key set to null does
// not, so a change that treats null as absent fails here. Entries may also be arrays, with values
// in field order and trailing optional ones left out: three values read, two do not.
TEST(DependencyManifest, entries_read_by_presence_and_shape)
{
    // Boundary cases come in pairs, such as names of 1,024 and 1,025 bytes or numbers 2^53-1 and
    // 2^53, so moving a limit by one in either direction breaks a case.
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] = {
        { "the default document", std::string(DEFAULT_DEPENDENCY_MANIFEST), true },
        { "without dependencies", R"({"schema_version":1})", false },
        { "null dependencies", R"({"schema_version":1,"dependencies":null})", false },
        { "an entry without package_digest", with_entry(R"({"id":"a","kind":"connector","display_name":"A"})"), true },
        { "null package_digest", with_entry(R"({"id":"a","kind":"k","display_name":"A","package_digest":null})"), false },
        { "null display_metadata", with_entry(R"({"id":"a","kind":"k","display_name":"A","display_metadata":null})"), false },
        { "null config_snapshot_path", with_entry(R"({"id":"a","kind":"k","display_name":"A","config_snapshot_path":null})"), false },
        { "null config_snapshot_digest", with_entry(R"({"id":"a","kind":"k","display_name":"A","config_snapshot_digest":null})"), false },
        { "a key beyond the table", with_entry(R"({"id":"a","kind":"k","display_name":"A","version":1})"), false },
        { "id twice", with_entry(R"({"id":"a","id":"b","kind":"k","display_name":"A"})"), false },
        { "an array of three values", with_entry(R"(["a","skill","A"])"), true },
        { "an array of two values", with_entry(R"(["a","skill"])"), false },
        { "an array with null in an optional place", with_entry(R"(["a","skill","A",null])"), false },
        { "an array of all seven", with_entry(R"(["a","connector","A",)"
            R"([1,{"status":"none"},{"status":"unknown"}],"p","c","d"])"), true },
        { "none and unknown", with_metadata(R"({"status":"none"})", R"({"status":"unknown"})"), true },
        { "known without a name", with_metadata(R"({"status":"known"})", R"({"status":"none"})"), false },
        { "known with spaces only", with_metadata(R"({"status":"known","name":"  \u3000"})", R"({"status":"none"})"), false },
        { "a name of 1,024 bytes", with_metadata(R"({"status":"known","name":")" + std::string(1'024, 'n') + "\"}", R"({"status":"none"})"), true },
        { "a name of 1,025 bytes", with_metadata(R"({"status":"known","name":")" + std::string(1'025, 'n') + "\"}", R"({"status":"none"})"), false },
        { "a tab in the name", with_metadata(R"({"status":"known","name":"a\tb"})", R"({"status":"none"})"), false },
        { "U+007F in the name", with_metadata(R"({"status":"known","name":"a\u007fb"})", R"({"status":"none"})"), false },
        { "U+0085 in the name", with_metadata(R"({"status":"known","name":"a\u0085b"})", R"({"status":"none"})"), true },
        { "none with a name", with_metadata(R"({"status":"none","name":"x"})", R"({"status":"none"})"), false },
        { "another department status", with_metadata(R"({"status":"other"})", R"({"status":"none"})"), false },
        { "published 0", with_metadata(R"({"status":"none"})", R"({"status":"published","number":0})"), false },
        { "published 2^53-1", with_metadata(R"({"status":"none"})", R"({"status":"published","number":9007199254740991})"), true },
        { "modified 2^53", with_metadata(R"({"status":"none"})", R"({"status":"modified","number":9007199254740992})"), false },
        { "published without a number", with_metadata(R"({"status":"none"})", R"({"status":"published"})"), false },
        { "none with a number", with_metadata(R"({"status":"none"})", R"({"status":"none","number":1})"), false },
        { "display metadata version 2", with_metadata(R"({"status":"none"})", R"({"status":"none"})", 2), false },
    };
    // Compares only whether reading succeeded; the kind of refusal is left open for these cases.
    for (auto const& c : cases)
        EXPECT_EQ(read_dependency_manifest(c.text).has_value(), c.reads) << c.what;
    // Fixes the exact length of the default document, so even an added space shows up as a change
    // of its bytes.
    EXPECT_EQ(DEFAULT_DEPENDENCY_MANIFEST.size(), 38u);
    // A blank name gets through the JSON and schema steps and fails only in the value rules, so
    // this checks that the text of the thrown exception arrives as the reader's error message.
    EXPECT_EQ(read_dependency_manifest(with_metadata(R"({"status":"known","name":" "})", R"({"status":"none"})")).error().message,
        "invalid dependency display metadata");
}

TEST(DependencyManifest, values_come_through_as_written)
{
    auto const read = read_dependency_manifest(with_entry(R"({"id":"dep_connector_x","kind":"connector","display_name":"X",)"
                                                          R"("display_metadata":{"schema_version":1,"department":{"status":"known","name":"Ops"},)"
                                                          R"("version":{"status":"published","number":7}},"package_digest":"p"})"));
    // ASSERT rather than EXPECT, because the lines below dereference the result and index its
    // first entry.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->dependencies.size(), 1u);
    auto const& entry = read->dependencies[0];
    EXPECT_EQ(entry.id, "dep_connector_x");
    EXPECT_EQ(entry.display_metadata->department.name, std::optional<std::string>("Ops"));
    EXPECT_EQ(entry.display_metadata->version.number, std::optional<std::uint64_t>(7));
    EXPECT_EQ(entry.package_digest, std::optional<std::string>("p"));
    // The key is missing from the text, so the field has to stay empty rather than become an empty
    // string.
    EXPECT_FALSE(entry.config_snapshot_path);
}

TEST(DependencyManifest, side_files_read_by_their_records)
{
    // Null is a legal config value, whereas the next line shows that leaving the key out is
    // refused: presence counts, not content.
    EXPECT_TRUE(read_config_snapshot(R"({"schema_version":1,"config":null})").has_value());
    EXPECT_FALSE(read_config_snapshot(R"({"schema_version":1})").has_value());
    EXPECT_EQ(read_config_snapshot(R"({"schema_version":1,"config":{"a":[1]}})")->config, nlohmann::json::parse(R"({"a":[1]})"));
    // 4294967296 is 2^32, one more than 32 bits hold. A reader that merely narrowed it would turn
    // it into 0 and accept it; the last check shows that 4294967295 still reads.
    EXPECT_FALSE(read_description(R"({"schema_version":4294967296,"description":"d"})").has_value());
    EXPECT_EQ(read_description(R"({"schema_version":7,"description":"d"})")->schema_version, 7u);
    EXPECT_EQ(read_description(R"({"schema_version":4294967295,"description":"d"})")->schema_version, 4'294'967'295u);
}

// Apart from the upper-case case, the expected digest is the true hash of the entry's data, so the
// other refusals come from the entry's name, declared size or content and not from the digest.
TEST(DependencyManifest, a_downloaded_package_gives_its_top_level_manifest_by_digest)
{
    std::string const array = "[1,2]";
    std::string const full(1'048'576, ' ');
    // Dropping two of the 1,048,576 spaces and adding two brackets gives exactly the size limit
    // again, and the text is still valid JSON: an empty array.
    std::string const exact = "[" + full.substr(2) + "]";
    std::string upper = sha256_digest(array);
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The loop also turned the prefix into "SHA256:". Restoring its seven characters leaves only
    // the hex digits in upper case, so the case tests those alone.
    upper.replace(0, 7, "sha256:");
    struct Case {
        char const* what;
        std::vector<crafted_zip::Entry> entries;
        std::string expected_digest;
        std::string answer; // empty: the value
    } const cases[] = {
        { "an array returned unchanged", { { .name = "template-dependencies.json", .data = array } }, sha256_digest(array), "" },
        { "keys outside the table", { { .name = "template-dependencies.json", .data = R"({"x":1})" } }, sha256_digest(R"({"x":1})"), "" },
        { "only nested", { { .name = "package/template-dependencies.json", .data = array } }, sha256_digest(array),
            "template.package.manifest_invalid" },
        { "an upper-case digest", { { .name = "template-dependencies.json", .data = array } }, upper, "template.package.digest_mismatch" },
        { "1,048,576 bytes read in full", { { .name = "template-dependencies.json", .data = exact } }, sha256_digest(exact), "" },
        { "1,048,577 declared", { { .name = "template-dependencies.json", .data = array, .declared_size = 1'048'577 } },
            sha256_digest(array), "template.package.manifest_invalid" },
        { "not JSON", { { .name = "template-dependencies.json", .data = "[" } }, sha256_digest("["), "template.package.manifest_invalid" },
    };
    // The "1,048,577 declared" case holds just five bytes of data; only the size in its headers is
    // over the limit.
    for (auto const& c : cases) {
        std::string const bytes = crafted_zip::archive(c.entries);
        auto const read = read_downloaded_dependency_manifest(bytes, c.expected_digest);
        if (c.answer.empty()) {
            // Stops the test before the dereference below if the read failed.
            ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
            std::string const data = c.entries[0].data;
            // Parsing the entry's data directly gives the reference value, so a key or element
            // lost or altered on the way through the archive would show.
            EXPECT_EQ(*read, nlohmann::json::parse(data)) << c.what;
        } else {
            EXPECT_EQ(read, fail(c.answer)) << c.what;
        }
    }
    // Thirty bytes are longer than the 22-byte end record of an empty ZIP, so the input is not
    // refused for shortness alone. The archive is examined before the digest, so the digest
    // argument plays no part in the answer.
    EXPECT_EQ(read_downloaded_dependency_manifest(std::string(30, 'x'), ""), fail("template.package.invalid_zip"));
}

} // namespace dependency_manifest_test
