/*
 * Builds the application's shared states, connects the Gateway's frames and events to them, and
 * runs the start-up sequence. The sequence stores the handle for system callbacks, sets the click
 * route, tries the notification delegate and registers the states, then turns to the tray, the
 * shortcut and the Gateway. Frame consumers are set along with the states, so they are in place
 * before the supervisor receives the Gateway state. A tray failure ends the sequence, while a
 * delegate or shortcut failure is only reported.
 */
#include "app/commands/templates/template_package_bodies.h"
#include "app/setup/setup_step.h"

#include "app/commands/shell/log_commands.h"
#include "app/commands/templates/template_execution_bodies.h"
#include "marketplace/template_upload_registry.h"
#include "gateway/runtime/state.h"
#include "knowledge/knowledge_upload_registry.h"
#include "logging/log.h"
#include "notifications/availability.h"
#include "notifications/macos_permission.h"
#include "notifications/task_events.h"
#include "open_paths/open_paths.h"
#include "open_paths/text_input_sources.h"
#include "platform/xkb_layout.h"
#include "renderer_fs/renderer_fs_access.h"
#include "screenshot_capture/screenshot_capture_manager.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <cstdio>
#include <mutex>

namespace setup {

namespace {

constexpr std::string_view COMPONENT = "desktop-app";

// Guards the pointer below, because a system callback may read it on another thread than the one
// that set it.
std::mutex MACOS_APP_HANDLE_MUTEX;
std::shared_ptr<app::AppHandle> MACOS_APP_HANDLE;

// Start-up goes on whatever the outcome.
void install_notification_delegate_at_setup()
{
    // Checked before the install, so a process outside an application bundle gets one warning and
    // never touches the delegate.
    if (!notifications::macos_native_notifications_available()) {
        logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "notification.macos.delegate_skipped_disabled",
            notifications::BUNDLE_REQUIRED);
        return;
    }
    if (auto installed = notifications::install_macos_notification_delegate(); !installed) {
        logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "notification.macos.delegate_install_failed",
            "Failed to install macOS notification delegate during setup: " + installed.error());
        return;
    }
    logging::log_with_level(logging::NativeLevel::Info, COMPONENT, "notification.macos.delegate_installed",
        "Installed macOS UNUserNotificationCenter delegate during setup");
    notifications::log_macos_task_notification_settings();
}

// The Gateway's replies to template control requests and connector
// verifications, and its connector check notices.
void register_template_frame_consumers(gateway_runtime::GatewayRuntimeState& gateway, std::shared_ptr<app::AppHandle> app)
{
    using gateway_runtime::FrameConsumer;
    auto& consumers = gateway.frame_consumers();
    consumers.set(FrameConsumer::MaintenanceResult, [](std::uint32_t, nlohmann::json const& frame) {
        (void)template_package_broker::resolve_template_maintenance_frame(frame);
    });
    consumers.set(FrameConsumer::ConnectorVerification, [](std::uint32_t, nlohmann::json const& frame) {
        (void)template_package_broker::resolve_connector_verification_frame(frame);
    });
    // This consumer keeps its own share of the application handle, because it has to send an event
    // on. The two above capture nothing: the frame carries what they resolve.
    consumers.set(FrameConsumer::ConnectorCheckUpdated, [app](std::uint32_t, nlohmann::json const& frame) {
        (void)template_package_broker::connector_checks::emit_update(file_io::default_fs(),
            [&app](std::string_view name, nlohmann::json const& payload) { return app->emit(name, payload); }, frame);
    });
}

// The Gateway's template-execution requests and cancels. The handlers hold
// the runtime state weakly: it holds them.
void register_execution_consumers(std::shared_ptr<gateway_runtime::GatewayRuntimeState> const& gateway,
    std::shared_ptr<template_package_broker::TemplatePackageBrokerState> broker)
{
    using gateway_runtime::FrameConsumer;
    namespace execution = template_package_broker::execution;
    std::weak_ptr<gateway_runtime::GatewayRuntimeState> weak = gateway;
    auto host = app::template_execution_bodies::live_execution_host(weak, std::move(broker));
    // The stored consumer keeps a copy of this host. A strong pointer left in it would keep the
    // runtime state alive through its own consumer table, so the field stays empty between
    // requests.
    host.gateway = nullptr;
    auto& consumers = gateway->frame_consumers();
    consumers.set(FrameConsumer::ExecutionRequest, [weak, host](std::uint32_t pid, nlohmann::json const& frame) {
        // Each request fills in its own copy, so the shared host never holds the state. If the
        // state is already gone, lock() gives null and the copy's gateway stays null.
        auto current = host;
        current.gateway = weak.lock();
        execution::admit_request(current, pid, frame);
    });
    consumers.set(FrameConsumer::ExecutionCancel, [weak](std::uint32_t pid, nlohmann::json const& frame) {
        // The temporary from lock() lives until the end of the full expression, so the raw pointer
        // stays valid throughout the call. It is null once the state is gone.
        execution::cancel_request(weak.lock().get(), pid, frame);
    });
}

} // namespace

// The pid links the two sides: the execution consumer admits a request under the pid of the
// process that sent it, and this hook cancels by the same number when that process ends.
gateway_runtime::SupervisorOptions gateway_supervisor_options()
{
    gateway_runtime::SupervisorOptions options;
    // Before its queues close, so none of its requests answers a successor.
    options.process_ended = [](std::uint32_t pid) { template_package_broker::execution::cancel_process(pid); };
    return options;
}

void set_macos_app_handle(std::shared_ptr<app::AppHandle> app)
{
    std::lock_guard lock(MACOS_APP_HANDLE_MUTEX);
    // The test and the store happen under one lock, so of two callers at the same time just one
    // sets the handle.
    if (!MACOS_APP_HANDLE)
        MACOS_APP_HANDLE = std::move(app);
}

std::shared_ptr<app::AppHandle> macos_app_handle()
{
    std::lock_guard lock(MACOS_APP_HANDLE_MUTEX);
    // The copy is made under the lock and keeps the handle alive after it is released. It is null
    // until the first set.
    return MACOS_APP_HANDLE;
}

void register_managed_states(app::ManagedStates& states, std::shared_ptr<app::AppHandle> app)
{
    states.manage<app::AppHandle>(app);
    states.manage(std::make_shared<RendererFsAccess>());
    // There are two ways out to the windows: the first callback takes a JSON value, the second a
    // payload already encoded as text, which is moved on as it is.
    auto gateway = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [app](std::string_view name, nlohmann::json const& payload) { return app->emit(name, payload); },
        [app](std::string_view name, std::string payload) { return app->emit_encoded(name, std::move(payload)); });
    register_template_frame_consumers(*gateway, app);
    states.manage(gateway);
    states.manage(std::make_shared<screenshot_capture::ScreenshotCaptureManager>());
    states.manage(std::make_shared<auth_nemora::TemplateUploadCancellationRegistry>());
    states.manage(std::make_shared<knowledge_object_storage::KnowledgeUploadCancellationRegistry>());
    // The managed states and the execution host must share this one broker, so that commands and
    // Gateway requests work on the same entries.
    auto broker = std::make_shared<template_package_broker::TemplatePackageBrokerState>();
    states.manage(broker);
    register_execution_consumers(gateway, std::move(broker));
    // No broker entry can name a work area of an ended run yet.
    app::template_package_bodies::clear_leftover_work_areas();
    template_package_broker::connector_preview::clear_work_root();
    states.manage(std::make_shared<app::ExitOnCloseState>());
    states.manage(std::make_shared<app::ExternalPathOpener>(
        app::ExternalPathOpener { [](std::string const& target) { return open_paths::open_folder(target); } }));
    // Text-input reads of the host runner answer from the display's layout.
    open_paths::set_keyboard_layout_reader(platform::read_xkb_layout);
}

std::expected<void, std::string> run_setup_step(
    app::ManagedStates& states, std::shared_ptr<app::AppHandle> app, SetupServices const& services)
{
    set_macos_app_handle(app);
    // Set before the delegate is installed, so a click that arrives straight afterwards finds its
    // route. The route gets the lookup function instead of the handle, and refers to the states,
    // which must therefore outlive it or the route must be cleared first.
    notifications::set_click_route({ &macos_app_handle,
        [&states](app::AppHandle& shown) { windows_tray::show_main_window(shown, states); } });
    install_notification_delegate_at_setup();
    register_managed_states(states, app);

    // On failure the factory's error is passed on and the states registered above stay in place;
    // nothing is rolled back.
    auto tray = windows_tray::setup_windows_tray(app, states, services.create_tray);
    if (!tray)
        return std::unexpected(std::move(tray).error());
    // Until this line a change of the toggle text finds no tray among the states and does nothing.
    states.manage<app::TrayState>(std::move(*tray));

    if (auto registered = services.register_shortcut(std::string(windows_tray::ABORT_SHORTCUT)); registered) {
        logging::log_with_level(logging::NativeLevel::Info, COMPONENT, "shortcut.registered", "Registered Cmd/Ctrl+Shift+2 abort shortcut");
    } else {
        std::fprintf(stderr, "Failed to register global shortcut Cmd+Shift+2: %s\n", registered.error().c_str());
        logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "shortcut.register_failed",
            "Failed to register Cmd/Ctrl+Shift+2: " + registered.error());
    }

    // Looks up the same object whose consumers were set during registration, so the first frames
    // already meet their handlers.
    services.start_gateway(states.get<gateway_runtime::GatewayRuntimeState>());
    return {};
}

} // namespace setup
