/*
 * Runs Gateway queries against a FakeGateway, with the test playing the child: it takes the queued
 * frame and feeds back a reply, a refusal or nothing. A query parks an entry under its command id,
 * queues its frame and ends with the reply's data, a refusal, a time-out, a closed channel or a
 * failed send. dispatch_session_query and dispatch_workspace_query hold their thread until then,
 * while send_workspace_query hands the outcome to a callback. The pending tables are shared by the
 * whole process, so an entry left behind by one test would spoil the size checks of later ones.
 * The last tests cover commands that answer once their frame is queued, and the form of failure
 * replies.
 */
#include "gateway_commands/query_dispatch.h"

#include "app/commands/gateway/fake_gateway_for_test.h"
#include "gateway/client/envelope.h"
#include "gateway/client/configuration.h"
#include "gateway_commands/failure_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace gateway_commands::testing {
namespace {

using command_state::PENDING_SESSION_RESPONSE;
using command_state::PENDING_WORKSPACE_RESPONSE;
using command_state::SessionQueryFailure;

// A session.list frame with empty parameters under the given id. The workspace tests use it too,
// because a reply finds its waiter by command id and not by the frame's name.
json frame_for(std::string const& command_id)
{
    return gateway_client::build_gateway_command_frame("session.list", json::object(), std::nullopt, command_id);
}

// Runs the wait on a task of its own, as a command body does.
template <typename Wait>
auto in_background(Wait wait)
{
    // The async policy forces a thread: a deferred task would not run before get(), and the test
    // would wait for its frame in vain. The future's destructor waits for the task, so a test that
    // returns early does not leave it using dead locals.
    return std::async(std::launch::async, std::move(wait));
}

TEST(SessionQueryWait, answers_the_reply_data_and_leaves_no_entry)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const id = gateway_client::next_gateway_command_id("desktop_session_list");
    auto reply = in_background([&] { return dispatch_session_query(*gateway.state, id, frame_for(id)); });
    // Waits up to 5 s, which covers the time the background task needs to start and queue its
    // frame.
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("commandId"), id);
    gateway.answer(*frame, { { "sessions", json::array() } });
    auto answered = reply.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, json({ { "sessions", json::array() } }));
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

// Shows how an error frame becomes a SessionQueryFailure, including what is filled in when fields
// are missing.
TEST(SessionQueryWait, failures_are_records_with_their_codes)
{
    struct Case {
        json error;
        SessionQueryFailure expected;
    };
    // The time-out code alone gives the default message and counts as retryable. In the second
    // case the frame's own retryable false and message "slow" win over both. The third case has no
    // error at all and gets the general code, not retryable.
    std::vector<Case> cases {
        { { { "code", "runtime-gateway.session_query.timeout" } },
            { "runtime-gateway.session_query.timeout", "Gateway session query failed", true } },
        { { { "code", "runtime-gateway.session_query.timeout" }, { "retryable", false }, { "message", "slow" } },
            { "runtime-gateway.session_query.timeout", "slow", false } },
        { nullptr, { "gateway.session_query.failed", "Gateway session query failed", false } },
    };
    FakeGateway gateway;
    gateway.start_life();
    for (auto const& c : cases) {
        auto const id = gateway_client::next_gateway_command_id("desktop_session_display_page");
        auto reply = in_background([&] { return dispatch_session_query(*gateway.state, id, frame_for(id)); });
        auto frame = gateway.next_frame();
        ASSERT_TRUE(frame);
        // Null stands for an error frame without an "error" key; refuse() would send the key with
        // a null value, which is a different frame.
        if (c.error.is_null())
            gateway.feed({ { "type", "error" }, { "commandId", id } });
        else
            gateway.refuse(*frame, c.error);
        auto answered = reply.get();
        ASSERT_FALSE(answered) << c.error;
        EXPECT_EQ(answered.error(), c.expected) << c.error;
    }
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

TEST(SessionQueryWait, without_a_gateway_fails_at_once_and_parks_nothing)
{
    // No start_life() here, so the state has no command channel and the wait can run on the test's
    // own thread without blocking it.
    FakeGateway gateway;
    auto const id = gateway_client::next_gateway_command_id("desktop_session_list");
    auto answered = dispatch_session_query(*gateway.state, id, frame_for(id));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(),
        (SessionQueryFailure { "runtime-gateway.session_query.dispatch_failed", "local Gateway command channel is not ready",
            true }));
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

TEST(SessionQueryWait, times_out_and_a_late_reply_only_reaches_the_page)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const id = gateway_client::next_gateway_command_id("desktop_session_list");
    // Nobody takes the frame, so the 50 ms run out. The text still speaks of 30 seconds: it is
    // fixed and not made from the timeout passed in.
    auto answered = dispatch_session_query(*gateway.state, id, frame_for(id), 50ms);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(),
        (SessionQueryFailure { "runtime-gateway.session_query.timeout",
            "timed out after 30 seconds waiting for session query response", true }));
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
    // The page's rejection value is the record, not a text.
    EXPECT_EQ(session_failure_reply(answered.error()).dump(),
        R"({"code":"runtime-gateway.session_query.timeout","message":"timed out after 30 seconds waiting for session query response","retryable":true})");

    // The time-out does not take the frame back; it still lies in the queue and can be answered
    // late.
    auto frame = gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    gateway.answer(*frame, { { "late", true } });
    auto events = gateway.events();
    // The late reply finds no waiter and is passed on as an event. Starting the life recorded
    // none, so it is the only one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "gateway:frame");
}

TEST(SessionQueryWait, a_waiter_dropped_unanswered_sees_its_channel_closed)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const id = gateway_client::next_gateway_command_id("desktop_session_list");
    auto reply = in_background([&] { return dispatch_session_query(*gateway.state, id, frame_for(id)); });
    // Seeing the frame shows that the query is under way. Were the usurper inserted before the
    // query parks its entry, the query would replace the usurper and not the other way round.
    ASSERT_TRUE(gateway.next_frame());
    // Another waiter under the same id replaces it.
    auto usurper = PENDING_SESSION_RESPONSE.insert(id);
    auto answered = reply.get();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(),
        (SessionQueryFailure { "runtime-gateway.session_query.channel_closed", "session query response channel closed",
            true }));
    // The closed waiter's clean-up leaves the newer entry alone.
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 1u);
}

TEST(WorkspaceQueryWait, answers_data_null_and_error_texts)
{
    FakeGateway gateway;
    gateway.start_life();
    // Starts one workspace query and returns its id with the future. The id is captured by copy
    // because the local is gone when ask returns, while the task may still be running.
    auto ask = [&] {
        auto const id = gateway_client::next_gateway_command_id("desktop_workspace_turn_states");
        return std::pair(id, in_background([&, id] { return dispatch_workspace_query(*gateway.state, id, frame_for(id)); }));
    };

    auto [first, with_data] = ask();
    gateway.answer(*gateway.next_frame(), { { "turns", json::array() } });
    EXPECT_EQ(with_data.get(), (command_state::ValueOrError(json({ { "turns", json::array() } }))));

    // A successful reply without data is a JSON null, not an error.
    auto [second, without_data] = ask();
    gateway.answer_without_data(*gateway.next_frame());
    EXPECT_EQ(without_data.get(), (command_state::ValueOrError(nullptr)));

    // A refusal with only the code "x" gives the fixed text, and the code is not passed on.
    auto [third, refused] = ask();
    gateway.refuse(*gateway.next_frame(), { { "code", "x" } });
    EXPECT_EQ(refused.get(), (command_state::ValueOrError(std::unexpected("Gateway workspace command failed"))));

    // The turn recovery code keeps its details: code and message are joined with ": ", so the
    // caller can tell a stale token from other refusals.
    auto [fourth, recovering] = ask();
    gateway.refuse(*gateway.next_frame(),
        { { "code", "agent-core.turn_recovery.token_mismatch" }, { "message", "stale token" } });
    EXPECT_EQ(recovering.get(),
        (command_state::ValueOrError(std::unexpected("agent-core.turn_recovery.token_mismatch: stale token"))));
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(WorkspaceQueryWait, local_failures_are_texts_and_leave_no_entry)
{
    FakeGateway gateway;
    // One id serves all three queries below; that works because each has ended and removed its
    // entry before the next begins.
    auto const id = gateway_client::next_gateway_command_id("desktop_workspace_permission");
    EXPECT_EQ(dispatch_workspace_query(*gateway.state, id, frame_for(id)),
        (command_state::ValueOrError(std::unexpected("local Gateway command channel is not ready"))));
    gateway.start_life();
    EXPECT_EQ(dispatch_workspace_query(*gateway.state, id, frame_for(id), 20ms),
        (command_state::ValueOrError(std::unexpected("timed out waiting for workspace response"))));
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);

    auto reply = in_background([&] { return dispatch_workspace_query(*gateway.state, id, frame_for(id)); });
    gateway.next_frame(); // the timed-out one
    // Two frames with the same id were queued. The first belongs to the query that timed out, so
    // only this second one shows that the new query is waiting.
    ASSERT_TRUE(gateway.next_frame());
    auto usurper = PENDING_WORKSPACE_RESPONSE.insert(id);
    EXPECT_EQ(reply.get(), (command_state::ValueOrError(std::unexpected("workspace response channel closed"))));
}

// Both waits are open at once under ids with the same prefix, so a reply given to the wrong waiter
// would show.
TEST(WorkspaceQueryWait, concurrent_waits_get_their_own_replies_in_any_order)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const a = gateway_client::next_gateway_command_id("desktop_workspace_permission_mode_get");
    auto const b = gateway_client::next_gateway_command_id("desktop_workspace_permission_mode_get");
    auto first = in_background([&] { return dispatch_workspace_query(*gateway.state, a, frame_for(a)); });
    auto second = in_background([&] { return dispatch_workspace_query(*gateway.state, b, frame_for(b)); });
    // The two tasks race, so either frame may come first. Each answer therefore echoes the id of
    // its own frame, and the checks below hold in both orders.
    auto one = gateway.next_frame();
    auto two = gateway.next_frame();
    ASSERT_TRUE(one && two);
    gateway.answer(*two, two->at("commandId"));
    gateway.answer(*one, one->at("commandId"));
    EXPECT_EQ(first.get(), (command_state::ValueOrError(json(a))));
    EXPECT_EQ(second.get(), (command_state::ValueOrError(json(b))));
}

// One page command with its arguments as text, the prefix its command id must carry, and the frame
// expected for it.
struct QueryCase {
    char const* command;
    char const* args;
    char const* prefix;
    gateway_client::FrameResult frame; // built under "ID"
};

// The expected frames come from the builders, called with the values in the argument text. The six
// nullopt are optional values which that text leaves out.
std::vector<QueryCase> template_queries()
{
    using namespace gateway_client;
    return {
        { "get_template_dependency_bindings", R"({"templateId":"t","templateInstanceId":"i","dependencyIds":["a","b"]})",
            "desktop_workspace_template_dependency_bindings_get",
            build_template_dependency_bindings_get_frame(std::string("t"), std::string("i"), { "a", "b" }, "ID") },
        { "sync_template_dependencies", R"({"templateId":"t","templateInstanceId":"i","dependencies":[{"id":"d"}]})",
            "desktop_workspace_template_dependencies_sync",
            build_template_dependencies_sync_frame(std::string("t"), std::string("i"), { json({ { "id", "d" } }) },
                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ID") },
        { "prepare_template_snapshot",
            R"({"snapshotPrepareId":"p","managedPackageRef":"m","expectedContentDigest":"sha256:00"})",
            "desktop_workspace_template_snapshot_prepare",
            build_template_snapshot_prepare_frame(std::string("p"), std::string("m"), std::string("sha256:00"), "ID") },
    };
}

// Answers `frame` from a thread of its own, as the Gateway's reader does;
// that thread's id.
template <typename Answer>
std::thread::id answer_from_reader(Answer answer)
{
    // The id is read before the join, since a joined thread no longer has one.
    std::thread reader(std::move(answer));
    auto const id = reader.get_id();
    reader.join();
    return id;
}

TEST(WorkspaceQueryOnCaller, the_caller_queues_the_frame_and_the_reader_thread_answers)
{
    FakeGateway gateway;
    gateway.start_life();
    for (auto const& c : template_queries()) {
        ASSERT_TRUE(c.frame) << c.command << ": " << c.frame.error();
        auto reply = gateway.start(c.command, c.args);
        // Queued before the dispatcher returned, and nobody answers yet.
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << c.command;
        EXPECT_TRUE(has_prefix(frame->at("commandId"), c.prefix)) << frame->at("commandId");
        // The command made its own id, so both frames get the same fixed ids and everything else
        // must be equal.
        EXPECT_EQ(under_test_id(*frame), under_test_id(*c.frame)) << c.command;
        // Unlike a relayed command, a query is not answered by the queueing; its reply stays open
        // until the Gateway answers.
        EXPECT_EQ(reply.wait_for(20ms), std::future_status::timeout) << c.command;

        json const data = { { "echo", frame->at("commandId") } };
        auto const reader = answer_from_reader([&] { gateway.answer(*frame, data); });
        auto answered = wait_reply(reply);
        EXPECT_TRUE(answered.ok) << c.command << " " << answered.value;
        EXPECT_EQ(answered.value, data);
        // The page is answered on the thread that feeds the reply, with no worker in between, so
        // slow work in a responder would hold up the reader.
        EXPECT_EQ(answered.thread, reader) << c.command;
    }

    // The other answers keep their shapes and texts.
    auto without_data = gateway.start("get_template_dependency_bindings", template_queries()[0].args);
    gateway.answer_without_data(*gateway.next_frame(0ms));
    auto null_answer = wait_reply(without_data);
    EXPECT_TRUE(null_answer.ok);
    EXPECT_EQ(null_answer.value, nullptr);
    // The argument text is a string literal, so the pointer stays valid after the temporary vector
    // is gone.
    auto refused = gateway.start("get_template_dependency_bindings", template_queries()[0].args);
    gateway.refuse(*gateway.next_frame(0ms), { { "code", "x" } });
    auto refusal = wait_reply(refused);
    EXPECT_FALSE(refusal.ok);
    EXPECT_EQ(refusal.value, "Gateway workspace command failed");
    // A frame the builder refuses is answered on the caller, nothing queued.
    auto const blank = gateway_client::build_template_dependency_bindings_get_frame(std::string("t"), std::string(" "),
        { "a" }, "ID");
    ASSERT_FALSE(blank);
    auto unbuilt = gateway.call("get_template_dependency_bindings",
        R"({"templateId":"t","templateInstanceId":" ","dependencyIds":["a"]})");
    EXPECT_FALSE(unbuilt.ok);
    // The page gets the builder's own text for the blank instance id, so the test compares the two
    // and does not repeat the wording.
    EXPECT_EQ(unbuilt.value, blank.error());
    EXPECT_EQ(unbuilt.thread, std::this_thread::get_id());
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// What send_workspace_query answered, and how often.
struct Answers {
    // The answer may come on another thread than the test's, so both the sink and seen() take the
    // lock.
    std::mutex mutex;
    std::vector<command_state::ValueOrError> got;
    // Set by the first answer only, since setting a promise twice throws. Later answers still go
    // into got, where a test can count them.
    std::promise<void> first;

    // The callback holds this object by address, so the Answers must live until the query can no
    // longer answer.
    std::function<void(command_state::ValueOrError)> sink()
    {
        return [this](command_state::ValueOrError answer) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(answer));
            if (got.size() == 1)
                first.set_value();
        };
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<command_state::ValueOrError> seen()
    {
        std::lock_guard lock(mutex);
        return got;
    }
};

TEST(WorkspaceQueryOnCaller, no_reply_times_out_once_at_the_deadline_and_a_late_one_only_reaches_the_page)
{
    FakeGateway gateway;
    gateway.start_life();
    struct Case {
        char const* name;
        bool end_life; // the Gateway goes away after taking the frame
    };
    // The outcome is the same in both rounds: closing the channels after the frame was taken does
    // not end the query early, and it still times out at its deadline.
    for (auto const& c : { Case { "silent", false }, Case { "gone", true } }) {
        Answers answers;
        auto const id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
        auto const started = std::chrono::steady_clock::now();
        send_workspace_query(*gateway.state, id, frame_for(id), answers.sink(), 100ms);
        // No waiting is needed, because with room in the queue the frame is queued before
        // send_workspace_query returns.
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << c.name;
        if (c.end_life)
            gateway.end_life();
        ASSERT_EQ(answers.first.get_future().wait_for(5s), std::future_status::ready) << c.name;
        // The clock was read before the send, so the 100 ms are a true lower bound: an answer
        // given when the life ended would come too soon.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms) << c.name;
        EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u) << c.name;

        // The event list grows over both rounds, so the check below counts from here.
        auto const events_before = gateway.events().size();
        gateway.answer(*frame, { { "late", true } });
        // Read after the late reply was fed: it must not add a second answer to the time-out.
        EXPECT_EQ(answers.seen(),
            (std::vector<command_state::ValueOrError> { std::unexpected("timed out waiting for workspace response") }))
            << c.name;
        // The passed-on event is checked only while the Gateway lives. The ended round starts a
        // new life instead, which the end_life() below the loop then closes.
        if (c.end_life) {
            gateway.start_life();
            continue;
        }
        auto events = gateway.events();
        ASSERT_EQ(events.size(), events_before + 1) << c.name;
        EXPECT_EQ(events.back().name, "gateway:frame");
    }

    // Refused at once without a channel, and dropped when another waiter
    // takes the id.
    gateway.end_life();
    Answers not_ready;
    auto const id = gateway_client::next_gateway_command_id("desktop_workspace_template_snapshot_prepare");
    send_workspace_query(*gateway.state, id, frame_for(id), not_ready.sink(), 100ms);
    // Read with no wait in between, so the refusal must have been given before the send returned.
    EXPECT_EQ(not_ready.seen(),
        (std::vector<command_state::ValueOrError> { std::unexpected("local Gateway command channel is not ready") }));
    gateway.start_life();
    Answers usurped;
    send_workspace_query(*gateway.state, id, frame_for(id), usurped.sink(), 100ms);
    {
        // Inserting drops the older waiter, which is answered on this thread during the insert.
        // The usurper lives only in this block, and the last check expects its entry to be gone
        // with it.
        auto usurper = PENDING_WORKSPACE_RESPONSE.insert(id);
        EXPECT_EQ(usurped.seen(),
            (std::vector<command_state::ValueOrError> { std::unexpected("workspace response channel closed") }));
    }
    // Goes past the 100 ms deadline, to show that the dropped query does not answer again when its
    // time is up.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(usurped.seen().size(), 1u);
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(WorkspaceQueryOnCaller, many_callers_get_their_own_replies_in_any_order_and_frames_keep_call_order)
{
    FakeGateway gateway;
    gateway.start_life();
    constexpr int CALLERS = 16;
    constexpr int EACH = 4; // in a row on one caller, so its frames queue in that order
    // Sized beforehand, so the threads write to different elements without a lock and nothing is
    // moved: call 2 of caller 3 uses index 3 * 4 + 2 = 14.
    std::vector<std::future<app::testing::Reply>> replies(CALLERS * EACH);
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                auto const instance = std::to_string(t) + "-" + std::to_string(i);
                replies[t * EACH + i] = gateway.start("get_template_dependency_bindings",
                    json({ { "templateInstanceId", instance }, { "dependencyIds", json::array() } }).dump());
            }
        });
    }
    // After the joins all 64 frames have been queued, which is why they can be taken below without
    // waiting.
    for (auto& caller : callers)
        caller.join();
    std::vector<json> frames;
    // The call number expected next from each caller, 0 at first use. Caller 5 must show 5-0, 5-1,
    // 5-2 and 5-3 in that order, with frames of other callers allowed in between.
    std::map<int, int> next_of_caller;
    for (int n = 0; n < CALLERS * EACH; ++n) {
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << n;
        auto const instance = frame->at("payload").at("params").at("templateInstanceId").get<std::string>();
        int const t = std::stoi(instance.substr(0, instance.find('-')));
        EXPECT_EQ(instance, std::to_string(t) + "-" + std::to_string(next_of_caller[t]++));
        frames.push_back(std::move(*frame));
    }
    // Two readers answer, backwards, each reply echoing the frame's instance.
    auto answer_half = [&](int parity) {
        // From 63 down to 0, one thread takes the even positions and the other the odd ones. Both
        // only read the frames, so they need no lock.
        for (int n = CALLERS * EACH - 1; n >= 0; --n) {
            if (n % 2 == parity)
                gateway.answer(frames[n], frames[n].at("payload").at("params").at("templateInstanceId"));
        }
    };
    std::thread even(answer_half, 0);
    std::thread odd(answer_half, 1);
    even.join();
    odd.join();
    for (int t = 0; t < CALLERS; ++t) {
        for (int i = 0; i < EACH; ++i) {
            auto answered = wait_reply(replies[t * EACH + i]);
            EXPECT_TRUE(answered.ok) << answered.value;
            // Each reply must carry the instance its own call sent, however the frames and answers
            // were interleaved.
            EXPECT_EQ(answered.value, std::to_string(t) + "-" + std::to_string(i));
        }
    }
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(WorkspaceQueryOnCaller, a_full_queue_holds_neither_the_caller_nor_the_deadline)
{
    FakeGateway gateway;
    gateway.start_life();
    // A relayed memory_list is answered as soon as it is queued, so these calls fill the queue
    // without a Gateway reply.
    for (std::size_t i = 0; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(gateway.call("memory_list", "{}").ok);
    auto const started = std::chrono::steady_clock::now();
    auto waiting = gateway.start("get_template_dependency_bindings", template_queries()[0].args);
    Answers answers;
    auto const id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    send_workspace_query(*gateway.state, id, frame_for(id), answers.sink(), 300ms);
    // Covers both the page command and the direct send: neither may wait on its caller for room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Room comes after the short deadline would have passed had it counted
    // from the call; both frames go last, and their replies answer.
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(gateway.next_frame());
    // The queue keeps its order, so these are the two queries. Which of them got in first is not
    // fixed, hence both are answered with their own ids.
    auto first = gateway.next_frame();
    auto second = gateway.next_frame();
    ASSERT_TRUE(first && second);
    // After 500 ms the 300 ms query has not timed out: its time for the reply starts when the
    // frame gets into the queue. The 20 ms wait below stays well within it.
    EXPECT_TRUE(answers.seen().empty());
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    for (auto const* frame : { &*first, &*second })
        gateway.answer(*frame, frame->at("commandId"));
    auto answered = wait_reply(waiting);
    EXPECT_TRUE(answered.ok) << answered.value;
    // The test does not know the id the command made, so the prefix has to show that this is the
    // reply to its frame.
    EXPECT_TRUE(has_prefix(answered.value.get<std::string>(), "desktop_workspace_template_dependency_bindings_get"));
    ASSERT_EQ(answers.first.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answers.seen(), (std::vector<command_state::ValueOrError> { json(id) }));

    // A queue that stays full answers the queue's text, once.
    for (std::size_t i = 0; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(gateway.call("memory_list", "{}").ok);
    Answers refused;
    auto const refused_id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    send_workspace_query(*gateway.state, refused_id, frame_for(refused_id), refused.sink(), 100ms);
    ASSERT_EQ(refused.first.get_future().wait_for(5s), std::future_status::ready);
    // Longer than the 100 ms timeout, so a second answer from a reply deadline would show up in
    // the list.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(refused.seen(),
        (std::vector<command_state::ValueOrError> { std::unexpected("local Gateway command queue timed out") }));
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(RelayOnCaller, answers_on_the_callers_thread_and_hands_a_full_queue_to_a_worker)
{
    FakeGateway gateway;
    // No life has started, so the refusal comes on the calling thread and no worker is involved.
    auto refused = gateway.call("memory_list", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "local Gateway command channel is not ready");
    EXPECT_EQ(refused.thread, std::this_thread::get_id());

    gateway.start_life();
    // With room in the queue the answer is null, given on the caller's own thread as soon as the
    // frame is queued.
    for (std::size_t i = 0; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i) {
        auto queued = gateway.call("memory_list", "{}");
        ASSERT_TRUE(queued.ok) << queued.value;
        EXPECT_EQ(queued.value, nullptr);
        EXPECT_EQ(queued.thread, std::this_thread::get_id());
    }
    // The queue is full: the caller is not held, and the answer waits for room.
    auto started = std::chrono::steady_clock::now();
    auto waiting = gateway.start("memory_search", R"({"query":"late"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Taking one frame makes the room the search is waiting for. It is a memory.list, since the
    // search could not get in before it.
    auto oldest = gateway.next_frame();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->at("payload").at("name"), "memory.list");
    auto answered = wait_reply(waiting);
    EXPECT_TRUE(answered.ok) << answered.value;
    EXPECT_EQ(answered.value, nullptr);
    // The caller has long returned, so the answer can only come from another thread.
    EXPECT_NE(answered.thread, std::this_thread::get_id());
    // Nothing is lost or doubled: the handed-over frame comes last.
    for (std::size_t i = 1; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(gateway.next_frame());
    // One list frame was taken earlier and the loop took the others, so the search must now be the
    // last one.
    auto last = gateway.next_frame();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("payload").at("name"), "memory.search");
    EXPECT_TRUE(gateway.nothing_queued());
}

TEST(RelayOnCaller, a_queue_that_stays_full_rejects_with_the_time_out_text)
{
    FakeGateway gateway;
    gateway.start_life();
    for (std::size_t i = 0; i < gateway_runtime::COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(gateway.call("soul_read", "{}").ok);
    // Nobody takes a frame, so the send runs into the queue's own time-out. That has to come
    // within the 10 s of wait_reply, whose text would otherwise fail the check below.
    auto refused = gateway.call("soul_write", R"({"text":"t"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "local Gateway command queue timed out");
}

TEST(FailureReplies, a_record_that_cannot_be_written_is_replaced_by_the_writer_text)
{
    // The byte 0xff never occurs in valid UTF-8, so nlohmann throws when it writes the record. The
    // space after it matters: the "b" of "byte" is a hex digit and would become part of the
    // escape.
    auto reply = session_failure_reply(SessionQueryFailure { "c", "bad \xff byte", false });
    // The fallback is a plain text in place of the usual object, so its type is checked before it
    // is read as a string.
    ASSERT_TRUE(reply.is_string());
    EXPECT_NE(reply.get<std::string>().find("invalid UTF-8 byte"), std::string::npos) << reply;
    auto sent = send_failure_reply(gateway_runtime::send_acceptance::GatewaySendFailure::terminal("c", "m"));
    EXPECT_EQ(sent.dump(), R"({"code":"c","message":"m","retryable":false})");
}

} // namespace
} // namespace gateway_commands::testing
