/*
 * Checks that a call gets one reply whichever way its responders end: answered through several
 * copies, dropped unanswered, or answered from several threads at once. Small sinks record or
 * count what reaches them.
 */
#include "platform/command.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

struct RecordingSink : ReplySink {
    std::vector<std::pair<bool, nlohmann::json>> replies;
    void send(bool ok, nlohmann::json value) override { replies.emplace_back(ok, std::move(value)); }
};

TEST(Responder, FirstAnswerWinsAcrossCopies)
{
    auto sink = std::make_shared<RecordingSink>();
    {
        // The inner scope ends both copies before the replies are counted, so an extra failure
        // sent by the last one would show up.
        Responder responder(sink);
        Responder copy = responder;
        copy.ok("pong");
        responder.fail("late");
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(sink->replies.size(), 1u);
    EXPECT_TRUE(sink->replies[0].first);
    EXPECT_EQ(sink->replies[0].second, "pong");
}

TEST(Responder, DroppedWithoutAnswerFailsTheCallOnce)
{
    auto sink = std::make_shared<RecordingSink>();
    {
        Responder responder(sink);
        Responder copy = responder;
    }
    ASSERT_EQ(sink->replies.size(), 1u);
    EXPECT_FALSE(sink->replies[0].first);
    EXPECT_EQ(sink->replies[0].second, "the command ended without a reply");
}

TEST(Responder, AnswersOnceWhenRacedFromThreads)
{
    for (int round = 0; round < 50; ++round) {
        struct CountingSink : ReplySink {
            std::atomic<int> count = 0;
            void send(bool, nlohmann::json) override { ++count; }
        };
        auto sink = std::make_shared<CountingSink>();
        {
            Responder responder(sink);
            std::vector<std::thread> threads;
            // Threads 1 and 3 answer ok while 0 and 2 fail, so both kinds compete; the 50 rounds
            // give different interleavings a chance.
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([responder, i] { i % 2 ? responder.ok(i) : responder.fail(i); });
            for (auto& thread : threads)
                thread.join();
        }
        EXPECT_EQ(sink->count.load(), 1);
    }
}

} // namespace
} // namespace platform
