/*
 * Pins which JSON texts the two record readers accept, in object form and in array form, and where
 * the accepted values end up. Each test first runs a table that only asks whether a text reads,
 * then checks fields of texts that do.
 */
#include "template_package_broker/store/import_records.h"

#include <gtest/gtest.h>

namespace import_records_test {

using namespace template_package_broker::import_transaction;

// No braces and no createdAt, so each case can add, repeat or omit what it tests. schemaVersion
// must stay first with a single digit: the version 256 case cuts at character 16, the digit, and
// resumes at 17.
std::string const OPERATION_HEAD = R"("schemaVersion":1,"operationId":"import_1","templateId":"t","templateInstanceId":"tinst_1",)"
                                   R"("identityKey":"[\"u\",\"c\"]","state":"prepared")";
// Lacks baselineDigest, which the cases append.
std::string const RECEIPT = R"("operationId":"import_1","templateId":"t","templateInstanceId":"i","importedAt":1,"importOrdinal":2)";

TEST(ImportRecords, operations_default_acknowledged_and_need_every_array_place)
{
    // Absent and null are different things for acknowledged: a missing key defaults to false, a
    // null is refused in both forms. For an optional text such as title, null simply means no
    // value. Contents are not judged, so an unknown state and an empty id still read.
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] = {
        { "without acknowledged", "{" + OPERATION_HEAD + R"(,"createdAt":5})", true },
        { "acknowledged null", "{" + OPERATION_HEAD + R"(,"acknowledged":null,"createdAt":5})", false },
        { "a null title", "{" + OPERATION_HEAD + R"(,"title":null,"createdAt":5})", true },
        { "schema version 256", "{" + OPERATION_HEAD.substr(0, 16) + "256" + OPERATION_HEAD.substr(17) + R"(,"createdAt":5})", false },
        { "an extra key", "{" + OPERATION_HEAD + R"(,"createdAt":5,"extra":null})", false },
        { "without createdAt", "{" + OPERATION_HEAD + "}", false },
        { "an unknown state and an empty id", R"({"schemaVersion":1,"operationId":"","templateId":"t","templateInstanceId":"i","identityKey":"k","state":"odd","createdAt":0})", true },
        { "all fourteen places", R"([1,"import_1","t","i","k","prepared",false,null,null,null,null,null,null,5])", true },
        { "thirteen places", R"([1,"import_1","t","i","k","prepared",false,null,null,null,null,null,null])", false },
        { "a null acknowledged place", R"([1,"import_1","t","i","k","prepared",null,null,null,null,null,null,null,5])", false },
        { "followed by a second value", "{" + OPERATION_HEAD + R"(,"createdAt":5} {})", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_import_operation(c.text).has_value(), c.reads) << c.what;
    auto const read = read_import_operation("{" + OPERATION_HEAD + R"(,"title":null,"importedAt":7,"createdAt":5})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->acknowledged);
    EXPECT_FALSE(read->title);
    EXPECT_EQ(read->imported_at, 7u);
    EXPECT_FALSE(read->import_ordinal);
    // The key is itself JSON text inside a JSON string; one level of escaping is removed and the
    // inner array stays text.
    EXPECT_EQ(read->identity_key, R"(["u","c"])");
    EXPECT_EQ(read->created_at, 5u);
    // The true stands in the seventh place, which is acknowledged in the array form.
    EXPECT_TRUE(read_import_operation(R"([1,"o","t","i","k","committed",true,"T",1,2,"a","b","e",5])")->acknowledged);
}

TEST(ImportRecords, receipts_need_all_six_values)
{
    // No receipt field is optional, so a missing and a null importOrdinal are both refused, and an
    // array must have exactly six places.
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] = {
        { "all six", "{" + RECEIPT + R"(,"baselineDigest":"sha256:x"})", true },
        { "without importOrdinal", R"({"operationId":"o","templateId":"t","templateInstanceId":"i","importedAt":1,"baselineDigest":"d"})", false },
        { "a null importOrdinal", R"({"operationId":"o","templateId":"t","templateInstanceId":"i","importedAt":1,"importOrdinal":null,"baselineDigest":"d"})", false },
        { "an extra key", "{" + RECEIPT + R"(,"baselineDigest":"d","x":1})", false },
        { "five values", R"(["o","t","i",1,2])", false },
        { "six values", R"(["o","t","i",1,2,"d"])", true },
        { "seven values", R"(["o","t","i",1,2,"d",null])", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_import_receipt(c.text).has_value(), c.reads) << c.what;
    auto const read = read_import_receipt(R"(["o","t","i",1,2,"d"])");
    ASSERT_TRUE(read);
    // importedAt is 1 and importOrdinal 2, so a mix-up of the two neighbours would show.
    EXPECT_EQ(read->import_ordinal, 2u);
    EXPECT_EQ(read->baseline_digest, "d");
}

} // namespace import_records_test
