#include "platform/page_message.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PageMessage, DecodesACommandAndAPlatformCall)
{
    auto command = decode_page_message(
        R"({"kind":"command","name":"ping","args":{"a":[1,2]},"key":"k","origin":"orvex://localhost","top":true})");
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->kind, MessageKind::Command);
    EXPECT_EQ(command->name, "ping");
    EXPECT_EQ(command->args, nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(command->key, "k");
    EXPECT_EQ(command->origin, "orvex://localhost");
    EXPECT_TRUE(command->is_top_frame);

    auto call = decode_page_message(R"({"kind":"platform","name":"window.show","key":"k","origin":"x","top":false})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->kind, MessageKind::Platform);
    EXPECT_EQ(call->args, nlohmann::json::object());
    EXPECT_FALSE(call->is_top_frame);
}

TEST(PageMessage, RefusesMalformedMessagesNamingTheField)
{
    struct Case {
        char const* text;
        char const* error_part;
    };
    Case const cases[] = {
        {"not json", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"name":"ping","key":"k","origin":"o","top":true})", "\"kind\""},
        {R"({"kind":"event","name":"ping","key":"k","origin":"o","top":true})", "unknown kind"},
        {R"({"kind":"command","key":"k","origin":"o","top":true})", "\"name\""},
        {R"({"kind":"command","name":"","key":"k","origin":"o","top":true})", "empty name"},
        {R"({"kind":"command","name":"ping","args":[1],"key":"k","origin":"o","top":true})", "not a JSON object"},
        {R"({"kind":"command","name":"ping","args":{},"origin":"o","top":true})", "\"key\""},
        {R"({"kind":"command","name":"ping","args":{},"key":"k","top":true})", "\"origin\""},
        {R"({"kind":"command","name":"ping","args":{},"key":"k","origin":"o","top":"yes"})", "\"top\""},
    };
    std::string const too_deep = R"({"kind":"command","name":"ping","args":{"a":)" + std::string(200, '[')
        + std::string(200, ']') + R"(},"key":"k","origin":"o","top":true})";
    auto deep = decode_page_message(too_deep);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "the page message has nesting deeper than 128 levels");
    for (auto const& c : cases) {
        auto decoded = decode_page_message(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.text << " -> " << decoded.error();
    }
}

TEST(PageMessage, ReplyEnvelopeCarriesValueOrError)
{
    EXPECT_EQ(reply_envelope(true, "pong").dump(), R"({"ok":true,"value":"pong"})");
    EXPECT_EQ(reply_envelope(true, nullptr).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(false, "Unknown command: x").dump(), R"({"error":"Unknown command: x","ok":false})");
    EXPECT_EQ(reply_envelope(false, {{"code", "E"}}).dump(), R"({"error":{"code":"E"},"ok":false})");
}

} // namespace
} // namespace platform
