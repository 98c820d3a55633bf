/*
 * Checks that a page message decodes to the same fields whichever way it is read, and that a bad
 * one is refused with a text naming the cause. Messages with filled, missing or repeated arguments
 * go through the streaming reader; one test stays close to the bridge's exact form, where the
 * direct reading takes over. Refusals are mostly matched by a part of their text, so small changes
 * of wording elsewhere in it do not break the tests. The last test fixes the text of the reply
 * envelope.
 */
#include "platform/page_message.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PageMessage, DecodesACommandAndAPlatformCall)
{
    // The arguments are not empty, so this text does not fit the bridge's exact form and is read
    // by the parser.
    auto command = decode_page_message(
        R"({"kind":"command","name":"ping","args":{"a":[1,2]},"key":"k","origin":"orvex://localhost","top":true})");
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->kind, MessageKind::Command);
    EXPECT_EQ(command->name, "ping");
    EXPECT_EQ(command->args, nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(command->key, "k");
    EXPECT_EQ(command->origin, "orvex://localhost");
    EXPECT_TRUE(command->is_top_frame);

    // Without "args" the message still decodes, with an empty object in its place, and "top":false
    // is a valid value, not a refusal.
    auto call = decode_page_message(R"({"kind":"platform","name":"window.show","key":"k","origin":"x","top":false})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->kind, MessageKind::Platform);
    EXPECT_EQ(call->args, nlohmann::json::object());
    EXPECT_FALSE(call->is_top_frame);
}

// The envelope is read field by field: the arguments must come out as the
// whole value would parse, and a repeated field keeps its last value.
TEST(PageMessage, ReadsArgumentsWholeAndRepeatedFieldsLastWins)
{
    // Covers each kind of value the reader passes on to the argument builder. 18446744073709551615
    // fits only an unsigned 64-bit number, and "o" repeats envelope names that must stay inside
    // the arguments.
    std::string const args = R"({"s":"\u00e9\n\"","n":-3,"u":18446744073709551615,"f":1.5e3,"z":null,"b":false,)"
                             R"("a":[[],{},[1,[2,{"k":[true]}]]],"o":{"kind":"platform","args":5,"top":false}})";
    // "extra" is an unknown field whose nested "kind" and "name" must not replace the envelope's
    // own.
    auto decoded = decode_page_message(R"({"kind":"command","name":"n","args":)" + args
        + R"(,"key":"k","origin":"o","top":true,"extra":{"kind":[1,{"name":"x"}]}})");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->args, nlohmann::json::parse(args));
    EXPECT_EQ(decoded->name, "n");

    // The second "args" replaces the first and is not merged with it: the result holds "y" but no
    // "x".
    auto repeated = decode_page_message(R"({"kind":"platform","kind":"command","name":"a","name":"b","args":{"x":1},)"
                                        R"("args":{"y":2},"key":"k1","key":"k2","origin":"o","top":false,"top":true})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->kind, MessageKind::Command);
    EXPECT_EQ(repeated->name, "b");
    EXPECT_EQ(repeated->args, nlohmann::json::parse(R"({"y":2})"));
    EXPECT_EQ(repeated->key, "k2");
    EXPECT_TRUE(repeated->is_top_frame);

    struct Case {
        char const* text;
        char const* error_part;
    };
    // An earlier good value does not survive a later bad one.
    Case const later_bad[] = {
        {R"({"kind":"command","kind":1,"name":"p","key":"k","origin":"o","top":true})", "\"kind\""},
        {R"({"kind":"command","name":"p","name":{"a":"p"},"key":"k","origin":"o","top":true})", "\"name\""},
        {R"({"kind":"command","name":"p","args":{},"args":"x","key":"k","origin":"o","top":true})", "not a JSON object"},
        {R"({"kind":"command","name":"p","args":{},"args":null,"key":"k","origin":"o","top":true})", "not a JSON object"},
        {R"({"kind":"command","name":"p","key":"k","key":["k"],"origin":"o","top":true})", "\"key\""},
        {R"({"kind":"command","name":"p","key":"k","origin":"o","top":true,"top":"true"})", "\"top\""},
        {R"({"kind":"command","name":"p","key":"k","origin":"o","top":true} x)", "not a JSON object"},
        {R"("kind")", "not a JSON object"},
    };
    // The first six texts would decode if the earlier value were kept. The last two cover text
    // after the closing brace and a top-level string that happens to be a field name.
    for (auto const& c : later_bad) {
        auto result = decode_page_message(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.text << " -> " << result.error();
    }
}

// The bridge's own text for a call without arguments, and texts a byte or
// two away from it: each reads as the parser reads it.
TEST(PageMessage, TheBridgesOwnFormAndNearMissesReadAsParsed)
{
    std::string const key = "0123456789abcdef0123456789abcdef";
    // The parts go in unescaped, so a case can place escapes, raw bytes or even further fields
    // into the text. Only "args":{} and the key and origin stay fixed.
    auto bridge = [&](std::string_view kind, std::string_view name, std::string_view top, std::string_view tail = "") {
        return std::string(R"({"kind":")").append(kind).append(R"(","name":")").append(name)
            .append(R"(","args":{},"key":")").append(key).append(R"(","origin":"orvex://localhost","top":)")
            .append(top).append("}").append(tail);
    };
    struct Case {
        std::string text;
        // Empty when the message is read; otherwise part of the refusal.
        std::string error_part;
        // A refused case gives only the text and the error part; these defaults are then not
        // looked at.
        MessageKind kind = MessageKind::Command;
        std::string name;
        bool top = true;
    };
    // The first two cases fit the direct form. " ~!" uses both ends of printable ASCII, but its
    // trailing white space sends it to the parser. A top of true,"top":false yields a repeated
    // field whose last value wins. The cut at 40 characters ends just after the brace that opens
    // "args".
    Case const cases[] = {
        { bridge("command", "ping", "true"), "", MessageKind::Command, "ping", true },
        { bridge("platform", "plugin:window|minimize", "false"), "", MessageKind::Platform, "plugin:window|minimize", false },
        { bridge("command", " ~!", "true", " \n"), "", MessageKind::Command, " ~!", true },
        { bridge("event", "ping", "true"), "unknown kind \"event\"" },
        { bridge("command", "", "true"), "empty name" },
        { bridge("command", R"(p\u0069ng)", "true"), "", MessageKind::Command, "ping", true },
        { bridge("command", R"(a\"b)", "true"), "", MessageKind::Command, "a\"b", true },
        { bridge("command", "\xc3\xa9", "true"), "", MessageKind::Command, "\xc3\xa9", true },
        { bridge("command", "\xff", "true"), "not a JSON object" },
        { bridge("command", "a\tb", "true"), "not a JSON object" },
        { bridge("command", "ping", "true", "x"), "not a JSON object" },
        { bridge("command", "ping", "true", "}"), "not a JSON object" },
        { bridge("command", "ping", "truex"), "not a JSON object" },
        { bridge("command", "ping", "1"), "no boolean \"top\"" },
        { bridge("command", "ping", R"(true,"top":false)"), "", MessageKind::Command, "ping", false },
        { bridge("command", "ping", R"(true,"name":"pong")"), "", MessageKind::Command, "pong", true },
        { bridge("command", "ping", "true").substr(0, 40), "not a JSON object" },
    };
    for (auto const& c : cases) {
        auto decoded = decode_page_message(c.text);
        // An empty error part means success is expected, so a refused case must skip the field
        // checks below.
        if (!c.error_part.empty()) {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.text << " -> " << decoded.error();
            continue;
        }
        ASSERT_TRUE(decoded) << c.text << " -> " << decoded.error();
        EXPECT_EQ(decoded->kind, c.kind) << c.text;
        EXPECT_EQ(decoded->name, c.name) << c.text;
        EXPECT_EQ(decoded->args, nlohmann::json::object()) << c.text;
        // Key and origin are the same in all cases, so they are compared with the fixed texts used
        // by the builder.
        EXPECT_EQ(decoded->key, key) << c.text;
        EXPECT_EQ(decoded->origin, "orvex://localhost") << c.text;
        EXPECT_EQ(decoded->is_top_frame, c.top) << c.text;
    }
}

TEST(PageMessage, RefusesMalformedMessagesNamingTheField)
{
    struct Case {
        char const* text;
        char const* error_part;
    };
    // Apart from the first two, each text has one thing wrong, so the part that is searched for
    // points to that field alone.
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
    // The brackets are balanced, so only the depth can be at fault. The envelope is level 1 and
    // "args" level 2, so the first "[" is level 3 and the 127th reaches level 129, one past the
    // limit.
    std::string const too_deep = R"({"kind":"command","name":"ping","args":{"a":)" + std::string(200, '[')
        + std::string(200, ']') + R"(},"key":"k","origin":"o","top":true})";
    auto deep = decode_page_message(too_deep);
    ASSERT_FALSE(deep);
    // Compared in full, unlike the cases below, because the text has to give the limit as well as
    // the cause.
    EXPECT_EQ(deep.error(), "the page message has nesting deeper than 128 levels");
    for (auto const& c : cases) {
        auto decoded = decode_page_message(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.text << " -> " << decoded.error();
    }
}

TEST(PageMessage, ReplyEnvelopeCarriesValueOrError)
{
    // The JSON object sorts its keys, so "ok" comes before "value" but after "error" in the dumped
    // text.
    EXPECT_EQ(reply_envelope(true, "pong").dump(), R"({"ok":true,"value":"pong"})");
    EXPECT_EQ(reply_envelope(true, nullptr).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(false, "Unknown command: x").dump(), R"({"error":"Unknown command: x","ok":false})");
    // The doubled braces make an object with the key "code", showing that an error may be
    // structured and not just a text.
    EXPECT_EQ(reply_envelope(false, {{"code", "E"}}).dump(), R"({"error":{"code":"E"},"ok":false})");
}

} // namespace
} // namespace platform
