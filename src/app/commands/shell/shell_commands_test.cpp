/*
 * Drives shell commands through the command table and checks the exact answer that comes back for
 * each. Two fakes stand in for the app shell and the tray: they record what a command asked of
 * them, and the app fake also returns a shadow result that a test can set. Each test builds its
 * own ManagedStates, so what one test manages is absent from the next. Most tests use
 * testing::call and look at the reply's ok flag and value; the last one calls dispatch with its
 * own Responder because it needs the answer as raw text.
 */
#include <gtest/gtest.h>

#include "shell_handle/app_handle.h"
#include "app/dispatch/state_types.h"
#include "app/dispatch/test_support.h"

namespace app {
namespace {

struct FakeApp : AppHandle {
    // Starts as success, since a default expected<void, ...> holds a value. A test assigns
    // std::unexpected to make later refreshes fail.
    std::expected<void, std::string> shadow = {};
    int refreshed = 0;
    std::expected<void, std::string> refresh_main_window_shadow() override
    {
        // Counted before the result is returned, so a refresh that fails is counted too.
        ++refreshed;
        return shadow;
    }
};

struct FakeTray : TrayState {
    std::vector<std::string> tooltips;
    std::vector<std::string> titles;
    std::expected<void, std::string> set_tooltip(std::string_view text) override
    {
        // Stores a copy, because the view is not sure to outlive the call.
        tooltips.emplace_back(text);
        return {};
    }
    std::expected<void, std::string> set_title(std::string_view text) override
    {
        titles.emplace_back(text);
        return {};
    }
    std::expected<void, std::string> set_toggle_text(std::string_view) override { return {}; }
};

TEST(ShellCommands, fixed_answers)
{
    ManagedStates states;
    EXPECT_EQ(testing::call(testing::command_table(), states, "ping", "{}").value, "pong");
    // The argument x is passed on purpose: an extra key must not change the answer.
    EXPECT_EQ(testing::call(testing::command_table(), states, "desktop_e2e_runtime_active", R"({"x":1})").value, false);
    EXPECT_EQ(testing::call(testing::command_table(), states, "template_dependency_sync_guard_version", "{}").value, 1);
}

TEST(ShellCommands, stop_process_answers_null_for_a_process_that_does_not_exist)
{
    ManagedStates states;
    // Above the kernel's largest pid, so no process can have it.
    auto reply = testing::call(testing::command_table(), states, "stop_process", R"({"pid":4194305})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
}

TEST(ShellCommands, set_task_notification_badge_shows_the_count_or_the_product_name)
{
    ManagedStates states;
    // Managed under the interface type, not as FakeApp, because commands ask for an AppHandle.
    states.manage<AppHandle>(std::make_shared<FakeApp>());
    // Without a tray there is nothing to change.
    EXPECT_EQ(testing::call(testing::command_table(), states, "set_task_notification_badge", R"({"count":3,"tooltip":"t"})").value, nullptr);

    auto tray = std::make_shared<FakeTray>();
    // The tray is managed only now, so the call above ran without one. The test keeps its own
    // pointer to read the records afterwards.
    states.manage<TrayState>(tray);
    EXPECT_EQ(testing::call(testing::command_table(), states, "set_task_notification_badge", R"({"count":3,"tooltip":" 3 tasks "})").value,
        nullptr);
    EXPECT_EQ(testing::call(testing::command_table(), states, "set_task_notification_badge", R"({"count":0,"tooltip":"ignored"})").value,
        nullptr);
    // Count 3 keeps the tooltip as sent, spaces included, and sets the title "3". Count 0 drops
    // the sent tooltip for the product name and clears the title.
    EXPECT_EQ(tray->tooltips, (std::vector<std::string> { " 3 tasks ", "Orvex" }));
    EXPECT_EQ(tray->titles, (std::vector<std::string> { "3", "" }));
}

TEST(ShellCommands, refresh_macos_window_shadow_passes_the_shell_failure_on)
{
    ManagedStates states;
    auto app = std::make_shared<FakeApp>();
    states.manage<AppHandle>(app);
    EXPECT_EQ(testing::call(testing::command_table(), states, "refresh_macos_window_shadow", "{}").value, nullptr);
    // Changed after one good call on the same app, so the failure must come from asking the shell
    // again.
    app->shadow = std::unexpected(std::string("macOS NSWindow handle is null"));
    auto reply = testing::call(testing::command_table(), states, "refresh_macos_window_shadow", "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "macOS NSWindow handle is null");
    // One good call and one failed call make two: a failure is not retried.
    EXPECT_EQ(app->refreshed, 2);
}

// Paths that no opener may be started for; nothing here reaches a child.
TEST(ShellCommands, open_path_commands_refuse_bad_paths_and_choices)
{
    ManagedStates states;
    std::string const missing = "/nonexistent-orvex-dir/notes.txt";
    // The NUL row gives the length 6 explicitly, for four characters, the NUL and the x; without
    // it the string would stop at "/tmp". The rows for "/" name a path that exists, so only the
    // option can be the reason for their refusal.
    struct Case {
        char const* command;
        nlohmann::json args;
        std::string error;
    } const cases[] = {
        { "open_path", { { "path", "" } }, "a path or URL must not be empty" },
        { "open_path", { { "path", std::string("/tmp\0x", 6) } }, "a path or URL must not contain a NUL character" },
        { "open_path", { { "path", "--help" } }, "a path or URL must not begin with \"-\"" },
        { "open_path", { { "path", missing } }, "The file " + missing + " does not exist." },
        { "open_path_with", { { "path", "" }, { "optionId", "reveal" } }, "a path or URL must not be empty" },
        { "open_path_with", { { "path", missing }, { "optionId", "default" } }, "The file " + missing + " does not exist." },
        { "open_path_with", { { "path", missing }, { "optionId", "reveal" } }, "The file " + missing + " does not exist." },
        { "open_path_with", { { "path", "/" }, { "optionId", "macos:path:***" } }, "open-with option is no longer available" },
        { "open_path_with", { { "path", "/" }, { "optionId", "macos:bundle:org.example.never" } },
            "open-with option is no longer available" },
    };
    for (auto const& c : cases) {
        // Dumping writes the NUL as a JSON escape, so it reaches the command inside the string
        // instead of cutting the text short.
        auto reply = testing::call(testing::command_table(), states, c.command, c.args.dump());
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value, c.error) << c.command << " " << c.args;
    }
}

TEST(ShellCommands, list_open_with_options_answers_records_with_their_keys_in_order)
{
    ManagedStates states;
    // The text as sent: a parsed value would sort the keys. It comes from a worker.
    auto text = std::make_shared<std::promise<std::string>>();
    Responder responder {
        .ok = [text](std::string answer) { text->set_value(std::move(answer)); },
        .ok_bytes = [](std::vector<std::uint8_t>) {},
        .fail = [text](std::string failure) { text->set_value("failed: " + failure); },
    };
    auto answered = text->get_future();
    dispatch(testing::command_table(), states, { "list_open_with_options", read_call_payload(R"({"path":"/nonexistent-orvex-dir/README"})") },
        std::move(responder));
    // The assertion ends the test on a timeout; otherwise get() would block for good when no
    // answer comes. An answer in bytes also ends here, as ok_bytes leaves the promise unset.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A path that does not exist still gets the reveal entry. A failure would show up here as text
    // starting with "failed: ".
    EXPECT_EQ(answered.get(), R"([{"id":"reveal","label":"Open in folder","kind":"folder","isDefault":false}])");
}

} // namespace
} // namespace app
