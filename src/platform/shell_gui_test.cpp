// The shell with real windows: each case builds one shell on its own Xvfb
// and plays a short script between a test page and the native side.

#include "app/capability/permission_data.h"
#include "platform/page_api.h"
#include "platform/shell.h"
#include "platform/shell_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

capability::PermissionAuthority real_authority()
{
    auto built = capability::build_permission_authority("io.orvex.shelltest");
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : capability::PermissionAuthority{};
}

// Every operation of the shell's manifests for the main window, file
// operations on one directory and below it.
capability::PermissionAuthority grant_everything(std::string const& fs_root)
{
    auto manifests = capability::parse_manifests(capability::PERMISSION_MANIFESTS_JSON);
    EXPECT_TRUE(manifests);
    nlohmann::json permissions = nlohmann::json::array();
    for (auto const& manifest : manifests.value()) {
        for (auto command : manifest.commands) {
            std::replace(command.begin(), command.end(), '_', '-');
            std::string const identifier = manifest.name + ":allow-" + command;
            if (manifest.name == "fs")
                permissions.push_back({{"identifier", identifier}, {"allow", {{{"path", fs_root}}, {{"path", fs_root + "/**"}}}}});
            else
                permissions.push_back(identifier);
        }
    }
    nlohmann::json const capabilities = {{{"identifier", "everything"}, {"windows", {"main"}}, {"permissions", permissions}}};
    auto built = capability::build_permission_authority(capability::PERMISSION_MANIFESTS_JSON, capabilities.dump(), "io.orvex.shelltest");
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : capability::PermissionAuthority{};
}

constexpr char const* TEST_PAGE = R"html(<!DOCTYPE html><html><head><title>t</title></head><body><div id="root"></div>
<script>window.__ORVEX_BRIDGE__.invoke('loaded', {href: location.href});</script></body></html>)html";

class ShellGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Nothing may reach for a session bus or an accessibility bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        if (getenv("DISPLAY"))
            return;
        // Xvfb picks a free display itself and writes its number to the pipe.
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string fd = std::to_string(fds[1]);
        char const* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        int spawned = posix_spawnp(&s_xvfb, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Read to the newline: Xvfb ends if the pipe closes before it is written.
        std::string number;
        char c;
        while (spawned == 0) {
            ssize_t got = read(fds[0], &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty())
            setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        if (s_xvfb > 0) {
            kill(s_xvfb, SIGTERM);
            waitpid(s_xvfb, nullptr, 0);
        }
    }

    ShellContext context()
    {
        ShellContext context;
        context.app_name = "Shell Test";
        context.version = "1.2.3";
        context.windows.push_back(WindowOptions{.label = "main", .page = "index.html", .title = "main", .width = 640, .height = 480});
        context.assets = [](std::string_view) { return SchemeResponse{200, "text/html", TEST_PAGE, {}}; };
        context.authority = real_authority();
        context.page_api_scripts = page_api_scripts();
        return context;
    }

    // Builds the shell, runs it until the script exits it (or 20 s pass).
    int run(ShellBuilder builder, ShellContext shell_context, RunEventHandler events = {})
    {
        auto built = Shell::build(std::move(builder), std::move(shell_context));
        EXPECT_TRUE(built) << built.error();
        if (!built)
            return -1;
        m_shell = built->get();
        Shell* shell = m_shell;
        std::thread watchdog([shell, this] {
            for (int i = 0; i < 200 && !m_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!m_done)
                shell->exit(99);
        });
        int status = (*built)->run(std::move(events));
        m_done = true;
        watchdog.join();
        m_shell = nullptr;
        return status;
    }

    static inline pid_t s_xvfb = 0;
    Shell* m_shell = nullptr;
    std::atomic<bool> m_done = false;
};

TEST_F(ShellGui, EventsReachListeningPagesAndAsyncRepliesComeBackFromOtherThreads)
{
    nlohmann::json received;
    nlohmann::json slow_answer;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            EXPECT_EQ(command.window_label, "main");
            EXPECT_EQ(command.origin, "orvex://localhost");
            EXPECT_TRUE(command.is_top_frame);
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                bridge.listen('unheard', e => bridge.invoke('wrong', e));
                bridge.listen('heard', e => bridge.invoke('got', {payload: e.payload}))
                  .then(() => bridge.invoke('slow'))
                  .then(answer => bridge.invoke('listening', {answer}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "slow") {
            std::thread([responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                responder.ok({{"from", "another thread"}});
            }).detach();
        } else if (command.command == "listening") {
            slow_answer = command.args["answer"];
            Shell* shell = m_shell;
            // Not listened to by the page: only "heard" arrives.
            std::thread([shell] {
                shell->emit("other", 1);
                shell->emit("heard", {{"n", 42}, {"text", "\xE6\x96\x87"}});
            }).detach();
            responder.ok(nullptr);
        } else if (command.command == "got") {
            received = command.args["payload"];
            responder.ok(nullptr);
            m_shell->exit(0);
        } else {
            ADD_FAILURE() << "unexpected command " << command.command;
            responder.fail("unexpected");
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(slow_answer, nlohmann::json({{"from", "another thread"}}));
    EXPECT_EQ(received, nlohmann::json({{"n", 42}, {"text", "\xE6\x96\x87"}}));
}

TEST_F(ShellGui, EveryCallIsAnsweredOnceAndRefusalsReachThePage)
{
    nlohmann::json outcome;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const settle = p => p.then(v => ({ok: v}), e => ({error: String(e)}));
                Promise.all([
                  settle(bridge.invoke('dropped')),
                  settle(bridge.invoke('twice')),
                  settle(bridge.invoke('structured')),
                  settle(bridge.platform('plugin:app|name')),
                  settle(bridge.platform('plugin:clipboard|read_text')),
                ]).then(results => bridge.invoke('done', {results}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "dropped") {
            // Gone without an answer.
        } else if (command.command == "twice") {
            responder.ok("first");
            responder.fail("second");
        } else if (command.command == "structured") {
            responder.fail({{"code", "E_TEST"}, {"message", "structured"}});
        } else if (command.command == "done") {
            outcome = command.args["results"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    ASSERT_EQ(outcome.size(), 5u);
    EXPECT_EQ(outcome[0], nlohmann::json({{"error", "the command ended without a reply"}}));
    EXPECT_EQ(outcome[1], nlohmann::json({{"ok", "first"}}));
    EXPECT_EQ(outcome[2], nlohmann::json({{"error", "[object Object]"}}));
    EXPECT_EQ(outcome[3], nlohmann::json({{"ok", "Shell Test"}}));
    EXPECT_EQ(outcome[4], nlohmann::json({{"error", "\"plugin:clipboard|read_text\" is granted to no window"}}));
}

TEST_F(ShellGui, ScriptsWaitForTheDocumentAndNavigationsCanBeDenied)
{
    std::vector<std::string> loads;
    std::vector<std::string> asked;
    std::string early;
    ShellBuilder builder;
    builder.page_load = [&](PageLoad const& load) {
        loads.push_back(load.window_label + (load.event == PageLoadEvent::Started ? " started " : " finished ") + load.url);
    };
    builder.plugins.push_back(navigation_plugin("guard", [&](Navigation const& navigation) {
        asked.push_back(navigation.url);
        return navigation.url.starts_with("orvex://") ? NavigationDecision::Allow : NavigationDecision::Deny;
    }));
    builder.plugins.push_back(navigation_plugin("after", [&](Navigation const& navigation) {
        EXPECT_TRUE(navigation.url.starts_with("orvex://")) << "a denial stops later plugins";
        return NavigationDecision::Allow;
    }));
    builder.setup = [&](Shell& shell) -> std::expected<void, std::string> {
        // Before the first document exists: held until it commits.
        shell.evaluate_script("main", "window.__early = 'ran'");
        return {};
    };
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            m_shell->evaluate_script("main", "window.__ORVEX_BRIDGE__.invoke('early', {value: String(window.__early)});"
                                             "location.href = 'https://example.invalid/';"
                                             "setTimeout(() => window.__ORVEX_BRIDGE__.invoke('still-here'), 300);");
        } else if (command.command == "early") {
            early = command.args["value"];
        } else if (command.command == "still-here") {
            EXPECT_EQ(m_shell->current_url("main"), "orvex://localhost/index.html");
            m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(early, "ran");
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0], "main started orvex://localhost/index.html");
    EXPECT_EQ(loads[1], "main finished orvex://localhost/index.html");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "https://example.invalid/");
}

// As the window manager's close button does.
// As the user's click on its close button does. Its title follows the
// page's, so the window is found as the application's only window.
void close_main_window()
{
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        if (GTK_IS_APPLICATION_WINDOW(window->data))
            gtk_window_close(GTK_WINDOW(window->data));
    }
    g_list_free(windows);
}

TEST_F(ShellGui, CloseRequestsCanBePreventedAndExitIsReported)
{
    std::vector<std::string> events;
    int close_requests = 0;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        responder.ok(nullptr);
        if (command.command == "loaded")
            close_main_window();
    };
    auto handler = [&](Shell& shell, RunEvent& event) {
        if (event.kind == RunEventKind::CloseRequested) {
            events.push_back("close " + event.window_label);
            event.prevent_close = ++close_requests == 1;
            if (event.prevent_close) {
                g_idle_add(+[](gpointer data) {
                    auto* shell = static_cast<Shell*>(data);
                    EXPECT_TRUE(shell->has_window("main"));
                    EXPECT_EQ(shell->is_visible("main"), true);
                    close_main_window();
                    return gboolean(G_SOURCE_REMOVE);
                }, m_shell);
            }
        } else if (event.kind == RunEventKind::Exit) {
            events.push_back("exit");
            EXPECT_FALSE(shell.has_window("main"));
        }
    };
    // The last window going ends the application.
    EXPECT_EQ(run(std::move(builder), context(), handler), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "exit"}));
}

TEST_F(ShellGui, PluginOperationsRunOnlyWhenTheirPluginIsThere)
{
    std::string dir = "/tmp/orvex-shell-gui-" + std::to_string(getpid());
    nlohmann::json results;
    ShellBuilder builder;
    builder.plugins = {clipboard_plugin(), fs_plugin(), opener_plugin(), global_shortcut_plugin({})};
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            m_shell->evaluate_script("main", "const dir = " + nlohmann::json(dir).dump() + ";" + R"js(
                const b = window.__ORVEX_BRIDGE__;
                const settle = p => p.then(v => ({ok: v === undefined ? null : v}), e => ({error: String(e)}));
                (async () => {
                  const r = [];
                  r.push(await settle(b.clipboard.writeText('copied é').then(() => b.clipboard.readText())));
                  r.push(await settle(b.fs.mkdir(dir, {recursive: true})
                    .then(() => b.fs.writeTextFile(dir + '/.dot.txt', 'hello'))
                    .then(() => b.fs.readTextFile(dir + '/.dot.txt'))));
                  r.push(await settle(b.fs.readDir(dir).then(entries => entries.map(e => e.name))));
                  r.push(await settle(b.fs.remove(dir, {recursive: true}).then(() => b.fs.exists(dir))));
                  r.push(await settle(b.shell.open('javascript:alert(1)')));
                  r.push(await settle(b.shell.open('relative/path')));
                  r.push(await settle(b.globalShortcut.register('CommandOrControl+Shift+9', () => {})
                    .then(() => b.globalShortcut.isRegistered('Control+Shift+Digit9'))));
                  r.push(await settle(b.globalShortcut.register('ctrl+shift+9', () => {})));
                  r.push(await settle(b.globalShortcut.unregister('CommandOrControl+Shift+9')
                    .then(() => b.globalShortcut.isRegistered('CommandOrControl+Shift+9'))));
                  r.push(await settle(b.dialog.message('not served')));
                  b.invoke('done', {results: r});
                })();
            )js");
        } else if (command.command == "done") {
            results = command.args["results"];
            m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    auto everything = context();
    everything.authority = grant_everything(dir);
    EXPECT_EQ(run(std::move(builder), std::move(everything)), 0);
    ASSERT_EQ(results.size(), 10u) << results.dump();
    EXPECT_EQ(results[0], nlohmann::json({{"ok", "copied \u00e9"}}));
    EXPECT_EQ(results[1], nlohmann::json({{"ok", "hello"}}));
    EXPECT_EQ(results[2], nlohmann::json({{"ok", {".dot.txt"}}}));
    EXPECT_EQ(results[3], nlohmann::json({{"ok", false}}));
    auto refused = nlohmann::json({{"error", "only http, https, mailto and tel links and existing absolute paths can be opened"}});
    EXPECT_EQ(results[4], refused);
    EXPECT_EQ(results[5], refused);
    EXPECT_EQ(results[6], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(results[7], nlohmann::json({{"error", "shortcut \"ctrl+shift+9\" is already registered"}}));
    EXPECT_EQ(results[8], nlohmann::json({{"ok", false}}));
    EXPECT_EQ(results[9], nlohmann::json({{"error", "no plugin serves plugin:dialog|message"}}));
}

} // namespace
} // namespace platform
