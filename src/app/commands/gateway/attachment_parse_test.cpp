/*
 * Runs parse_attachment_for_context against a fake gateway and checks the frame it queues, the way
 * replies turn into results, and the clean-up of waiters. A typical test begins a gateway life,
 * starts the call, takes the queued frame, answers it and then waits for the result.
 * PENDING_ATTACHMENT_PARSE_RESPONSE does not belong to any one FakeGateway, so its size is checked
 * after the calls: an entry left behind would spoil the counts of later tests.
 */
#include "app/commands/gateway/fake_gateway_for_test.h"
#include "gateway/client/configuration.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace gateway_commands::testing {
namespace {

using command_state::PENDING_ATTACHMENT_PARSE_RESPONSE;

// The padded authApiBase and the blank userId are deliberate. The first test expects the address
// trimmed and userId left out of the context.
json const PARSE_REPORT = { { "name", "report.pdf" }, { "kind", "file" }, { "path", "/home/ana/docs/report.pdf" },
    { "authApiBase", " https://api.example " }, { "authToken", "tok-123" }, { "userId", " " } };

// Without a session id the sessionId key is absent altogether, not null. A given id is written as
// it stands, even when blank.
std::string attachment_parse_args(json attachment, std::optional<std::string> session_id = std::nullopt)
{
    json args { { "attachment", std::move(attachment) } };
    if (session_id)
        args["sessionId"] = *session_id;
    return args.dump();
}

TEST(AttachmentParseCommand, sends_the_built_frame_and_answers_a_ready_record_unchanged)
{
    FakeGateway gateway;
    gateway.start_life();
    // The blank session id must count as none: the expected frame below is built with std::nullopt
    // in its place.
    auto reply = gateway.start("parse_attachment_for_context", attachment_parse_args(PARSE_REPORT, " "));
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    auto const id = frame->at("commandId").get<std::string>();
    EXPECT_TRUE(has_prefix(id, "desktop_attachment_parse")) << id;
    // The real id differs from call to call, so the expected frame uses the fixed id "ID" and the
    // received one is compared through under_test_id.
    auto expected = gateway_client::build_attachment_parse_frame(PARSE_REPORT, "/home/ana/docs", std::nullopt, "ID");
    ASSERT_TRUE(expected);
    EXPECT_EQ(under_test_id(*frame), *expected);
    // Comparing the dumped text also proves what is absent: no userId appears, and workDir is the
    // folder of the attachment's path.
    EXPECT_EQ(frame->at("payload").at("params").at("context").dump(),
        R"({"attachmentProvider":{"authApiBase":"https://api.example","authToken":"tok-123"},"workDir":"/home/ana/docs"})");
    // While the reply is outstanding exactly one waiter is registered. The count has to fall back
    // to zero once the answer arrives.
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 1u);

    json const record { { "status", "ready" }, { "text", "hello" }, { "pages", 3 } };
    gateway.answer(*frame, record);
    auto answered = wait_reply(reply);
    EXPECT_TRUE(answered.ok) << answered.value;
    EXPECT_EQ(answered.value, record);
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 0u);
}

TEST(AttachmentParseCommand, replies_that_are_not_ready_fail_with_their_message)
{
    // One way for the gateway to answer, with the error text the caller must then see.
    struct Case {
        std::string what;
        std::function<void(FakeGateway&, json const&)> reply;
        std::string expected;
    };
    std::vector<Case> const cases {
        { "processing", [](FakeGateway& g, json const& f) { g.answer(f, { { "status", "processing" } }); },
            "Gateway attachment.parse failed" },
        { "numeric parseError", [](FakeGateway& g, json const& f) {
             // A parseError that is not a string is passed over, so the text in error is reported
             // instead of the number 5.
             g.answer(f, { { "status", "failed" }, { "parseError", 5 }, { "error", "scanned pages only" } });
         }, "scanned pages only" },
        { "array", [](FakeGateway& g, json const& f) { g.answer(f, json::array({ "ready" })); },
            "Gateway attachment.parse failed" },
        { "ok without data", [](FakeGateway& g, json const& f) { g.answer_without_data(f); },
            "Gateway attachment.parse returned an empty result" },
        { "error frame", [](FakeGateway& g, json const& f) {
             g.refuse(f, { { "code", "parse.unsupported" }, { "message", "unsupported document" } });
         }, "unsupported document" },
        { "error frame without message", [](FakeGateway& g, json const& f) { g.refuse(f, json::object()); },
            "Gateway attachment.parse failed" },
    };
    // All cases share one gateway life, so a waiter leaked by any of them shows up in the final
    // count.
    FakeGateway gateway;
    gateway.start_life();
    for (auto const& c : cases) {
        auto reply = gateway.start("parse_attachment_for_context", attachment_parse_args(PARSE_REPORT));
        auto frame = gateway.next_frame();
        ASSERT_TRUE(frame) << c.what;
        c.reply(gateway, *frame);
        auto answered = wait_reply(reply);
        EXPECT_FALSE(answered.ok) << c.what;
        EXPECT_EQ(answered.value, json(c.expected)) << c.what;
    }
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 0u);
}

TEST(AttachmentParseCommand, refusals_leave_no_waiter_and_queue_nothing)
{
    // No life has been started yet, so the call fails on the channel although its attachment is
    // valid.
    FakeGateway gateway;
    auto reply = gateway.call("parse_attachment_for_context", attachment_parse_args(PARSE_REPORT));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json("local Gateway command channel is not ready"));

    gateway.start_life();
    // These values are valid JSON but not objects. The refusal comes before a frame is queued,
    // which is why call can be used without answering anything.
    for (json const& attachment : { json(nullptr), json(1), json("report.pdf") }) {
        auto refused = gateway.call("parse_attachment_for_context", attachment_parse_args(attachment));
        EXPECT_FALSE(refused.ok) << attachment;
        EXPECT_EQ(refused.value, json("attachment.parse attachment is required")) << attachment;
    }
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 0u);
}

TEST(AttachmentParseCommand, a_restarted_gateway_does_not_end_the_wait)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("parse_attachment_for_context", attachment_parse_args(PARSE_REPORT));
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    gateway.end_life();
    gateway.start_life();
    // The waiter survives the restart, and an answer carrying the id from the first life still
    // completes it in the second.
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 1u);
    gateway.answer(*frame, { { "status", "ready" } });
    auto answered = wait_reply(reply);
    EXPECT_TRUE(answered.ok) << answered.value;
}

TEST(AttachmentParseCommand, a_reply_after_the_time_out_reaches_only_the_page)
{
    ::setenv("ATTACHMENT_PARSER_TIMEOUT_MS", "50", 1);
    FakeGateway gateway;
    gateway.start_life();
    // Nobody answers, so call returns only because the 50 ms limit set above runs out.
    auto reply = gateway.call("parse_attachment_for_context", attachment_parse_args(PARSE_REPORT));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json("timed out waiting for Gateway attachment.parse"));
    EXPECT_EQ(PENDING_ATTACHMENT_PARSE_RESPONSE.size(), 0u);

    // The frame was queued before the wait began, so it can be taken without waiting any longer.
    auto frame = gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    gateway.answer(*frame, { { "status", "ready" } });
    // With its waiter gone, the late answer changes no result, yet it is still published once as a
    // gateway:frame event.
    auto const events = gateway.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "gateway:frame");
    ::unsetenv("ATTACHMENT_PARSER_TIMEOUT_MS");
}

} // namespace
} // namespace gateway_commands::testing
