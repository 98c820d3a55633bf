/*
 * Exercises the tables that pair a waiting command with its reply, mostly on local tables and in
 * one thread, where a zero or short wait is enough to see the outcome. The recurring rule is that
 * an entry leaves the table with its answer, with its Wait or with its replacement, whichever
 * comes first. The storm test applies that rule to the process-wide tables from many threads. The
 * last tests cover the failure JSON and the recognition of session command ids.
 */
#include "gateway/runtime/pending_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace command_state {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reply stays readable after its entry is gone, because resolve removes the entry and then
// sends into the channel that the Wait reads. A zero wait suffices since the send is done when
// resolve returns.
TEST(PendingTables, ResolveDeliversOnceAndRemovesTheEntry)
{
    PendingMap<ValueOrError> table;
    auto wait = table.insert("cmd_a_1");
    EXPECT_TRUE(table.resolve("cmd_a_1", json(1)));
    EXPECT_FALSE(table.resolve("cmd_a_1", json(2))) << "the second reply finds no entry";
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(wait.receive_for(0s).value(), ValueOrError(json(1)));
    wait.clear();
    EXPECT_EQ(wait.receive_for(0s).error(), runtime::ReceiveError::Closed);
}

// clear is the command giving up first. The later resolve finds no entry and returns false, and a
// receive on the cleared Wait reports Closed instead of sitting out its second.
TEST(PendingTables, ClearBeforeReplyClosesTheChannelAndDropsTheReply)
{
    PendingMap<json> table;
    auto wait = table.insert("cmd_b_1");
    wait.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.resolve("cmd_b_1", json(1)));
    EXPECT_EQ(wait.receive_for(1s).error(), runtime::ReceiveError::Closed);
}

TEST(PendingTables, ReplacedWaiterSeesItsChannelClosedAndLeavesTheNewOne)
{
    PendingSlot<ValueOrError> slot;
    auto earlier = slot.insert("cmd_desktop_config_get_1_1");
    auto later = slot.insert("cmd_desktop_config_get_1_2");
    // Closed rather than TimedOut: the second insert dropped the first sender, so the replaced
    // command learns at once that no reply will come.
    EXPECT_EQ(earlier.receive_for(1s).error(), runtime::ReceiveError::Closed);
    earlier.clear();
    EXPECT_EQ(slot.size(), 1u) << "the earlier command's leaving keeps the later one waiting";
    EXPECT_FALSE(slot.resolve("cmd_desktop_config_get_1_1", json("late"))) << "the replaced command's reply is no one's";
    EXPECT_TRUE(slot.resolve("cmd_desktop_config_get_1_2", std::unexpected(std::string("failed"))));
    EXPECT_EQ(later.receive_for(0s).value(), ValueOrError(std::unexpected(std::string("failed"))));

    // Both waiters use the key "same", so removal by id alone would not do: when the first Wait is
    // destroyed below, it must leave the second one's entry in place for the resolve that follows.
    PendingMap<json> table;
    auto first = table.insert("same");
    auto second = table.insert("same");
    EXPECT_EQ(first.receive_for(1s).error(), runtime::ReceiveError::Closed);
    { auto gone = std::move(first); }
    EXPECT_TRUE(table.resolve("same", json("x")));
    EXPECT_EQ(second.receive_for(0s).value(), json("x"));
}

// The slot completes only the command that parked it: a late reply to an
// earlier request, or a reply to another command of the family, is nobody's.
TEST(PendingTables, SlotAnswersOnlyTheCommandThatWaits)
{
    PendingSlot<json> slot;
    auto wait = slot.insert("cmd_desktop_runtime_deps_status_1_2");
    for (auto const* other : { "cmd_desktop_runtime_deps_status_1_1", "cmd_desktop_runtime_deps_gc_1_3", "" })
        EXPECT_FALSE(slot.resolve(other, json(other))) << other;
    // TimedOut, not Closed, shows that the refused replies left the waiter parked with its channel
    // open.
    EXPECT_EQ(wait.receive_for(0s).error(), runtime::ReceiveError::TimedOut);
    EXPECT_TRUE(slot.resolve("cmd_desktop_runtime_deps_status_1_2", json("own")));
    EXPECT_EQ(wait.receive_for(0s).value(), json("own"));
    EXPECT_EQ(slot.size(), 0u);
}

// Leaving the inner scope destroys the Wait without a clear, and that alone must remove the entry.
TEST(PendingTables, ReplyToAWaiterThatGaveUpIsDropped)
{
    PendingMap<json> table;
    {
        auto wait = table.insert("cmd_c_1");
    }
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.resolve("cmd_c_1", json(1)));
}

// Many commands wait at once; most time out, some are answered while others
// give up. However each wait ends, its entry goes with it.
TEST(PendingTables, NoEntryOutlivesItsWaitUnderAStormOfTimeOuts)
{
    constexpr int THREADS = 16;
    constexpr int WAITS = 200;
    // Tells the router to finish. It is set only after the commands are joined, so replies keep
    // racing with the waits for as long as there are any.
    std::atomic<bool> stop { false };
    std::thread router([&] {
        int n = 0;
        while (!stop.load()) {
            // Runs through the same 16 * 200 = 3200 ids that the commands use, in its own rhythm,
            // so a reply may come before the insert, during the wait or after the waiter has left.
            auto const id = "cmd_desktop_workspace_" + std::to_string(n++ % (THREADS * WAITS));
            PENDING_WORKSPACE_RESPONSE.resolve(id, json(n));
            PENDING_SESSION_RESPONSE.resolve("cmd_desktop_session_list_" + std::to_string(n % 50), json(n));
            PENDING_CONFIG_RESPONSE.resolve("cmd_desktop_config_get_" + std::to_string(n % 50), json(n));
        }
    });
    std::vector<std::thread> commands;
    for (int t = 0; t < THREADS; ++t) {
        commands.emplace_back([t] {
            for (int i = 0; i < WAITS; ++i) {
                // Unique across threads: thread 2 at step 5 uses 2 * 200 + 5 = 405. The session
                // ids below repeat from 0 to 49 in each thread and the config slot holds a single
                // waiter, so there the threads also replace one another's entries.
                auto const id = "cmd_desktop_workspace_" + std::to_string(t * WAITS + i);
                auto wait = PENDING_WORKSPACE_RESPONSE.insert(id);
                auto session = PENDING_SESSION_RESPONSE.insert("cmd_desktop_session_list_" + std::to_string(i % 50));
                auto config = PENDING_CONFIG_RESPONSE.insert("cmd_desktop_config_get_" + std::to_string(i % 50));
                (void)wait.receive_for(std::chrono::microseconds(50 * (i % 3)));
                if (i % 7 == 0)
                    continue; // the command returns early; its Waits still leave
                (void)session.receive_for(0s);
                (void)config.receive_for(0s);
            }
        });
    }
    for (auto& thread : commands)
        thread.join();
    stop = true;
    router.join();
    // The counts are read after both joins, when no Wait of this test is left. The tables belong
    // to the whole process, so a waiter parked elsewhere would also show up here.
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
    EXPECT_EQ(PENDING_CONFIG_RESPONSE.size(), 0u);
}

TEST(PendingTables, SessionFailureJsonKeepsFieldOrder)
{
    // Comparing the whole text also catches a member that was renamed, added or lost.
    EXPECT_EQ(to_json(SessionQueryFailure { "z", "m", true }).dump(), R"({"code":"z","message":"m","retryable":true})");
}

TEST(PendingTables, SessionPrefixes)
{
    // A kind counts only with its closing underscore, so "display_content_" passes with nothing
    // after it while "list" fails. The prefix must stand at the very start, which rules out
    // "xcmd_", and "sessions_" breaks it too.
    std::vector<std::pair<std::string, bool>> const cases = {
        { "cmd_desktop_session_display_page_1_1", true }, { "cmd_desktop_session_display_search_1", true },
        { "cmd_desktop_session_display_content_", true }, { "cmd_desktop_session_display_context_1", true },
        { "cmd_desktop_session_load_1", true }, { "cmd_desktop_session_list_1", true },
        { "cmd_desktop_session_reset_1", true }, { "cmd_desktop_session_create_1", true },
        { "cmd_desktop_session_update_1", true }, { "cmd_desktop_session_list", false },
        { "cmd_desktop_session_", false }, { "cmd_desktop_session_delete_1", false },
        { "xcmd_desktop_session_list_1", false }, { "cmd_desktop_sessions_list_1", false },
    };
    for (auto const& [id, session] : cases)
        EXPECT_EQ(gateway_runtime::is_session_command_id(id), session) << id;
    EXPECT_TRUE(gateway_runtime::is_session_display_command_id("cmd_desktop_session_display_page_1"));
    EXPECT_FALSE(gateway_runtime::is_session_display_command_id("cmd_desktop_session_list_1"));
}

} // namespace
} // namespace command_state
