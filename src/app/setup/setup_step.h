#pragma once

// The setup step: run once by the shell while the application is built, on
// the main thread, before the event loop. It registers the managed states
// that commands and handlers look up by type, creates the tray, registers
// the abort shortcut and starts the Gateway supervisor in the background.

#include "shell_handle/app_handle.h"
#include "app/dispatch/managed_states.h"
#include "app/setup/windows_tray.h"
#include "gateway/runtime/supervisor.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace setup {

// The handle for callbacks the system makes outside any command, such as a
// click on a notification. Set once; a second attempt keeps the first.
void set_macos_app_handle(std::shared_ptr<app::AppHandle> app);
std::shared_ptr<app::AppHandle> macos_app_handle();

// The states that need no window, in the setup step's order: the application
// handle, the page's file-system grants, the Gateway runtime state (its
// events go to every window through the handle), the screenshot flow, the
// template and the knowledge upload registries, the template broker, the
// exit-on-close flag and the system's opener for paths, each empty. The
// desktop application and the headless harness register the same.
void register_managed_states(app::ManagedStates& states, std::shared_ptr<app::AppHandle> app);

// The supervisor's options both the application and the headless harness
// start the Gateway with: a life's end cancels its execution requests.
gateway_runtime::SupervisorOptions gateway_supervisor_options();

struct SetupServices {
    windows_tray::TrayFactory create_tray;
    // With the global-shortcut plugin, whose handler gets the presses.
    std::function<std::expected<void, std::string>(std::string const& shortcut)> register_shortcut;
    // Starts the supervisor and returns at once; nothing waits for it.
    std::function<void(std::shared_ptr<gateway_runtime::GatewayRuntimeState>)> start_gateway;
};

// Fails only when the tray cannot be created; nothing after the tray
// happens then.
std::expected<void, std::string> run_setup_step(
    app::ManagedStates& states, std::shared_ptr<app::AppHandle> app, SetupServices const& services);

} // namespace setup
