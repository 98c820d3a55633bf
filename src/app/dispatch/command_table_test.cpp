/*
 * Checks the complete command table as the program builds it. The tests share one table, count its
 * commands by kind and owner, and check the rules for declaring inputs. The last test turns the
 * table into a manifest and compares that with the stored one, so a change to a command's inputs
 * must reach both.
 */
#include "app/dispatch/command_table.h"

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/dispatch/manifest.h"

namespace app {
namespace {

// Built on the first call and then shared; the tests only read it.
const CommandTable& table()
{
    static const CommandTable TABLE = build_command_table();
    return TABLE;
}

TEST(CommandTable, holds_198_asynchronous_and_71_synchronous_commands)
{
    std::size_t async = 0;
    std::size_t sync = 0;
    for (const CommandSpec& spec : table().commands())
        ++(spec.kind == CommandKind::Async ? async : sync);
    EXPECT_EQ(async, 198u);
    EXPECT_EQ(sync, 71u);
    EXPECT_EQ(table().commands().size(), 269u);
}

TEST(CommandTable, each_subsystem_owns_its_share)
{
    std::map<std::string_view, std::pair<int, int>> counts;
    for (const CommandSpec& spec : table().commands()) {
        // A new owner starts at zero for both counts, so an owner missing from the expected list
        // fails the comparison too.
        auto& [async, sync] = counts[spec.owner];
        ++(spec.kind == CommandKind::Async ? async : sync);
    }
    // Asynchronous count first, synchronous second. The columns add up to the 198 and 71 checked
    // above, so a new command changes both tests.
    std::map<std::string_view, std::pair<int, int>> expected {
        { "shell", { 0, 18 } },
        { "gateway_runtime", { 0, 1 } },
        { "chat_session", { 29, 0 } },
        { "workspace", { 80, 3 } },
        { "auth", { 13, 8 } },
        { "services", { 42, 7 } },
        { "template_store", { 5, 0 } },
        { "template_import", { 11, 0 } },
        { "template_maintenance", { 7, 0 } },
        { "updates", { 0, 8 } },
        { "desktop", { 11, 26 } },
    };
    EXPECT_EQ(counts, expected);
}

TEST(CommandTable, inputs_follow_the_table_conventions)
{
    for (const CommandSpec& spec : table().commands()) {
        EXPECT_GE(spec.name.size(), 4u) << spec.name;
        EXPECT_LE(spec.name.size(), 53u) << spec.name;
        // Native inputs come first, and no key or parameter is declared twice.
        bool page_seen = false;
        std::set<std::string_view> page_keys;
        std::set<std::string_view> params;
        for (const InputSpec& input : spec.inputs) {
            if (input.source == InputSource::Page) {
                page_seen = true;
                EXPECT_TRUE(page_keys.insert(input.name).second) << spec.name << " " << input.name;
                // A record spec must be present for Record and Records inputs and absent for other
                // types.
                EXPECT_EQ(input.record != nullptr, input.type == ArgType::Record || input.type == ArgType::Records)
                    << spec.name << " " << input.name;
            } else {
                // Inputs are read in listed order, so with states and the handle first, a page
                // argument is not reached until those have been read.
                EXPECT_FALSE(page_seen) << spec.name << ": " << input.name << " after a page argument";
                EXPECT_TRUE(params.insert(input.name).second) << spec.name << " " << input.name;
            }
        }
    }
}

// The manifest in the tree and the table describe the same commands.
TEST(CommandManifest, matches_the_table_in_both_directions)
{
    std::ifstream file(ORVEX_COMMAND_MANIFEST);
    ASSERT_TRUE(file) << "cannot read " << ORVEX_COMMAND_MANIFEST;
    // Ordered JSON keeps keys as they stand in the file, so the dumps compared below are sensitive
    // to key order.
    nlohmann::ordered_json stored = nlohmann::ordered_json::parse(file);
    nlohmann::ordered_json built = command_manifest(table());

    // Keying by name lets a difference be reported against its command, even when commands have
    // moved.
    std::map<std::string, nlohmann::ordered_json> stored_by_name;
    for (auto& command : stored["commands"])
        stored_by_name[command["name"].get<std::string>()] = command;
    std::map<std::string, nlohmann::ordered_json> built_by_name;
    for (auto& command : built["commands"])
        built_by_name[command["name"].get<std::string>()] = command;

    for (auto& [name, command] : built_by_name) {
        auto it = stored_by_name.find(name);
        if (it == stored_by_name.end())
            ADD_FAILURE() << name << " is in the table but not in the manifest";
        else
            EXPECT_EQ(it->second.dump(), command.dump()) << name << " differs";
    }
    for (auto& [name, command] : stored_by_name) {
        if (!built_by_name.contains(name))
            ADD_FAILURE() << name << " is in the manifest but not in the table";
    }
    // Whole dumps also catch what the maps by name lose, such as two commands having swapped
    // places.
    EXPECT_EQ(stored["records"].dump(), built["records"].dump());
    EXPECT_EQ(stored.dump(), built.dump()) << "order or layout differs; regenerate with `invoke --manifest`";
}

} // namespace
} // namespace app
