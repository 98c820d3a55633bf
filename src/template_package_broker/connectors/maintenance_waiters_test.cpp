/*
 * Tests control requests that wait for a reply matched by request id. A request runs on its own
 * thread and queues a frame; the test takes the frame, reads the id from it and passes a reply to
 * the resolver, which wakes the waiting thread. A frame therefore has to be taken before it can be
 * answered. Waiters sit in one table shared by the tests, so many of them end by checking that it
 * is empty. Deadlines are reached by moving a clock instead of sleeping.
 */
#include "template_package_broker/store/maintenance_waiters.h"

#include "logging/log_test_support.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/execution_cancel.h"

#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace maintenance_waiters_test {

using namespace template_control_testing;
using template_package_broker::request_template_control;
using template_package_broker::resolve_template_maintenance_frame;
namespace waiters = template_package_broker::maintenance_waiters;

// The one error text for a request without a usable gateway, a malformed reply and a passed
// deadline alike.
constexpr char const* RECOVERY = "template.package.maintenance_recovery_required";

// One request in flight on its own thread; its frame as queued. Its limit
// passes when the test moves `moved`.
struct InFlight {
    // Members are initialised in the order they are declared: the clock first, since the new
    // thread uses it, then the thread, then the line it queues. The thread holds this object's
    // address, so the object must stay where it is, and the gateway must outlive it.
    explicit InFlight(QueuedGateway& gateway, std::string name = "template.connector.check", json params = json::object())
        : answer(std::async(std::launch::async, [this, &gateway, name, params] {
            return request_template_control(&gateway.state, name, params, moved.clock());
        }))
        , line(gateway.next_line())
        , frame(line.empty() ? json() : json::parse(line))
    {
    }
    // With no frame queued, frame is null and value() throws, so a test stops here instead of
    // replying to an empty id.
    std::string id() const { return frame.value("requestId", ""); }

    // Declared before the future so that it is destroyed after it: the destructor of a future from
    // std::async waits for the thread, which may still be using this clock.
    MovedReplyClock moved;
    std::future<template_package_broker::Result<json>> answer;
    std::string line;
    json frame;
};

TEST(TemplateControl, the_request_frame_is_compact_and_the_reply_result_comes_back)
{
    QueuedGateway gateway;
    InFlight request(gateway, "template.authoring.recover", json { { "templateId", "t" }, { "templateInstanceId", "i" } });
    // Its matches point into request.line, which has to stay alive and unchanged while they are
    // read.
    std::smatch id;
    // The keys are in alphabetical order because nlohmann::json keeps objects sorted. The captured
    // id has a fixed prefix and 32 lowercase hex digits.
    ASSERT_TRUE(std::regex_match(request.line, id,
        std::regex(R"re(\{"name":"template\.authoring\.recover","params":\{"templateId":"t","templateInstanceId":"i"\},"requestId":"(native_template_maintenance_[0-9a-f]{32})","type":"control"\})re")))
        << request.line;
    // The entry exists while the request is out and is gone once the answer has been taken.
    EXPECT_EQ(waiters::waiters().size(), 1u);
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(id[1], { { "ok", true }, { "result", { { "recovered", true } } } })));
    EXPECT_EQ(request.answer.get(), json({ { "recovered", true } }));
    EXPECT_EQ(waiters::waiters().size(), 0u);
}

TEST(TemplateControl, replies_map_to_results_and_error_texts)
{
    struct Case {
        char const* what;
        json fields;
        template_package_broker::Result<json> outcome;
    };
    auto const failure = [](std::string text) { return template_package_broker::Result<json>(std::unexpected(text)); };
    // Ends in U+202E, the right-to-left override, which can reorder how the text around it is
    // displayed.
    std::string const rtl_name = "Report\xE2\x80\xAE";
    // "ok" has to be a real boolean, and an error needs a text code; otherwise the reply counts as
    // a recovery error. Details become a structured message only with a known object and
    // non-negative whole numbers, such as actual 2048 and limit 2047. With 2.5, -1 or the object
    // "files", the bare code is returned. A display name with a direction mark is dropped, while
    // the figures are kept.
    Case const cases[] = {
        { "ok without result", { { "ok", true } }, json() },
        { "ok as text", { { "ok", "true" }, { "result", 1 } }, failure(RECOVERY) },
        { "ok as number", { { "ok", 1 } }, failure(RECOVERY) },
        { "ok false, no error", { { "ok", false } }, failure(RECOVERY) },
        { "code not text", { { "ok", false }, { "error", { { "code", 7 } } } }, failure(RECOVERY) },
        { "plain code", { { "ok", false }, { "error", { { "code", "agent-core.template_lifecycle.task_occupied" } } } },
            failure("agent-core.template_lifecycle.task_occupied") },
        { "capacity", { { "ok", false }, { "error", { { "code", "agent-core.x" }, { "details", { { "object", "fileCount" }, { "actual", 2048 }, { "limit", 2047 } } } } } },
            failure(R"({"code":"agent-core.x","details":{"actual":2048,"limit":2047,"object":"fileCount"},"message":"Template resource fileCount: actual 2048, limit 2047."})") },
        { "fractional actual", { { "ok", false }, { "error", { { "code", "agent-core.x" }, { "details", { { "object", "fileCount" }, { "actual", 2.5 }, { "limit", 2047 } } } } } },
            failure("agent-core.x") },
        { "negative actual", { { "ok", false }, { "error", { { "code", "agent-core.x" }, { "details", { { "object", "fileCount" }, { "actual", -1 }, { "limit", 2047 } } } } } },
            failure("agent-core.x") },
        { "unknown object", { { "ok", false }, { "error", { { "code", "agent-core.x" }, { "details", { { "object", "files" }, { "actual", 1 }, { "limit", 0 } } } } } },
            failure("agent-core.x") },
        { "named skill", { { "ok", false }, { "error", { { "code", "agent-core.template_dependencies.skill_resources_invalid" }, { "details", { { "object", "skillBytes" }, { "actual", 9 }, { "limit", 8 }, { "displayName", "Weekly report" } } } } } },
            failure(template_package_broker::capacity::with_skill_name(
                R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"actual":9,"limit":8,"object":"skillBytes"},"message":"Template resource skillBytes: actual 9, limit 8."})",
                "Weekly report")) },
        { "name with a direction mark", { { "ok", false }, { "error", { { "code", "agent-core.template_dependencies.skill_resources_invalid" }, { "details", { { "object", "skillBytes" }, { "actual", 9 }, { "limit", 8 }, { "displayName", rtl_name } } } } } },
            failure(R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"actual":9,"limit":8,"object":"skillBytes"},"message":"Template resource skillBytes: actual 9, limit 8."})") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedGateway gateway;
        // A request accepts one reply, so each case needs a new one.
        InFlight request(gateway);
        ASSERT_TRUE(resolve_template_maintenance_frame(maintenance_reply(request.id(), c.fields)));
        auto const got = request.answer.get();
        // A result holds either a value or an error, so the message picks the one that is there.
        EXPECT_EQ(got, c.outcome) << (got ? got->dump() : got.error());
    }
    EXPECT_EQ(waiters::waiters().size(), 0u);
}

TEST(TemplateControl, without_a_gateway_it_fails_at_once_and_leaves_no_entry)
{
    EXPECT_EQ(request_template_control(nullptr, "template.maintenance.list", json::object()).error(), RECOVERY);
    // A default-constructed state is not ready, and it gives the same error as a null pointer.
    gateway_runtime::GatewayRuntimeState not_ready;
    EXPECT_EQ(request_template_control(&not_ready, "template.maintenance.list", json::object()).error(), RECOVERY);
    EXPECT_EQ(waiters::waiters().size(), 0u);
}

TEST(TemplateControl, other_frames_are_not_consumed_and_stray_replies_are)
{
    // The return value says whether the frame was consumed. It takes both the type and the name of
    // a maintenance reply: here the name differs, on the next line the type, and an array has
    // neither.
    EXPECT_FALSE(resolve_template_maintenance_frame(json { { "type", "control" }, { "name", "template.connector.check.updated" } }));
    EXPECT_FALSE(resolve_template_maintenance_frame(json { { "type", "event" }, { "name", "template.maintenance.result" } }));
    EXPECT_FALSE(resolve_template_maintenance_frame(json::array()));
    // An unknown id is still consumed, since the frame is a maintenance reply by its form.
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply("native_template_maintenance_unknown", { { "ok", true } })));

    QueuedGateway gateway;
    InFlight request(gateway);
    // A non-text id matches nothing; the request still waits for its own.
    json numeric = maintenance_reply("", { { "ok", true } });
    numeric["requestId"] = 5;
    EXPECT_TRUE(resolve_template_maintenance_frame(numeric));
    EXPECT_EQ(waiters::waiters().size(), 1u);
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(request.id(), { { "ok", true }, { "result", 1 } })));
    // The first reply settles the request. The second is consumed but changes nothing, so the
    // answer stays 1.
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(request.id(), { { "ok", true }, { "result", 2 } })));
    EXPECT_EQ(request.answer.get(), json(1));
}

TEST(TemplateControl, a_reply_counts_until_thirty_seconds_have_passed)
{
    QueuedGateway gateway;
    InFlight request(gateway);
    // One millisecond short of the limit, so the waiter is still there to take the reply.
    request.moved.advance(template_package_broker::CONTROL_REPLY_LIMIT - 1ms);
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(request.id(), { { "ok", true }, { "result", 1 } })));
    EXPECT_EQ(request.answer.get(), json(1));
}

// The late reply finds nothing.
TEST(TemplateControl, an_unanswered_request_fails_at_its_deadline_and_a_late_reply_is_dropped)
{
    QueuedGateway gateway;
    InFlight request(gateway);
    EXPECT_EQ(request.moved.run_out(request.answer, template_package_broker::CONTROL_REPLY_LIMIT).error(), RECOVERY);
    EXPECT_EQ(waiters::waiters().size(), 0u);
    // The id comes from the frame kept since the request went out. The reply is consumed although
    // its entry has gone.
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(request.id(), { { "ok", true } })));
}

// Abandoned: the caller's scope is cancelled while its request is out, and
// its entry goes with the cancel.
TEST(TemplateControl, a_storm_of_answered_abandoned_and_timed_out_requests_leaves_the_table_empty)
{
    QueuedGateway gateway;
    // One clock for all the requests, declared before the futures so that it outlives the threads
    // reading it.
    MovedReplyClock moved;
    constexpr int REQUESTS = 48;
    // Each element is a scope of its own. The task below gets a copy, and cancelling the element
    // has to reach that copy, so copies share their state.
    std::vector<template_package_broker::execution_cancel::Cancellation> scopes(REQUESTS);
    std::vector<std::future<template_package_broker::Result<json>>> answers;
    std::vector<std::thread> repliers;
    // One at a time onto the queue, so the i-th frame is the i-th caller's.
    for (int i = 0; i < REQUESTS; ++i) {
        answers.push_back(std::async(std::launch::async, [&gateway, &moved, scope = scopes[i]] {
            // Made inside the task because the scope has to be current on the thread that sends
            // the request.
            template_package_broker::execution_cancel::Restore current(scope);
            return template_package_broker::request_template_control_cancellable(
                &gateway.state, "template.maintenance.list", json::object(), moved.clock());
        }));
        // Waiting for this frame before starting the next request ties the id to i.
        auto const frame = gateway.next_frame();
        ASSERT_TRUE(frame.is_object());
        auto const id = frame["requestId"].get<std::string>();
        // Of each four requests, remainders 0 and 1 are answered, 2 is left to time out and 3 is
        // cancelled. With 48 requests that makes 24, 12 and 12.
        if (i % 4 == 2)
            continue; // left to time out
        if (i % 4 == 3) {
            scopes[i].cancel();
            continue;
        }
        // Takes id and i by copy, since both are gone or changed by the next turn of the loop.
        // Replies from separate threads make the lookups compete with each other.
        repliers.emplace_back([id, i] {
            resolve_template_maintenance_frame(maintenance_reply(id, { { "ok", true }, { "result", i } }));
        });
    }
    // Joined before the clock is moved, so a reply meant to arrive in time cannot miss the
    // deadline.
    for (auto& replier : repliers)
        replier.join();
    int answered = 0;
    int cancelled = 0;
    for (auto& answer : answers) {
        auto const outcome = moved.run_out(answer, template_package_broker::CONTROL_REPLY_LIMIT);
        answered += outcome.has_value() ? 1 : 0;
        cancelled += !outcome && outcome.error() == template_package_broker::CANCELLED ? 1 : 0;
    }
    // Half is 24 and a quarter is 12; the 12 timed-out requests are in neither count.
    EXPECT_EQ(answered, REQUESTS / 2);
    EXPECT_EQ(cancelled, REQUESTS / 4);
    // The cancelled requests took their entries with them.
    EXPECT_EQ(waiters::waiters().size(), 0u);
}

// Inside a scope: whichever of the reply and the cancel comes first decides,
// and a cancel takes the entry out before it returns.
TEST(TemplateControl, a_cancellable_request_answers_what_came_first_and_a_cancel_clears_its_entry_at_once)
{
    using template_package_broker::CANCELLED;
    using template_package_broker::execution_cancel::Cancellation;
    using template_package_broker::execution_cancel::Restore;
    {
        // In a block of its own so that the cancelled scope, current on the test's thread, ends
        // before the cases below.
        QueuedGateway gateway;
        Cancellation cancelled;
        cancelled.cancel();
        Restore scope(cancelled);
        EXPECT_EQ(template_package_broker::request_template_control_cancellable(
                      &gateway.state, "template.maintenance.list", json::object())
                      .error(),
            CANCELLED);
        // Waits 50 ms for a frame that must not come; an empty line means that nothing was queued.
        EXPECT_EQ(gateway.next_line(50ms), "") << "a cancelled scope sends nothing";
        EXPECT_EQ(waiters::waiters().size(), 0u);
    }
    struct Case {
        char const* what;
        bool cancel;
        std::optional<json> reply; // after the cancel, if both
        template_package_broker::Result<json> outcome;
    };
    // A refusal that arrives first comes back as its own code. Once cancelled, the request answers
    // CANCELLED even if a good reply follows.
    Case const cases[] = {
        { "answered", false, json { { "ok", true }, { "result", 3 } }, json(3) },
        { "refused", false, json { { "ok", false }, { "error", { { "code", "agent-core.x" } } } },
            std::unexpected(std::string("agent-core.x")) },
        { "cancelled while waiting", true, std::nullopt, std::unexpected(std::string(CANCELLED)) },
        { "cancelled, then a late reply", true, json { { "ok", true }, { "result", 3 } },
            std::unexpected(std::string(CANCELLED)) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedGateway gateway;
        Cancellation cancellation;
        // Captures by reference, which holds because gateway and cancellation are declared before
        // the future and its destructor waits for the task.
        auto answer = std::async(std::launch::async, [&] {
            Restore scope(cancellation);
            return template_package_broker::request_template_control_cancellable(
                &gateway.state, "template.maintenance.list", json::object());
        });
        // Once the frame is here the request has been sent, so the cancel below meets a request in
        // flight and not one that has yet to start.
        auto const frame = gateway.next_frame();
        ASSERT_TRUE(frame.is_object());
        if (c.cancel) {
            cancellation.cancel();
            // Checked without waiting for the requesting thread, so the cancel itself has to
            // remove the entry, not the thread when it wakes.
            EXPECT_EQ(waiters::waiters().size(), 0u) << "the entry outlived the cancel";
        }
        // A reply after the cancel is still consumed, though it finds no waiter.
        if (c.reply)
            EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(), *c.reply)));
        // No moved clock is used here, so this real five-second bound keeps a lost wake-up from
        // hanging in get().
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.outcome);
        EXPECT_EQ(waiters::waiters().size(), 0u);
    }
}

class DroppedReplies : public logging::testing::LogTest { };

// A reply whose request is over (answered, out of time or cancelled) finds
// no waiter: it is logged and dropped.
TEST_F(DroppedReplies, replies_without_a_waiter_are_logged)
{
    // Both resolvers consume a reply with an unknown id; the only trace of the loss is the log
    // line each one writes.
    EXPECT_TRUE(resolve_template_maintenance_frame(maintenance_reply("native_template_maintenance_gone", { { "ok", true } })));
    EXPECT_TRUE(template_package_broker::resolve_connector_verification_frame(
        json { { "type", "result" }, { "commandId", "cmd_template_connector_verify_gone" } }));
    std::vector<std::string> events;
    // The whole list is compared, so an extra line fails the test, and a line without an event
    // shows up as an empty string. The order is that of the two calls.
    for (auto const& line : logging::testing::read_log_lines(logs()))
        events.push_back(json::parse(line).value("event", ""));
    EXPECT_EQ(events, (std::vector<std::string> { "template.control.reply_dropped", "template.connector.verify_reply_dropped" }));
}

} // namespace maintenance_waiters_test
