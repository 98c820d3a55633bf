/*
 * Runs the setup step and its parts against a fake application and services that record their
 * calls. The services append to one list, which makes the order of tray, shortcut and Gateway
 * comparable, and two error strings make the tray or the shortcut fail on demand. Results are read
 * back from the managed states, the fake's events and the log. The notification tests replace
 * sources and a click route that live outside the fixture, and clear them before the objects they
 * refer to are gone.
 */
#include "app/setup/setup_step.h"

#include "app/commands/shell/log_commands.h"

#include "app/dispatch/state_types.h"
#include "shell_handle/fake_app_for_test.h"
#include "marketplace/template_upload_registry.h"
#include "gateway/runtime/state.h"
#include "runtime/bounded_queue.h"
#include "knowledge/knowledge_upload_registry.h"
#include "logging/log_test_support.h"
#include "notifications/availability.h"
#include "notifications/scripted_center_for_test.h"
#include "notifications/task_events.h"
#include "renderer_fs/renderer_fs_access.h"
#include "screenshot_capture/screenshot_capture_manager.h"
#include "template_package_broker/store/broker_state.h"

#include <gtest/gtest.h>

namespace setup {
namespace {

using setup::testing::FakeApp;
using setup::testing::FakeTray;

class SetupStepTest : public logging::testing::LogTest {
protected:
    // The lambdas read the error strings when they are called, not when this returns. An empty
    // string means success.
    SetupServices services()
    {
        return {
            .create_tray = [this](windows_tray::TrayMenu) -> std::expected<std::shared_ptr<app::TrayState>, std::string> {
                steps.push_back("tray");
                if (!tray_error.empty())
                    return std::unexpected(tray_error);
                return tray;
            },
            .register_shortcut = [this](std::string const& shortcut) -> std::expected<void, std::string> {
                steps.push_back("shortcut " + shortcut);
                if (!shortcut_error.empty())
                    return std::unexpected(shortcut_error);
                return {};
            },
            .start_gateway = [this](std::shared_ptr<gateway_runtime::GatewayRuntimeState> state) {
                // Records the state and starts no process, which is why the first test still finds
                // the status Initializing.
                steps.push_back("gateway");
                started = state;
            },
        };
    }

    // Gives the event names in file order, so a test can compare the whole sequence. An entry
    // without an event appears as an empty string instead of being dropped.
    std::vector<std::string> log_events()
    {
        std::vector<std::string> events;
        for (auto const& line : logging::testing::read_log_lines(logs()))
            events.push_back(nlohmann::json::parse(line).value("event", ""));
        return events;
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::string tray_error;
    std::string shortcut_error;
    std::vector<std::string> steps;
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> started;
    app::ManagedStates states;
};

TEST_F(SetupStepTest, RegistersEveryStateThenTheShortcutThenStartsTheGateway)
{
    ASSERT_TRUE(run_setup_step(states, app, services()));
    // Only the three services write to this list. The delegate and the states come earlier in the
    // step but leave no entry here.
    EXPECT_EQ(steps, (std::vector<std::string>{"tray", "shortcut CommandOrControl+Shift+2", "gateway"}));
    EXPECT_EQ(states.get<app::AppHandle>(), app);
    EXPECT_EQ(states.get<app::TrayState>(), tray);
    ASSERT_NE(states.get<app::ExitOnCloseState>(), nullptr);
    EXPECT_FALSE(states.get<app::ExitOnCloseState>()->exit_on_close());
    ASSERT_NE(states.get<app::ExternalPathOpener>(), nullptr);
    EXPECT_TRUE(states.get<app::ExternalPathOpener>()->open);
    auto gateway = states.get<gateway_runtime::GatewayRuntimeState>();
    ASSERT_NE(gateway, nullptr);
    // The supervisor must get the very object that commands look up, not a second runtime state.
    EXPECT_EQ(started, gateway);
    EXPECT_EQ(gateway->snapshot().status, gateway_runtime::GatewayStatus::Initializing);
    // Nothing resets the stored handle, so this holds only if no earlier test in the same process
    // has set one.
    EXPECT_EQ(macos_app_handle(), app);
    // The test program runs outside an application bundle, hence the skipped delegate. It comes
    // first because the step tries the delegate before the shortcut.
    EXPECT_EQ(log_events(), (std::vector<std::string>{"notification.macos.delegate_skipped_disabled", "shortcut.registered"}));
}

TEST_F(SetupStepTest, TheStatesOfLaterSubsystemsAreRegisteredEmpty)
{
    // Registration is called on its own, without a tray or services, as these states need neither.
    register_managed_states(states, app);

    // The keys commands declare find what the step registered.
    for (app::StateKey key : { app::states::RENDERER_FS_ACCESS, app::states::GATEWAY_RUNTIME, app::states::SCREENSHOT_CAPTURE,
             app::states::TEMPLATE_UPLOADS, app::states::KNOWLEDGE_UPLOADS, app::states::TEMPLATE_BROKER, app::states::APP_HANDLE })
        EXPECT_NE(states.find(key.id), nullptr) << key.type_name;

    auto files = states.get<RendererFsAccess>();
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->state.allowed_files.empty());
    EXPECT_TRUE(files->state.read_roots.empty());
    EXPECT_FALSE(files->state.workspace_root);

    auto screenshots = states.get<screenshot_capture::ScreenshotCaptureManager>();
    ASSERT_NE(screenshots, nullptr);
    EXPECT_EQ(screenshots->active, nullptr);
    EXPECT_TRUE(screenshots->monitor_cache.empty());
    EXPECT_FALSE(screenshots->operation_in_progress);

    auto broker = states.get<template_package_broker::TemplatePackageBrokerState>();
    ASSERT_NE(broker, nullptr);
    EXPECT_TRUE(broker->managed.empty());
    EXPECT_TRUE(broker->prepared_publish.empty());
    EXPECT_EQ(broker->connector_preview, nullptr);

    // Two registries: an id opened for a template upload is unknown to the
    // knowledge uploads.
    auto template_uploads = states.get<auth_nemora::TemplateUploadCancellationRegistry>();
    auto knowledge_uploads = states.get<knowledge_object_storage::KnowledgeUploadCancellationRegistry>();
    ASSERT_NE(template_uploads, nullptr);
    ASSERT_NE(knowledge_uploads, nullptr);
    EXPECT_TRUE(template_uploads->signals.empty());
    template_uploads->signals.emplace("publish-0123456789abcdef", runtime::make_watch(false).first);
    EXPECT_TRUE(knowledge_uploads->signals.empty());
}

TEST_F(SetupStepTest, GatewayEventsReachEveryWindowThroughTheHandle)
{
    register_managed_states(states, app);
    // The nested braces build the object {"pid": 7}: nlohmann::json reads a list of pairs that
    // each begin with a string as an object, not as an array.
    gateway_runtime::emit_gateway_event(*states.get<gateway_runtime::GatewayRuntimeState>(), "gateway:ready", {{"pid", 7}});
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].first, "gateway:ready");
    EXPECT_EQ(app->events[0].second, (nlohmann::json{{"pid", 7}}));
}

TEST_F(SetupStepTest, ExecutionRequestsOfTheGatewayAreServedAndALifesEndCancelsThem)
{
    register_managed_states(states, app);
    auto gateway = states.get<gateway_runtime::GatewayRuntimeState>();
    // The test keeps the receiving end and gives the sender to the runtime state, so whatever is
    // answered to the Gateway can be read here without a process.
    auto [sender, receiver] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
    gateway->set_command_tx(std::move(sender));
    // The request below is admitted under the same pid, 42, so it comes from the process marked
    // ready here.
    gateway->mark_ready(42, "node", "/gw.js");
    // Takes the consumer out of the table and calls it directly, in place of a frame arriving from
    // the Gateway.
    auto admit = gateway->frame_consumers().get(gateway_runtime::FrameConsumer::ExecutionRequest);
    ASSERT_TRUE(admit);
    EXPECT_TRUE(gateway->frame_consumers().get(gateway_runtime::FrameConsumer::ExecutionCancel));
    std::string const id = "texec_" + std::string(32, 'a');
    admit(42, { { "type", "control" }, { "name", "template.execution.request" }, { "requestId", id },
                  { "operation", "capabilities" }, { "profileId", "u1" }, { "companyId", "c1" } });
    // Nobody is signed in here, which the Gateway learns only as a failure.
    auto const answer = receiver.receive_for(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    // The text can be compared exactly because nlohmann::json keeps object keys sorted: error,
    // name, ok, requestId, type, whatever order they were added in.
    EXPECT_EQ(*answer, R"({"error":{"code":"template.package.prepare_failed"},"name":"template.execution.result","ok":false,"requestId":")"
            + id + R"(","type":"control"})");
    EXPECT_TRUE(gateway_supervisor_options().process_ended);
}

TEST_F(SetupStepTest, TrayFailureEndsTheStepBeforeTheShortcutAndTheGateway)
{
    tray_error = "no tray";
    auto outcome = run_setup_step(states, app, services());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "no tray");
    EXPECT_EQ(steps, std::vector<std::string>{"tray"});
    // States registered before the tray remain after the failure; only the tray itself is missing.
    EXPECT_NE(states.get<gateway_runtime::GatewayRuntimeState>(), nullptr);
    EXPECT_EQ(states.get<app::TrayState>(), nullptr);
}

TEST_F(SetupStepTest, ShortcutFailureIsReportedAndSetupGoesOn)
{
    shortcut_error = "the key combination is held by another program";
    logging::testing::StderrCapture err;
    ASSERT_TRUE(run_setup_step(states, app, services()));
    // The Gateway start comes after the failed shortcut in the list, so the failure did not end
    // the step.
    EXPECT_EQ(steps.back(), "gateway");
    EXPECT_NE(err.text().find("Failed to register global shortcut Cmd+Shift+2: the key combination is held by another program\n"),
        std::string::npos);
    EXPECT_EQ(log_events(), (std::vector<std::string>{"notification.macos.delegate_skipped_disabled", "shortcut.register_failed"}));
    // The shortcut's outcome is the last thing the step logs, so its entry is the final line.
    auto entry = nlohmann::json::parse(logging::testing::read_log_lines(logs()).back());
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["message"], "Failed to register Cmd/Ctrl+Shift+2: the key combination is held by another program");
}

TEST_F(SetupStepTest, TheFirstApplicationHandleStays)
{
    // The second call offers a different handle and must change nothing. As the handle outlives a
    // test, this one too needs a process in which none was set before.
    set_macos_app_handle(app);
    set_macos_app_handle(std::make_shared<FakeApp>());
    EXPECT_EQ(macos_app_handle(), app);
}

TEST_F(SetupStepTest, the_notification_delegate_is_installed_inside_a_bundle_and_start_up_goes_on_without_it)
{
    // The first flag picks the executable's path, the second whether the source yields a centre or
    // null. The message is compared with the first log line, which the delegate attempt writes.
    struct Case {
        bool bundle;
        bool centre;
        std::vector<std::string> events;
        std::string message;
    };
    // With a bundle but no centre the install is tried and fails. With a centre but no bundle it
    // is not tried at all, so the centre's delegate must stay null.
    Case const cases[] = {
        { true, true, { "notification.macos.delegate_installed", "notification.macos.authorization_status", "shortcut.registered" },
            "Installed macOS UNUserNotificationCenter delegate during setup" },
        { true, false, { "notification.macos.delegate_install_failed", "shortcut.registered" },
            "Failed to install macOS notification delegate during setup: failed to access UNUserNotificationCenter" },
        { false, true, { "notification.macos.delegate_skipped_disabled", "shortcut.registered" },
            "Native macOS task notifications require an application bundle" },
    };
    for (auto const& c : cases) {
        // A new centre for each round, so a delegate left by the round before cannot satisfy the
        // check.
        notifications::testing::ScriptedCenter centre;
        notifications::set_executable_path_source([&] {
            return std::filesystem::path(c.bundle ? "/t/Orvex.app/Contents/MacOS/orvex-desktop" : "/t/bin/orvex-desktop");
        });
        notifications::set_notification_center_source([&]() -> platform::NotificationCenter* { return c.centre ? &centre : nullptr; });
        // Empties the log, or the events of earlier rounds would be counted in this one.
        std::filesystem::remove_all(logs());
        app::ManagedStates fresh;
        ASSERT_TRUE(run_setup_step(fresh, app, services()));
        EXPECT_EQ(log_events(), c.events) << c.message;
        auto const lines = logging::testing::read_log_lines(logs());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(nlohmann::json::parse(lines[0]).value("message", ""), c.message);
        EXPECT_EQ(centre.delegate != nullptr, c.bundle && c.centre);
        // Both sources refer to locals of this round, so they are cleared before the round ends.
        notifications::set_executable_path_source({});
        notifications::set_notification_center_source({});
    }
    // The route refers to the last round's managed states, which are already gone, so it must not
    // stay set for a later click.
    notifications::set_click_route({});
}

TEST_F(SetupStepTest, a_click_after_setup_shows_the_main_window_and_opens_the_session)
{
    notifications::testing::ScriptedCenter centre;
    notifications::set_executable_path_source([] { return std::filesystem::path("/t/Orvex.app/Contents/MacOS/orvex-desktop"); });
    notifications::set_notification_center_source([&] { return &centre; });
    // The window starts hidden, so that only the click can account for its being visible later.
    app->add_window("main", { .visible = false });
    ASSERT_TRUE(run_setup_step(states, app, services()));
    ASSERT_EQ(notifications::show_task_event_notification(*app, { "n1", "s1", "t", "b" }), true);
    // The click carries just the notification id "n1". The session "s1" in the event below must
    // come from what was kept when the notification was shown.
    centre.click(std::string(platform::DEFAULT_ACTION_IDENTIFIER), "n1");
    EXPECT_EQ(app->window_visible("main"), true);
    ASSERT_EQ(app->events_to.size(), 1u);
    EXPECT_EQ(app->events_to[0].payload, (nlohmann::json { { "sessionId", "s1" } }));
    // The route shows the window through the same function as the tray does, so the tray's item
    // switches its text too.
    EXPECT_EQ(tray->toggle_texts.back(), windows_tray::HIDE_TEXT);
    // The route refers to the fixture's states and the centre source to a local, so both are
    // cleared while those still exist.
    notifications::set_click_route({});
    notifications::set_executable_path_source({});
    notifications::set_notification_center_source({});
}

} // namespace
} // namespace setup
