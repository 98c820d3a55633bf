// invoke: serves one page command from the application's command table
// without windows, the way the desktop shell would.
//
//   invoke NAME ['JSON-ARGS' | -]   the reply JSON on stdout; exit 0, or 1
//                                    when the call is rejected
//   invoke --list                    NAME<TAB>async|sync<TAB>built|not built
//   invoke --manifest                the command manifest (commands.json)
//   invoke --wait-ready NAME ARGS    the same, once the Gateway supervisor
//                                    has started the Gateway, or has said
//                                    why it will not (on stderr)
//   invoke [--wait-ready] --events [--until-event EVENT] NAME ARGS
//                                    after the reply, every page event from
//                                    the call on as one JSON line
//                                    {"event","payload"}, until EVENT has
//                                    been printed (exit 3 when stdin closes
//                                    first) or, without it, stdin closes
//   invoke --calls                   one call per line of stdin, "NAME
//                                    [JSON-ARGS]", in order through the same
//                                    states; one line out each: "0 REPLY" or
//                                    "1 REPLY" (rejected); exit 0
//   invoke --wait-ready --calls      the same, once the Gateway is ready
//   invoke [--wait-ready] --script FILE|-
//                                    the calls of FILE (or stdin), a JSON
//                                    array of {"name", "args"}, answered as
//                                    --calls answers its lines
//   invoke [--wait-ready] --events --calls | --script FILE|-
//                                    the same, with every page event printed
//                                    when it comes as a line "E
//                                    {"event","payload"}"; the run ends once
//                                    the calls are answered
//   A name written "&NAME" (either form) is served without waiting: the
//   next call starts at once, and its line comes when it is answered; the
//   run ends once every call is answered. A test thereby changes the state
//   while a held call waits.
//
// The states are the application's own (the setup step's registration);
// without windows there is no tray, and events go nowhere unless --events
// asks for them.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_result.h"
#include "app/dispatch/dispatcher.h"
#include "app/dispatch/manifest.h"
#include "app/setup/setup_step.h"
#include "app/setup/windows_tray.h"
#include "gateway/runtime/supervisor.h"
#include "logging/log_writer.h"

namespace {

constexpr int EXIT_REJECTED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_EVENT_MISSED = 3;
// Five restarts with their back-off take under half a minute.
constexpr auto GATEWAY_WAIT_LIMIT = std::chrono::seconds(90);

// One whole line on stdout, never interleaved with another thread's.
void print_line(std::string const& line)
{
    static std::mutex printing;
    std::lock_guard lock(printing);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// No windows: there is no main window whose shadow could change. The
// Gateway's events are watched for the end of its start; with --events the
// page events from the call on are kept for printing, or printed as they
// come beside the answers of --calls and --script.
class HeadlessApp : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_printing)
            print_line("E " + app::reply_text(nlohmann::json { { "event", event }, { "payload", payload } }) + "\n");
        if (m_keeping)
            m_events.emplace_back(std::string(event), payload);
        if (event == "gateway:ready")
            m_gateway = "";
        else if (event == "gateway:disabled")
            m_gateway = "the Gateway runtime is disabled";
        else if (event == "gateway:restartFailed")
            m_gateway = payload.value("message", std::string("the Gateway supervisor gave up"));
        m_changed.notify_all();
        return {};
    }

    // Empty once the Gateway is ready, else why it will not be.
    std::string wait_for_gateway()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, GATEWAY_WAIT_LIMIT, [&] { return m_gateway.has_value(); }))
            return "the Gateway did not start within 90 s";
        return *m_gateway;
    }

    void keep_events()
    {
        std::lock_guard lock(m_mutex);
        m_keeping = true;
    }

    void print_as_they_come()
    {
        std::lock_guard lock(m_mutex);
        m_printing = true;
    }

    void input_closed()
    {
        std::lock_guard lock(m_mutex);
        m_input_closed = true;
        m_changed.notify_all();
    }

    // The next kept event, or nothing once stdin has closed and every kept
    // event was taken.
    std::optional<std::pair<std::string, nlohmann::json>> next_event()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_events.empty() || m_input_closed; });
        if (m_events.empty())
            return std::nullopt;
        auto event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_gateway;
    bool m_keeping = false;
    bool m_printing = false;
    bool m_input_closed = false;
    std::deque<std::pair<std::string, nlohmann::json>> m_events;
};

// Prints the kept events until `until` has been printed or stdin closes;
// the exit status tells which.
int print_events(HeadlessApp& app, std::optional<std::string> const& until)
{
    // Read below stdio: a thread blocked inside fread would hold the stream's
    // lock, and the flush of every stream at the end would wait for it.
    std::thread([&app] {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        }
        app.input_closed();
    }).detach();
    while (auto event = app.next_event()) {
        auto line = nlohmann::json { { "event", event->first }, { "payload", std::move(event->second) } };
        std::string text = app::reply_text(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (until && event->first == *until)
            return 0;
    }
    if (until) {
        std::fprintf(stderr, "invoke: stdin closed before %s\n", until->c_str());
        return EXIT_EVENT_MISSED;
    }
    return 0;
}

int usage()
{
    std::fputs("usage: invoke NAME ['JSON-ARGS' | -]\n"
               "       invoke --list | --manifest\n"
               "       invoke --wait-ready NAME ['JSON-ARGS' | -]\n"
               "       invoke [--wait-ready] --events [--until-event EVENT] NAME ['JSON-ARGS' | -]\n"
               "       invoke [--wait-ready] [--events] --calls < LINES\n"
               "       invoke [--wait-ready] [--events] --script FILE|-\n",
        stderr);
    return EXIT_USAGE;
}

int list(const app::CommandTable& table)
{
    for (const app::CommandSpec& spec : table.commands()) {
        std::printf("%.*s\t%s\t%s\n", static_cast<int>(spec.name.size()), spec.name.data(),
            spec.kind == app::CommandKind::Async ? "async" : "sync", spec.body || spec.later ? "built" : "not built");
    }
    return 0;
}

struct Outcome {
    bool ok;
    std::string text;
};

Outcome answer(const app::CommandTable& table, app::ManagedStates& states, std::string name, std::string args)
{
    std::promise<Outcome> promise;
    auto answered = promise.get_future();
    app::Responder responder {
        .ok = [&](std::string text) { promise.set_value({ true, text + "\n" }); },
        .ok_bytes = [&](std::vector<std::uint8_t> bytes) { promise.set_value({ true, std::string(bytes.begin(), bytes.end()) }); },
        .fail = [&](std::string text) { promise.set_value({ false, text + "\n" }); },
    };
    app::dispatch(table, states, { std::move(name), app::read_call_payload(args) }, std::move(responder));
    return answered.get();
}

int call(const app::CommandTable& table, app::ManagedStates& states, std::string name, std::string args)
{
    Outcome outcome = answer(table, states, std::move(name), std::move(args));
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
    std::fflush(stdout);
    return outcome.ok ? 0 : EXIT_REJECTED;
}

void print_outcome(Outcome outcome)
{
    if (!outcome.text.ends_with('\n'))
        outcome.text += '\n';
    print_line(std::to_string(outcome.ok ? 0 : EXIT_REJECTED) + " " + outcome.text);
}

// Serves one call of --calls or --script, in the background for "&NAME".
void serve(const app::CommandTable& table, app::ManagedStates& states, std::vector<std::thread>& background,
    std::string name, std::string args)
{
    if (!name.starts_with('&')) {
        print_outcome(answer(table, states, std::move(name), std::move(args)));
        return;
    }
    background.emplace_back([&table, &states, name = name.substr(1), args = std::move(args)]() mutable {
        print_outcome(answer(table, states, std::move(name), std::move(args)));
    });
}

void join_all(std::vector<std::thread>& background)
{
    for (auto& thread : background)
        thread.join();
}

// Grants and other state a command keeps live only as long as the process, so
// a sequence that depends on them runs in one.
int calls(const app::CommandTable& table, app::ManagedStates& states)
{
    std::vector<std::thread> background;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        auto const space = line.find(' ');
        std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
        serve(table, states, background, line.substr(0, space), std::move(args));
    }
    join_all(background);
    return 0;
}

// The same calls from a file ("-": stdin): a JSON array of {"name", "args"}
// (args absent means {}). A file that is not such an array is a usage error.
int script(const app::CommandTable& table, app::ManagedStates& states, char const* path)
{
    std::ifstream file;
    if (std::string_view(path) != "-")
        file.open(path);
    auto const steps = nlohmann::json::parse(std::string_view(path) == "-" ? std::cin : file, nullptr, false);
    if (!steps.is_array()) {
        std::fprintf(stderr, "invoke: %s is not a JSON array of calls\n", path);
        return EXIT_USAGE;
    }
    std::vector<std::thread> background;
    for (auto const& step : steps) {
        if (!step.is_object() || !step.contains("name") || !step["name"].is_string()) {
            std::fprintf(stderr, "invoke: a call without a name: %s\n", step.dump().c_str());
            join_all(background);
            return EXIT_USAGE;
        }
        std::string args = step.contains("args") ? step["args"].dump() : "{}";
        serve(table, states, background, step["name"].get<std::string>(), std::move(args));
    }
    join_all(background);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string_view first = argv[1];
    app::CommandTable table = app::build_command_table();

    if (first == "--list")
        return argc == 2 ? list(table) : usage();
    if (first == "--manifest") {
        if (argc != 2)
            return usage();
        std::cout << app::command_manifest_text(table);
        return 0;
    }
    // [--wait-ready] [--events] --calls | --script FILE
    int mode_at = 1;
    auto const option = [&](std::string_view name) {
        bool const given = mode_at < argc && std::string_view(argv[mode_at]) == name;
        mode_at += given ? 1 : 0;
        return given;
    };
    bool const once_ready = option("--wait-ready");
    bool const printing_events = option("--events");
    std::string_view const mode = mode_at < argc ? argv[mode_at] : "";
    bool const scripted = mode == "--script" && argc == mode_at + 2;
    if ((mode == "--calls" && argc == mode_at + 1) || scripted) {
        auto& states = *new app::ManagedStates;
        auto app = std::make_shared<HeadlessApp>();
        if (printing_events)
            app->print_as_they_come();
        setup::register_managed_states(states, app);
        if (once_ready) {
            gateway_runtime::spawn_gateway_runtime_supervisor(
                states.get<gateway_runtime::GatewayRuntimeState>(), setup::gateway_supervisor_options());
            if (std::string why = app->wait_for_gateway(); !why.empty())
                std::fprintf(stderr, "invoke: %s\n", why.c_str());
        }
        int status = scripted ? script(table, states, argv[argc - 1]) : calls(table, states);
        if (once_ready)
            windows_tray::handle_run_event(app, states, windows_tray::RunEventKind::Exit, "");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    bool wait_ready = false;
    bool events = false;
    std::optional<std::string> until;
    int name_at = 1;
    for (; name_at < argc && std::string_view(argv[name_at]).starts_with("--"); ++name_at) {
        std::string_view option = argv[name_at];
        if (option == "--wait-ready") {
            wait_ready = true;
        } else if (option == "--events") {
            events = true;
        } else if (option == "--until-event" && name_at + 1 < argc) {
            until = argv[++name_at];
        } else {
            return usage();
        }
    }
    if (argc <= name_at || argc > name_at + 2 || (until && !events))
        return usage();

    std::string args = argc == name_at + 2 ? argv[name_at + 1] : "{}";
    if (args == "-")
        args.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    // Tasks and the supervisor may outlive the call; nothing is torn down.
    auto& states = *new app::ManagedStates;
    auto app = std::make_shared<HeadlessApp>();
    setup::register_managed_states(states, app);
    if (wait_ready) {
        gateway_runtime::spawn_gateway_runtime_supervisor(
            states.get<gateway_runtime::GatewayRuntimeState>(), setup::gateway_supervisor_options());
        if (std::string why = app->wait_for_gateway(); !why.empty())
            std::fprintf(stderr, "invoke: %s\n", why.c_str());
    }
    if (events)
        app->keep_events();
    int status = call(table, states, argv[name_at], std::move(args));
    if (events) {
        if (int printed = print_events(*app, until); printed != 0)
            status = printed;
    }
    // As the application does at exit: the Gateway child is stopped.
    windows_tray::handle_run_event(app, states, windows_tray::RunEventKind::Exit, "");
    // A page batch ("append_logs") is answered before the writer has it on disk.
    if (!logging::drain_log_batches(logging::LOG_DRAIN_LIMIT))
        std::fputs("invoke: queued log entries were not all written\n", stderr);
    std::fflush(nullptr);
    std::_Exit(status);
}
