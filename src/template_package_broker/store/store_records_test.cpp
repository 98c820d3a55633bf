/*
 * Feeds each record reader JSON in object and array form and checks which documents it accepts. In
 * the tables a case builds a text, often from shared fragments, calls a reader through a one-line
 * wrapper and compares acceptance with the expected flag. Separate reads after the tables check
 * the values or the error message. Some cases cut the fragments at a fixed offset, so the order of
 * fields inside those fragments matters.
 */
#include "template_package_broker/store/store_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace store_records_test {

using namespace template_package_broker;

// The marker's eight required fields without braces, so a case can add a grant, a proof or a
// repeated key. schemaVersion must stay first: substr(18) cuts exactly its 18 bytes, quotes and
// comma included, to put another key in its place.
std::string const MARKER_HEAD = R"("schemaVersion":1,"operationId":"maint_1","templateId":"t","templateInstanceId":"tinst_1",)"
                                R"("operation":"delete","externalUserId":"u","companyId":"c","phase":"requested")";
// The same eight values for the array form. substr(1) drops the version to try another, so it must
// stay first and one digit long.
std::string const MARKER_VALUES = R"(1,"maint_1","t","tinst_1","delete","u","c","requested")";
// Leaves out rejectionCode, which is optional and then reads as empty.
std::string const GRANT = R"({"operationId":"o","templateId":"t","templateInstanceId":"i","operation":"delete",)"
                          R"("identityKey":"k","maintenanceToken":"m","state":"granted"})";
// Six of the seven keys; requiresReinstall is left for each case to add or omit.
std::string const COMPLETION = R"("operationId":"o","templateId":"t","templateInstanceId":"i","operation":"install",)"
                               R"("externalUserId":"u","companyId":"c")";
// Four of the six fields; the cases supply dependencyManifest and files.
std::string const BASELINE_HEAD = R"("schemaVersion":1,"templateInstanceId":"tinst_1","templateMarkdown":"# T",)"
                                  R"("workflowMarkdown":null)";

struct Case {
    char const* what;
    // Called inside run, so a mismatch is reported with the text of its case.
    std::function<bool()> reads;
    bool expected;
};

void run(std::initializer_list<Case> cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(c.reads(), c.expected) << c.what;
}

// These wrappers reduce a result to accepted or refused; tests that need the values or the error
// call the reader itself.
bool journal(std::string const& text) { return read_install_journal(text).has_value(); }
bool marker(std::string const& text) { return read_native_maintenance_marker(text).has_value(); }
bool completion(std::string const& text) { return read_maintenance_completion(text).has_value(); }
bool baseline(std::string const& text) { return import_baseline::read_import_baseline(text).has_value(); }
bool ordinals(std::string const& text) { return import_transaction::read_ordinal_reservations(text).has_value(); }

TEST(StoreRecords, install_journals_have_snake_case_keys_only)
{
    // The array form has no names to show which value is missing, so it needs all five: four and
    // six are both refused.
    run({
        { "all five", [] { return journal(R"({"schema_version":1,"target":"a","partial":"b","backup":"c","replacing":true})"); }, true },
        { "schema version 0", [] { return journal(R"({"schema_version":0,"target":"","partial":"","backup":"","replacing":false})"); }, true },
        { "camelCase schemaVersion", [] { return journal(R"({"schemaVersion":1,"target":"a","partial":"b","backup":"c","replacing":true})"); }, false },
        { "one key more", [] { return journal(R"({"schema_version":1,"target":"a","partial":"b","backup":"c","replacing":true,"x":null})"); }, false },
        { "replacing missing", [] { return journal(R"({"schema_version":1,"target":"a","partial":"b","backup":"c"})"); }, false },
        { "replacing null", [] { return journal(R"({"schema_version":1,"target":"a","partial":"b","backup":"c","replacing":null})"); }, false },
        { "array of four", [] { return journal(R"([1,"a","b","c"])"); }, false },
        { "array of six", [] { return journal(R"([1,"a","b","c",true,true])"); }, false },
    });
    // 255 is the largest version the one-byte field holds. The values arrive by position: target
    // a, partial b, backup c.
    auto const read = read_install_journal(R"([255,"a","b","c",true])");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->schema_version, 255);
    EXPECT_EQ(read->backup, "c");
    EXPECT_TRUE(read->replacing);
}

TEST(StoreRecords, markers_read_with_grant_and_proof_absent_null_or_given)
{
    // Nine values reach up to the grant and ten add the proof. In the array form the grant's place
    // must be there, even as null, while the proof's may be left off; so eight values are too few
    // and eleven too many. Version 1.0 is refused although it is whole, since the number must be
    // written as an integer. The phase "paused" passes because the reader looks at types, not
    // meaning.
    run({
        { "without grant and proof", [] { return marker("{" + MARKER_HEAD + "}"); }, true },
        { "a null grant", [] { return marker("{" + MARKER_HEAD + R"(,"grant":null})"); }, true },
        { "a grant and a proof", [] { return marker("{" + MARKER_HEAD + R"(,"grant":)" + GRANT + R"(,"installProof":{"stagedTreeDigest":"s"}})"); }, true },
        { "nine values", [] { return marker("[" + MARKER_VALUES + ",null]"); }, true },
        { "ten values", [] { return marker("[" + MARKER_VALUES + ",null,[null,\"s\"]]"); }, true },
        { "eight values", [] { return marker("[" + MARKER_VALUES + "]"); }, false },
        { "eleven values", [] { return marker("[" + MARKER_VALUES + ",null,null,null]"); }, false },
        { "phase twice", [] { return marker("{" + MARKER_HEAD + R"(,"phase":"active"})"); }, false },
        { "schema_version", [] { return marker(R"({"schema_version":1,)" + MARKER_HEAD.substr(18) + "}"); }, false },
        { "a phase outside the list and empty ids", [] { return marker(R"([1,"","","","","","","paused",null])"); }, true },
        { "schema version 256", [] { return marker("[256" + MARKER_VALUES.substr(1) + ",null]"); }, false },
        { "schema version 1.0", [] { return marker("[1.0" + MARKER_VALUES.substr(1) + ",null]"); }, false },
        { "schema version \"1\"", [] { return marker("[\"1\"" + MARKER_VALUES.substr(1) + ",null]"); }, false },
        { "schema version -1", [] { return marker("[-1" + MARKER_VALUES.substr(1) + ",null]"); }, false },
        { "a grant without a key", [] { return marker("{" + MARKER_HEAD + R"(,"grant":{"operationId":"o"}})"); }, false },
        { "a grant of the wrong type", [] { return marker("{" + MARKER_HEAD + R"(,"grant":"granted"})"); }, false },
        { "a null staged digest", [] { return marker("{" + MARKER_HEAD + R"(,"installProof":{"stagedTreeDigest":null}})"); }, false },
        { "a proof array of one value", [] { return marker("{" + MARKER_HEAD + R"(,"installProof":["s"]})"); }, false },
        { "a null proof", [] { return marker("{" + MARKER_HEAD + R"(,"installProof":null})"); }, true },
        { "followed by spaces and a newline", [] { return marker("{" + MARKER_HEAD + "}  \n"); }, true },
        { "followed by a second value", [] { return marker("{" + MARKER_HEAD + "}{}"); }, false },
    });
    // previousTreeDigest is null here, where the table left the key out; both forms are accepted.
    auto const read = read_native_maintenance_marker(
        "{" + MARKER_HEAD + R"(,"grant":)" + GRANT + R"(,"installProof":{"previousTreeDigest":null,"stagedTreeDigest":"s"}})");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->grant);
    EXPECT_EQ(read->grant->maintenance_token, "m");
    EXPECT_FALSE(read->grant->rejection_code);
    ASSERT_TRUE(read->install_proof);
    EXPECT_FALSE(read->install_proof->previous_tree_digest);
    EXPECT_EQ(read->install_proof->staged_tree_digest, "s");
    // The document also lacks schemaVersion, so the message shows that the unknown key is the one
    // reported.
    auto const snake = read_native_maintenance_marker(R"({"schema_version":1,)" + MARKER_HEAD.substr(18) + "}");
    ASSERT_FALSE(snake);
    EXPECT_EQ(snake.error().message, "unknown field `schema_version` in template_package_broker::NativeMaintenanceMarker");
    auto const nine = read_native_maintenance_marker("[" + MARKER_VALUES + ",null]");
    ASSERT_TRUE(nine);
    EXPECT_FALSE(nine->grant);
    EXPECT_FALSE(nine->install_proof);
    EXPECT_EQ(nine->phase, "requested");
}

TEST(StoreRecords, completion_receipts_need_every_key)
{
    run({
        { "all seven", [] { return completion("{" + COMPLETION + R"(,"requiresReinstall":false})"); }, true },
        { "without requiresReinstall", [] { return completion("{" + COMPLETION + "}"); }, false },
        { "requiresReinstall as a string", [] { return completion("{" + COMPLETION + R"(,"requiresReinstall":"false"})"); }, false },
        { "the array form", [] { return completion(R"(["o","t","i","install","u","c",true])"); }, true },
    });
    // Uses true because the member defaults to false, which would hide a value that was not read.
    EXPECT_TRUE(read_maintenance_completion(R"(["o","t","i","install","u","c",true])")->requires_reinstall);
}

TEST(StoreRecords, baselines_take_any_manifest_and_a_list_of_files)
{
    // The size is 2^64 - 1, the largest a std::uint64_t holds. The case with one more, ending in
    // 616, must be refused rather than wrapped to 0.
    std::string const file = R"({"path":"TEMPLATE.md","size":18446744073709551615,"sha256":"sha256:x"})";
    // The manifest's key is required but its value is free: null passes, a missing key does not.
    // In the array form each optional text needs its place, so five values instead of six are
    // refused.
    run({
        { "a null manifest", [] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":null,"files":[]})"); }, true },
        { "no manifest", [] { return baseline("{" + BASELINE_HEAD + R"(,"files":[]})"); }, false },
        { "files null", [] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":null})"); }, false },
        { "files missing", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{}})"); }, false },
        { "a file of the largest size", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":[)" + file + "]}"); }, true },
        { "a file one byte larger", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":[{"path":"a","size":18446744073709551616,"sha256":"s"}]})"); }, false },
        { "a size of 1.5", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":[{"path":"a","size":1.5,"sha256":"s"}]})"); }, false },
        { "one bad file among good ones", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":[)" + file + R"(,["a",1]]})"); }, false },
        { "a null file", [&] { return baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":{},"files":[null]})"); }, false },
        { "array form with files as arrays", [] { return baseline(R"([1,"i",null,null,[1,2],[["a",1,"s"]]])"); }, true },
        { "array form without the workflow place", [] { return baseline(R"([1,"i",null,[1,2],[]])"); }, false },
    });
    // The null inside the manifest must survive, since the manifest is kept as written.
    auto const read = import_baseline::read_import_baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":[1,{"a":null}],"files":[)" + file + "]}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->template_markdown, "# T");
    EXPECT_FALSE(read->workflow_markdown);
    EXPECT_EQ(read->dependency_manifest, nlohmann::json::parse(R"([1,{"a":null}])"));
    ASSERT_EQ(read->files.size(), 1u);
    EXPECT_EQ(read->files[0].size, 18446744073709551615u);
    // A null manifest stays a JSON null in the struct and is no refusal.
    EXPECT_TRUE(import_baseline::read_import_baseline("{" + BASELINE_HEAD + R"(,"dependencyManifest":null,"files":[]})")->dependency_manifest.is_null());
}

TEST(StoreRecords, ordinal_slots_keep_the_later_of_a_repeated_key)
{
    // slots is a field of the record, so giving it twice is refused, unlike a repeated name inside
    // it.
    run({
        { "empty slots", [] { return ordinals(R"({"slots":{}})"); }, true },
        { "null slots", [] { return ordinals(R"({"slots":null})"); }, false },
        { "a slot that is not a u64", [] { return ordinals(R"({"slots":{"a":-1}})"); }, false },
        { "a slot of null", [] { return ordinals(R"({"slots":{"a":null}})"); }, false },
        { "slots twice", [] { return ordinals(R"({"slots":{},"slots":{}})"); }, false },
        { "the array form", [] { return ordinals(R"([{"a":1}])"); }, true },
    });
    // The slot a is given as 1 and then as 3; the later value wins and b is left alone.
    auto const read = import_transaction::read_ordinal_reservations(R"({"slots":{"a":1,"b":2,"a":3}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->slots, (std::map<std::string, std::uint64_t> { { "a", 3 }, { "b", 2 } }));
}

} // namespace store_records_test
