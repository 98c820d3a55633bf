// Command ids in their own binary: the counter is process-wide, and the
// first id of a process must end in "_1".

#include "gateway/client/envelope.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

using gateway_client::is_mcp_editable_command_id;
using gateway_client::next_gateway_command_id;

std::uint64_t now_millis()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// "cmd_<prefix>_<millis>_<n>" split into its time and counter.
std::pair<std::uint64_t, std::uint64_t> time_and_counter(std::string const& id, std::string_view prefix)
{
    // The prefix may hold underscores itself, so the known head is cut off before the time is
    // looked for. For "cmd_desktop_send_1700_1" the rest is "1700_1", which splits at index 4 into
    // 1700 and 1.
    std::string const head = "cmd_" + std::string(prefix) + "_";
    EXPECT_TRUE(id.starts_with(head)) << id;
    auto const rest = id.substr(head.size());
    auto const split = rest.find('_');
    EXPECT_NE(split, std::string::npos) << id;
    EXPECT_EQ(rest.find_first_not_of("0123456789_"), std::string::npos) << id;
    return { std::stoull(rest.substr(0, split)), std::stoull(rest.substr(split + 1)) };
}

TEST(CommandIds, first_id_of_a_process_ends_in_one)
{
    // The counter must still be zero, so no test that takes an id may run before this one. If one
    // did, the assertion stops here instead of giving a puzzling counter mismatch below.
    ASSERT_EQ(gateway_client::NEXT_GATEWAY_COMMAND_ID.load(), 0u) << "run this test in a fresh process";
    auto const before = now_millis();
    auto const id = next_gateway_command_id("desktop_send");
    auto const after = now_millis();
    auto const [millis, n] = time_and_counter(id, "desktop_send");
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(id.ends_with("_1"));
    // The clock readings on either side bound the time inside the id, so the check needs no fixed
    // tolerance.
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
}

TEST(CommandIds, ids_in_the_same_millisecond_differ_in_their_counter)
{
    // Two ids taken in a row can fall on either side of a millisecond boundary and then prove
    // nothing about the counter. Such pairs are skipped, and the first pair with equal times
    // settles the test.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto const first = next_gateway_command_id("p");
        auto const second = next_gateway_command_id("p");
        auto const [t1, n1] = time_and_counter(first, "p");
        auto const [t2, n2] = time_and_counter(second, "p");
        if (t1 != t2)
            continue;
        EXPECT_NE(first, second);
        // Exactly one apart, because no other thread takes ids while this test runs.
        EXPECT_EQ(n2, n1 + 1);
        return;
    }
    FAIL() << "no two ids were taken in the same millisecond";
}

TEST(CommandIds, prefix_is_taken_as_given)
{
    auto const id = next_gateway_command_id("a b_ü");
    EXPECT_TRUE(id.starts_with("cmd_a b_ü_")) << id;
    EXPECT_TRUE(next_gateway_command_id("").starts_with("cmd__"));
}

TEST(CommandIds, never_repeat_across_threads)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 20000;
    std::vector<std::vector<std::string>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread appends to its own slot, so no lock is needed. The outer vector has its full
        // size before the first thread starts, which keeps the references valid.
        threads.emplace_back([&slot = taken[t]] {
            slot.reserve(PER_THREAD);
            for (int i = 0; i < PER_THREAD; ++i)
                slot.push_back(next_gateway_command_id("desktop_workspace_status"));
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::set<std::string> ids;
    std::set<std::uint64_t> counters;
    for (auto const& slot : taken) {
        for (auto const& id : slot) {
            ids.insert(id);
            counters.insert(time_and_counter(id, "desktop_workspace_status").second);
        }
    }
    EXPECT_EQ(ids.size(), std::size_t(THREADS * PER_THREAD));
    // Counted apart from the ids, since those could differ by their time alone. 8 times 20000
    // calls must give 160000 distinct counters.
    EXPECT_EQ(counters.size(), std::size_t(THREADS * PER_THREAD));
}

TEST(CommandIds, editable_mcp_ids_are_recognised_by_their_exact_prefix)
{
    struct Case {
        char const* id;
        bool editable;
    };
    // The closing underscore belongs to the prefix and is what rejects "editablex" and
    // "editables". Nothing has to follow it, and neither capitals nor a leading blank is forgiven.
    Case const cases[] = {
        { "cmd_desktop_mcp_editable_1_1", true },
        { "cmd_desktop_mcp_editable_", true },
        { "cmd_desktop_mcp_editable", false },
        { "cmd_desktop_mcp_editablex_1_1", false },
        { "cmd_desktop_mcp_editables_1_1", false },
        { "cmd_desktop_mcp_1_1", false },
        { "CMD_DESKTOP_MCP_EDITABLE_1_1", false },
        { " cmd_desktop_mcp_editable_1_1", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_mcp_editable_command_id(c.id), c.editable) << c.id;
    // Ties the recogniser to the ids really generated, so a change in the id format on one side
    // only would fail here.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(is_mcp_editable_command_id(next_gateway_command_id("desktop_mcp_editable")));
}

} // namespace
