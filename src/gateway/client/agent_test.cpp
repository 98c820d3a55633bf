/*
 * Checks the five relay builders against one table. families() restates each allow-list and its
 * refusal codes by hand, so a name dropped from a builder's list shows up as a failing row.
 * agent_rows() expands the table into accepted and refused calls, which expect_rows runs, and a
 * second test uses the same table to see which builder trims names.
 */
#include "gateway/client/agent.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

namespace {

using Relay = FrameResult (*)(std::string const&, nlohmann::json, std::string_view);

// One relay under test. The two codes are equal for the families that go through one shared check
// and differ for managed skills, where bad names and bad params are told apart.
struct Family {
    char const* name;
    // The builders share one signature, so a plain pointer holds any of them and can be compared
    // to find the managed skill builder.
    Relay relay;
    std::vector<char const*> allowed;
    char const* not_allowed;
    char const* params_invalid;
};

std::vector<Family> const& families()
{
    // Built once at the first call and kept until the program ends, so the returned reference
    // stays valid. The first name of each list also serves as the base for the near misses.
    static std::vector<Family> const list = {
        { "hook", build_hook_frame,
            { "hook.list", "hook.save", "hook.remove", "hook.set_enabled", "hook.records.get", "hook.records.query",
                "hook.records.clear", "hook.records.location", "hook.config.preview" },
            "hook.command_not_allowed", "hook.command_not_allowed" },
        { "agent", build_agent_frame,
            { "agent.steer", "agent.detail", "agent.resume", "agent.stop_all", "agent.stop_one", "agent.snapshot",
                "agent.config.list", "agent.send_message", "agent.question_list", "agent.question_answer" },
            "agent.command_not_allowed", "agent.command_not_allowed" },
        { "agent configuration", build_agent_config_frame,
            { "agent.config.list", "agent.config.save", "agent.config.test", "agent.config.remove",
                "agent.config.validate" },
            "agent_config.command_not_allowed", "agent_config.command_not_allowed" },
        { "scheduled task", build_scheduled_task_frame,
            { "scheduled_task.run", "scheduled_task.list", "scheduled_task.save", "scheduled_task.remove",
                "scheduled_task.run_get", "scheduled_task.history_list", "scheduled_task.history_remove",
                "scheduled_task.session_task", "scheduled_task.projects_sync", "scheduled_task.template_references",
                "scheduled_task.template_delete_begin", "scheduled_task.template_delete_finish" },
            "scheduled_task.command_not_allowed", "scheduled_task.command_not_allowed" },
        { "managed skill", build_managed_skill_frame,
            { "skills.inventory.list", "skills.inventory.detail", "skills.inventory.file", "skills.inventory.refresh",
                "skills.inventory.remove", "skills.inventory.set-enabled", "skills.package.stage",
                "skills.package.commit", "skills.package.replace", "skills.location.reveal", "skills.turn.preflight",
                "skills.collaboration.attach", "skills.collaboration.refresh", "skills.collaboration.publish",
                "skills.collaboration.withdraw", "skills.collaboration.apply-live" },
            "managed_skill.command_not_allowed", "managed_skill.params_invalid" },
    };
    return list;
}

// Names every family refuses: near misses of allowed names.
std::vector<std::string> near_misses(std::string const& allowed)
{
    // For "hook.list" the answers are "hook.list ", "hook.lis", "hook.listx" and "Hook.list".
    std::string capital = allowed;
    // Needs a name that starts with a lower-case ASCII letter: 'h' - 'a' + 'A' is 'H'.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    return { allowed + " ", allowed.substr(0, allowed.size() - 1), allowed + "x", capital };
}

} // namespace

std::vector<Row> agent_rows()
{
    // The rows' lambdas capture by value, because they are called after the loops that made them
    // have ended. Each holds its own copy of this string for the string_view argument to point
    // into.
    auto const id = std::string(COMMAND_ID);
    std::vector<Row> rows;
    for (auto const& family : families()) {
        // A local copy of the pointer lets the lambdas capture just that, not the whole Family
        // with its vector.
        auto const relay = family.relay;
        for (std::string const name : family.allowed) {
            // Only the top level has to be an object; the null and the empty array inside it must
            // come through. The expected text lists its keys sorted, as nlohmann::json keeps them.
            rows.push_back(sends(std::string(family.name) + " allows " + name,
                [=] { return relay(name, J(R"({"x":1,"nested":{"b":[],"a":null}})"), id); }, name,
                R"({"nested":{"a":null,"b":[]},"x":1})"));
            rows.push_back(refuses(std::string(family.name) + " refuses array params for " + name,
                [=] { return relay(name, J("[]"), id); }, family.params_invalid));
            // Null is not taken for an empty object.
            rows.push_back(refuses(std::string(family.name) + " refuses null params for " + name,
                [=] { return relay(name, J("null"), id); }, family.params_invalid));
        }
        // The params are a valid object here, so the name alone must cause the refusal.
        for (std::string const& name : near_misses(family.allowed.front())) {
            // The managed skill builder trims, which turns the name with a trailing space into an
            // allowed one. The other three near misses still apply to it.
            if (family.relay == build_managed_skill_frame && name == std::string(family.allowed.front()) + " ")
                continue;
            rows.push_back(refuses(std::string(family.name) + " refuses '" + name + "'",
                [=] { return relay(name, J("{}"), id); }, family.not_allowed));
        }
        // Both arguments are wrong. For managed skills this fixes the order of the checks, since
        // the code for the name has to win over the one for the params.
        rows.push_back(refuses(std::string(family.name) + " refuses another family's name with bad params",
            [=] { return relay("memory.write", J("[]"), id); }, family.not_allowed));
    }
    // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks, and the
    // frame must carry the bare name.
    rows.push_back(sends("managed skill name trimmed",
        [=] { return build_managed_skill_frame(" \u3000skills.inventory.list ", J(R"({"x":1})"), id); },
        "skills.inventory.list", R"({"x":1})"));
    // The agent list shares "agent.config.list" with the configuration list; this row shows that
    // the sharing stops there.
    rows.push_back(refuses("agent relay refuses agent.config.save",
        [=] { return build_agent_frame("agent.config.save", J("{}"), id); }, "agent.command_not_allowed"));
    // The near misses start from the first name of a list, "scheduled_task.run" here, so a prefix
    // of the later names needs its own row.
    rows.push_back(refuses("scheduled task prefix of the longest name",
        [=] { return build_scheduled_task_frame("scheduled_task.template_delete", J("{}"), id); },
        "scheduled_task.command_not_allowed"));
    rows.push_back(refuses("managed skill name off the list with bad params",
        [=] { return build_managed_skill_frame("skills.inventory.rename", J("[]"), id); },
        "managed_skill.command_not_allowed"));
    return rows;
}

namespace {

TEST(AgentRelays, follow_their_table)
{
    expect_rows(agent_rows());
}

TEST(AgentRelays, only_the_skill_relay_trims_names)
{
    for (auto const& family : families()) {
        // The near misses pad only the end; this pads both sides. One comparison then covers both
        // outcomes: acceptance by the managed skill builder and refusal by the others.
        auto const padded = family.relay(" " + std::string(family.allowed.front()) + " ", J("{}"), COMMAND_ID);
        EXPECT_EQ(padded.has_value(), family.relay == build_managed_skill_frame) << family.name;
    }
}

} // namespace

} // namespace frame_table
