/*
 * Checks the memory and profile frame builders against a table of calls, each with the command
 * name and params it must produce. memory_rows returns the table and the test passes it to
 * expect_rows. There are no refusal rows, because these builders return plain JSON and have no
 * error result.
 */
#include "gateway/client/memory.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_memory_client;

std::vector<Row> memory_rows()
{
    // Copied into every closure by [=], so the returned rows don't depend on this local.
    auto const id = std::string(COMMAND_ID);
    auto const none = std::nullopt;
    return {
        sends("write with the default type, trimmed description",
            [=] { return build_memory_write_frame(" n ", " body\n", none, "  about 我 ", id); }, "memory.write",
            R"({"body":" body\n","description":"about 我","name":" n ","type":"note"})"),
        sends("write with an empty type and a blank description",
            [=] { return build_memory_write_frame("", "", "", "\u3000", id); }, "memory.write",
            R"({"body":"","name":"","type":""})"),
        sends("write with a type as given", [=] { return build_memory_write_frame("n", "b", " Fact ", none, id); },
            "memory.write", R"({"body":"b","name":"n","type":" Fact "})"),
        sends("delete an empty slug", [=] { return build_memory_delete_frame("", id); }, "memory.delete", R"({"slug":""})"),
        sends("search", [=] { return build_memory_search_frame(" q\t\"x\" ", id); }, "memory.search",
            R"({"query":" q\t\"x\" "})"),
        sends("personality", [=] { return build_personality_write_frame(" 友好 ", id); }, "profile.personality.write",
            R"({"text":" 友好 "})"),
        sends("understand the user with a null profession and a blank workspace",
            [=] { return build_understand_user_run_frame(" r ", J("null"), "", false, " ", id); },
            "profile.understand_user.run",
            R"({"includeWorkspace":false,"profession":null,"requestId":" r ","scanScope":""})"),
        sends("understand the user with a workspace",
            [=] { return build_understand_user_run_frame("r", J(R"({"b":2,"a":1})"), "deep", true, " /ws ", id); },
            "profile.understand_user.run",
            R"({"includeWorkspace":true,"profession":{"a":1,"b":2},"requestId":"r","scanScope":"deep","workspace":"/ws"})"),
        sends("cancel understanding", [=] { return build_understand_user_cancel_frame("", id); },
            "profile.understand_user.cancel", R"({"requestId":""})"),
        sends("apply a proposal with edits", [=] { return build_rollup_proposal_apply_frame(" p ", " N ", " B ", id); },
            "memory.rollup_proposal.apply", R"({"editedBody":"B","editedName":"N","id":" p "})"),
        sends("apply a proposal with blank edits", [=] { return build_rollup_proposal_apply_frame("p", "", " ", id); },
            "memory.rollup_proposal.apply", R"({"id":"p"})"),
        sends("reject a proposal", [=] { return build_rollup_proposal_reject_frame("p", id); },
            "memory.rollup_proposal.reject", R"({"id":"p"})"),
    };
}

namespace {

TEST(MemoryFrames, follow_their_table)
{
    // A change in trimming or defaults in the builders shows up here as a row that no longer
    // matches.
    expect_rows(memory_rows());
}

} // namespace

} // namespace frame_table
