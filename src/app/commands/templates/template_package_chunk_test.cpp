/*
 * Runs the upload chunk command through the real command table against a broker that holds one
 * prepared package of ten bytes, registered as publish_a. Seven requests with a bad reference or a
 * bad range go through that one setup, and they must all be answered by the command itself with
 * the same reference code. Since range errors and reference errors share a code, the reply alone
 * doesn't tell which check refused.
 */
#include "app/dispatch/test_support.h"
#include "marketplace/template_upload_registry.h"
#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

namespace template_package_chunk_test {

TEST(TemplatePackageChunk, the_upload_reads_its_chunk_from_the_prepared_package_first)
{
    app::ManagedStates states;
    states.manage(std::make_shared<auth_nemora::TemplateUploadCancellationRegistry>());
    auto broker = std::make_shared<template_package_broker::TemplatePackageBrokerState>();
    states.manage(broker);
    file_io::ScopedTempDir tmp;
    file_io::put_file(tmp.path() / "p.zip", "0123456789");
    // The declared size of 10 matches the ten bytes written above, and the time one minute ahead
    // keeps the registration current while the cases run.
    template_package_broker::register_prepared_publish(*broker,
        { tmp.path() / "p.zip", { "publish_a", "t.zip", "", "", "", 10 }, template_package_broker::now_ms() + 60'000 });
    // Offset 10 with length 1 would end at byte 11 of 10. Length 8,388,609 is one byte over 8 MiB.
    // Offset 18446744073709551615 plus 2 wraps to 1 in 64 bits, so a plain sum compared with the
    // size would wrongly pass.
    struct Case {
        char const* what;
        std::string args;
    } const cases[] = {
        { "an unknown reference", R"({"token":"t","path":"/p","uploadRef":"publish_b","offset":0,"length":1})" },
        { "length 0", R"({"token":"t","path":"/p","uploadRef":"publish_a","offset":0,"length":0})" },
        { "past the end", R"({"token":"t","path":"/p","uploadRef":"publish_a","offset":10,"length":1})" },
        { "length 8,388,609", R"({"token":"t","path":"/p","uploadRef":"publish_a","offset":0,"length":8388609})" },
        { "an overflowing range",
            R"({"token":"t","path":"/p","uploadRef":"publish_a","offset":18446744073709551615,"length":2})" },
        { "a blank reference", R"({"token":"t","path":"/p","uploadRef":" \t","offset":0,"length":1})" },
        { "a reference not trimmed", R"({"token":"t","path":"/p","uploadRef":" publish_a","offset":0,"length":1})" },
    };
    for (auto const& c : cases) {
        auto const reply = app::testing::call(app::testing::command_table(), states, "nemora_talvo_template_package_chunk", c.args);
        EXPECT_TRUE(reply.handled) << c.what;
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.value, "template.package.ref_invalid") << c.what;
    }
}

} // namespace template_package_chunk_test
