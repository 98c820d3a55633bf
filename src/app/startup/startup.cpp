/*
 * Starts the application and drives it to its end. parse_options reads the command line;
 * run_application then builds the context on a thread of its own, settles which process holds the
 * data directory, does the housekeeping, fills a ShellBuilder with scripts, plugins, setup and
 * commands, and runs the shell's event loop. Failures of these steps go to fail_start, which
 * prints the reason and ends the process. The end of the loop does not return to the caller
 * either: the process leaves through _Exit. Environment variables for tests can force a failure at
 * chosen steps.
 */
#include "app/startup/startup.h"

#include "app/commands/shell/renderer_ready.h"
#include "app/context/application_context.h"
#include "app/context/asset_response.h"
#include "app/navigation/navigation_guard.h"
#include "app/setup/command_bridge.h"
#include "app/setup/page_watch.h"
#include "app/setup/setup_step.h"
#include "app/startup/housekeeping.h"
#include "app/startup/instance_lock.h"
#include "app/startup/renderer_startup_script.h"
#include "app/startup/service_addresses.h"
#include "app/startup/shell_app.h"
#include "gateway/runtime/supervisor.h"
#include "logging/app_home.h"
#include "logging/log_writer.h"
#include "native_picker/user_defaults.h"
#include "platform/shell.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace startup {

namespace {

// This is 8,388,608 bytes. The message for a failed thread start spells out 8MiB as plain text, so
// the two change together.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

enum class ForcedFailure { None, ContextThread, Context, Build, Tray, IndicatorThread };

// An unset variable and an unknown text both mean None; the match is exact. The two context
// failures act in build_context_on_large_stack, the others in run_application.
ForcedFailure forced_failure()
{
    char const* value = std::getenv("ORVEX_TEST_FAIL_STARTUP");
    std::string_view text = value ? value : "";
    if (text == "context-thread")
        return ForcedFailure::ContextThread;
    if (text == "context")
        return ForcedFailure::Context;
    if (text == "build")
        return ForcedFailure::Build;
    if (text == "tray")
        return ForcedFailure::Tray;
    if (text == "indicator-thread")
        return ForcedFailure::IndicatorThread;
    return ForcedFailure::None;
}

// Drops the front-end's own ready reports, so that a test sees the readiness
// watchdog act on a page that never says it has rendered.
constexpr std::string_view WITHHOLD_READY_SCRIPT = R"js(
(function () {
  'use strict';
  var report = window.__ORVEX_REPORT_STARTUP__;
  if (typeof report !== 'function') return;
  var ready = ['renderer.ready', 'react.first_frame', 'react.commit_scheduled'];
  window.__ORVEX_REPORT_STARTUP__ = function (phase, payload) {
    if (ready.indexOf(String(phase)) < 0) report(phase, payload);
  };
})();
)js";

bool withhold_renderer_ready()
{
    char const* value = std::getenv("ORVEX_TEST_WITHHOLD_RENDERER_READY");
    return value && std::string_view(value) == "1";
}

[[noreturn]] void fail_start(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit runs no atexit handlers and no destructors of static objects, and it need not flush
    // streams, so stderr is flushed first.
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_STATUS);
}

// Shared by the main thread and the context thread without a lock: the main thread fills in `fail`
// before the thread starts and reads `context` after the join.
struct ContextJob {
    bool fail = false;
    std::optional<app_context::ApplicationContext> context;
};

void* create_context(void* data)
{
    auto& job = *static_cast<ContextJob*>(data);
    if (job.fail)
        return nullptr;
    // An exception leaving a thread's start function would end the process through std::terminate,
    // before fail_start could print the reason.
    try {
        auto context = app_context::build_application_context(app_context::embedded_frontend());
        if (context)
            job.context = std::move(*context);
    } catch (...) {
        // Out of memory and the like: reported as a failed creation below.
    }
    return nullptr;
}

// The context's construction gets a large stack of its own; the main thread
// waits for it at once.
app_context::ApplicationContext build_context_on_large_stack(ForcedFailure failure)
{
    ContextJob job{.fail = failure == ForcedFailure::Context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    pthread_t thread;
    // pthread functions return their error code instead of setting errno. The forced failure uses
    // EAGAIN, the code pthread_create gives when resources run short, so it takes the same path
    // through strerror as a real one.
    int error = failure == ForcedFailure::ContextThread ? EAGAIN : pthread_create(&thread, &attributes, create_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    // Linux limits a thread name to 15 characters; this one has 11. It is set before the join
    // because the handle is no longer valid afterwards.
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    // An empty context stands for a forced failure, an error from the builder or an exception; the
    // cause is not carried over.
    if (!job.context)
        fail_start("fatal: the generated application context failed during its creation");
    return std::move(*job.context);
}

platform::ShellContext shell_context(app_context::ApplicationContext const& context, Options const& options)
{
    auto const& config = context.config;
    auto const& window = config.main_window;
    platform::ShellContext shell;
    shell.app_name = config.product_name;
    shell.version = config.version;
    shell.identifier = config.identifier;
    shell.windows.push_back(platform::WindowOptions{
        .label = window.label,
        .page = window.page,
        .title = window.title,
        .width = window.inner_size.width,
        .height = window.inner_size.height,
        .min_width = window.min_inner_size.width,
        .min_height = window.min_inner_size.height,
        // The overlay title bar draws no title, and X11 hands the click
        // that activates a window to the page as well.
        .overlay_title_bar = window.overlay_title_bar && window.hidden_title,
        .button_inset_x = window.window_button_inset.x,
        .button_inset_y = window.window_button_inset.y,
        .transparent = window.transparent,
    });
    // The handler takes its own copies of the assets handle and the policy, so it holds no
    // reference to `context`.
    shell.assets = [frontend = context.assets, policy = config.content_security_policy](std::string_view path) {
        auto answer = app_context::serve_asset(*frontend, policy, path, app_context::random_nonce);
        platform::SchemeResponse response{answer.status, std::move(answer.content_type), std::move(answer.body), {}};
        if (answer.content_security_policy)
            response.headers.emplace_back("Content-Security-Policy", std::move(*answer.content_security_policy));
        return response;
    };
    shell.authority = context.permission_authority;
    shell.page_api_scripts = context.page_api_scripts;
    shell.default_icon = {context.default_window_icon.png};
    shell.automation = options.automation;
    return shell;
}

platform::Plugin navigation_guard()
{
    auto guard = navigation::main_navigation_guard_plugin();
    // New windows go to their own handler and every other kind to on_navigation. Only an Allow
    // passes; any other decision becomes Deny.
    return platform::navigation_plugin(guard.name, [guard](platform::Navigation const& navigation) {
        auto const& handler = navigation.kind == platform::NavigationKind::NewWindow ? guard.on_new_window : guard.on_navigation;
        return handler(navigation.window_label, navigation.url) == navigation::NavigationDecision::Allow ? platform::NavigationDecision::Allow
                                                                                                          : platform::NavigationDecision::Deny;
    });
}

windows_tray::ShortcutPress shortcut_press(platform::ShortcutEvent const& event)
{
    auto const& keys = event.accelerator;
    return {
        .pressed = event.pressed,
        .control = keys.control,
        .shift = keys.shift,
        .alt = keys.alt,
        .super = keys.super,
        .code = keys.code,
        .description = platform::accelerator_text(keys),
    };
}

windows_tray::RunEventKind run_event_kind(platform::RunEventKind kind)
{
    switch (kind) {
    case platform::RunEventKind::Exit:
        return windows_tray::RunEventKind::Exit;
    case platform::RunEventKind::CloseRequested:
        return windows_tray::RunEventKind::CloseRequested;
    case platform::RunEventKind::Reopen:
        break;
    }
    // Reached by Reopen and by a value outside the named ones. The switch has no default, so a
    // compiler that checks enums can point out a new kind that lacks a case.
    return windows_tray::RunEventKind::Reopen;
}

// A second start shows the first one's window and ends; one that cannot
// reach the first ends with the reason. Two processes never work in one data
// directory. Under the driver, an ending first run gets a moment to let go.
void hand_over_to_a_running_instance(app_context::ApplicationContext const& context, Options const& options)
{
    auto home = logging::app_home_dir();
    if (!home)
        return;
    auto& fs = file_io::default_fs();
    if (hold_data_directory(fs, *home) != DataDirectory::InUse)
        return;
    // Automation skips the hand-over and goes to the second attempt with its five-second limit; so
    // does a start whose activation failed. A start that was handed over ends with status 0.
    if (!options.automation && platform::activate_running_instance(context.config.identifier)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (hold_data_directory(fs, *home, std::chrono::seconds(5)) == DataDirectory::InUse)
        fail_start("Another instance of the application is using " + home->string() + "; it was not reached to show its window.");
}

} // namespace

Options parse_options(int argc, char** argv)
{
    Options options;
    // Starts at 1 to pass over the program name. Other arguments are ignored, and the match is
    // exact: --automation=1 does not count.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation")
            options.automation = true;
    }
    return options;
}

void run_application(Options const& options)
{
    // The shell's own dialogs speak the language the page last stored; the
    // environment may only change while this is the only thread.
    if (auto config = app_context::application_config())
        native_picker::apply_stored_languages_before_threads(config->identifier);
    ForcedFailure failure = forced_failure();
    auto context = build_context_on_large_stack(failure);
    // Comes before the housekeeping and before the page and the Gateway are started, so a second
    // process ends without doing that work.
    hand_over_to_a_running_instance(context, options);

    if (auto kept = run_housekeeping(context.assets->build_nonce, failure == ForcedFailure::IndicatorThread); !kept)
        fail_start(kept.error());
    app::clear_renderer_ready();

    // The table, the states and the handle live until the process ends:
    // tasks and the Gateway supervisor may still use them when the event
    // loop has ended.
    auto const& table = *new app::CommandTable(app::build_command_table());
    auto& states = *new app::ManagedStates;
    auto app = std::make_shared<ShellApp>();

    platform::ShellBuilder builder;
    // The order matters: the first script publishes the reporter, and the one that withholds ready
    // reports wraps it, so it must come later. The milestones inside the first script call their
    // local function and still get through.
    builder.initialization_script = std::string(renderer_startup_script()) + service_addresses_script();
    if (withhold_renderer_ready())
        builder.initialization_script += WITHHOLD_READY_SCRIPT;
    builder.page_load = [app](platform::PageLoad const& load) {
        setup::on_page_load(app, load.window_label, load.url, load.event == platform::PageLoadEvent::Finished);
    };
    builder.plugins.push_back(navigation_guard());
    builder.plugins.push_back(platform::opener_plugin());
    builder.plugins.push_back(platform::dialog_plugin());
    // The leading-dot setting shapes the path scopes the permission
    // authority matches, not the plugin's operations.
    builder.plugins.push_back(platform::fs_plugin());
    builder.plugins.push_back(platform::clipboard_plugin());
    // The escape action is made once, while the plugins are listed, and reused for each shortcut
    // event; at that time the app has no shell attached.
    builder.plugins.push_back(platform::global_shortcut_plugin(
        [app, escape = windows_tray::screenshot_escape(app, states)](platform::ShortcutEvent const& event) {
            windows_tray::handle_shortcut(*app, shortcut_press(event), escape);
        }));

    auto tray_factory = shell_tray_factory(app, context.config.identifier, {context.default_window_icon.png});
    if (failure == ForcedFailure::Tray)
        tray_factory = [](windows_tray::TrayMenu) -> std::expected<std::shared_ptr<app::TrayState>, std::string> {
            return std::unexpected("forced for a test");
        };
    builder.setup = [app, &states, tray_factory = std::move(tray_factory)](platform::Shell& shell) -> std::expected<void, std::string> {
        // Must come first: until the app is attached, window calls made through it during the
        // setup step would find no shell.
        app->attach(shell);
        return setup::run_setup_step(states, app,
            {
                .create_tray = tray_factory,
                .register_shortcut = [&shell](std::string const& shortcut) { return shell.register_shortcut(shortcut); },
                .start_gateway = [app](std::shared_ptr<gateway_runtime::GatewayRuntimeState> state) {
                    auto supervisor = setup::gateway_supervisor_options();
                    supervisor.discovery = [app] { return gateway_runtime::current_discovery_inputs(app->resource_dir()); };
                    gateway_runtime::spawn_gateway_runtime_supervisor(std::move(state), std::move(supervisor));
                },
            });
    };
    // Replaces the whole setup, so neither the attach nor the setup step runs.
    if (failure == ForcedFailure::Build)
        builder.setup = [](platform::Shell&) -> std::expected<void, std::string> { return std::unexpected("forced for a test"); };
    builder.commands = setup::command_handler(table, states);

    auto shell = platform::Shell::build(std::move(builder), shell_context(context, options));
    if (!shell)
        fail_start("error while building the application: " + shell.error());
    // Blocks until the loop ends and answers the exit status. The handler's answer goes back
    // through event.prevent_close, which is set for each event, whatever its kind.
    int status = (*shell)->run([app, &states](platform::Shell&, platform::RunEvent& event) {
        event.prevent_close = windows_tray::handle_run_event(app, states, run_event_kind(event.kind), event.window_label);
    });
    // Nothing is torn down: detached tasks may still be using it. The page's
    // last log batches are written first.
    logging::drain_log_batches(logging::LOG_DRAIN_LIMIT);
    // _Exit need not write out stdio buffers; the null argument flushes every open output stream.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace startup
