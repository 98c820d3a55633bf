/*
 * Drives dispatch with small tables made in each test and checks which reply function is called,
 * with what, and on which thread. Bodies that must still be running while the test looks on are
 * parked in a Gate. Tests with asynchronous bodies wait for the reply before they end, because the
 * bodies and responders refer to the test's locals.
 */
#include "app/dispatch/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/dispatch/command_call.h"
#include "app/dispatch/test_support.h"

namespace app {
namespace {

// A gate that bodies wait on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    // Counts the caller in before it blocks, so the test can tell that a body has arrived. Once
    // the gate is open, later arrivals go straight through.
    void pass()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        // Bodies and the test wait on the same condition variable for different things, so all
        // waiters are woken and recheck their own condition.
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }

    // Gives up after ten seconds and returns false, so a body that never starts fails the test
    // instead of hanging it.
    bool wait_for_waiting(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
    }

    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(Dispatcher, a_slow_asynchronous_body_does_not_delay_a_later_synchronous_call)
{
    Gate gate;
    std::atomic<std::thread::id> sync_thread;
    CommandTable table;
    // Neither a thread nor `later` is given, so this asynchronous command goes to a spawned task.
    table.add({ "slow_async", CommandKind::Async, "test", { arg::text("name") }, [&](CommandCall&) -> CommandResult {
                   gate.pass();
                   return nlohmann::json("slow done");
               } });
    table.add({ "quick_sync", CommandKind::Sync, "test", {}, [&](CommandCall&) -> CommandResult {
                   sync_thread = std::this_thread::get_id();
                   return nlohmann::json("quick");
               } });
    ManagedStates states;

    std::promise<testing::Reply> slow_reply;
    Responder slow {
        .ok = [&](std::string text) {
            slow_reply.set_value({ true, true, nlohmann::json::parse(text), std::this_thread::get_id() });
        },
        .ok_bytes = {},
        .fail = [&](std::string text) {
            slow_reply.set_value({ true, false, nlohmann::json::parse(text), std::this_thread::get_id() });
        },
    };
    ASSERT_TRUE(dispatch(table, states, { "slow_async", read_call_payload(R"({"name":"n"})") }, slow));
    // Without this wait the quick call might finish before the slow body had started, and the test
    // would prove nothing.
    ASSERT_TRUE(gate.wait_for_waiting(1));

    // The slow body is parked; the synchronous call is answered at once on this thread.
    auto quick = testing::call(table, states, "quick_sync", "{}");
    EXPECT_EQ(quick.value, "quick");
    EXPECT_EQ(quick.thread, std::this_thread::get_id());
    EXPECT_EQ(sync_thread.load(), std::this_thread::get_id());

    // Has to come before the wait on the future, as the body cannot return while the gate is shut.
    gate.release();
    auto answered = slow_reply.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = answered.get();
    EXPECT_EQ(reply.value, "slow done");
    EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST(Dispatcher, asynchronous_calls_read_their_arguments_in_the_task)
{
    CommandTable table;
    table.add({ "needs_name", CommandKind::Async, "test", { arg::text("name") },
        [](CommandCall&) -> CommandResult { return nlohmann::json(nullptr); } });
    ManagedStates states;
    auto reply = testing::call(table, states, "needs_name", "{}");
    EXPECT_TRUE(reply.handled);
    // The body ignores its inputs, so this text can only come from reading them; the thread check
    // below shows the reading took place in the task.
    EXPECT_EQ(reply.value, "invalid args `name` for command `needs_name`: command needs_name missing required key name");
    EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST(Dispatcher, asynchronous_bodies_run_concurrently_without_a_cap)
{
    constexpr int CALLS = 24;
    Gate gate;
    CommandTable table;
    table.add({ "parked", CommandKind::Async, "test", {}, [&](CommandCall&) -> CommandResult {
                   gate.pass();
                   return nlohmann::json(true);
               } });
    ManagedStates states;
    std::atomic<int> answered = 0;
    for (int i = 0; i < CALLS; ++i) {
        Responder responder { .ok = [&](std::string) { ++answered; }, .ok_bytes = {}, .fail = [&](std::string) {} };
        dispatch(table, states, { "parked" }, responder);
    }
    // All 24 bodies must be parked at once. With a cap of 8, say, the count would stop at 8 and
    // this would time out.
    EXPECT_TRUE(gate.wait_for_waiting(CALLS));
    gate.release();
    // Replies are sent after the bodies pass the gate, so the count is polled, 1000 times 10 ms or
    // about ten seconds at most. A rejected call adds nothing and leaves it short.
    for (int i = 0; i < 1000 && answered < CALLS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered.load(), CALLS);
}

TEST(Dispatcher, a_throwing_body_still_gets_one_rejection)
{
    CommandTable table;
    table.add({ "throws", CommandKind::Sync, "test", {}, [](CommandCall&) -> CommandResult {
                   // Parsing an unfinished object throws, which stands in for a library exception
                   // escaping a body; run_body puts the command name in front of its message.
                   return nlohmann::json::parse("{");
               } });
    ManagedStates states;
    auto reply = testing::call(table, states, "throws", "{}");
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("throws failed: ")) << reply.value;
}

TEST(Dispatcher, binary_answers_go_to_the_bytes_reply)
{
    CommandTable table;
    table.add({ "image", CommandKind::Sync, "test", {},
        [](CommandCall&) -> CommandResult { return BinaryAnswer { { 0xFF, 0xD8 } }; } });
    ManagedStates states;
    std::vector<std::uint8_t> got;
    // The other two functions are left empty, and calling an empty std::function throws, so a
    // reply sent the wrong way fails the test.
    Responder responder { .ok = {}, .ok_bytes = [&](std::vector<std::uint8_t> bytes) { got = bytes; }, .fail = {} };
    EXPECT_TRUE(dispatch(table, states, { "image" }, responder));
    EXPECT_EQ(got, (std::vector<std::uint8_t> { 0xFF, 0xD8 }));
}

TEST(Dispatcher, serialized_answers_pass_through_unchanged)
{
    CommandTable table;
    table.add({ "listing", CommandKind::Sync, "test", {},
        [](CommandCall&) -> CommandResult { return SerializedJson { R"({"bytes":[1,2,3]})" }; } });
    ManagedStates states;
    std::string got;
    Responder responder { .ok = [&](std::string text) { got = text; }, .ok_bytes = {}, .fail = {} };
    dispatch(table, states, { "listing" }, responder);
    // The text must arrive byte for byte, without being parsed and written again.
    EXPECT_EQ(got, R"({"bytes":[1,2,3]})");
}

TEST(Dispatcher, reply_text_replaces_invalid_utf8)
{
    // The byte FF cannot occur in UTF-8 and comes out as EF BF BD, the encoding of U+FFFD.
    EXPECT_EQ(reply_text(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
    // Plain nlohmann::json sorts object keys, so `a` precedes `b` although it was given second.
    EXPECT_EQ(reply_text(nlohmann::json { { "b", 1 }, { "a", nullptr } }), R"({"a":null,"b":1})");
}

} // namespace
} // namespace app
