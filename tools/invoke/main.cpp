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
//   invoke [--wait-ready] --script FILE
//                                    the calls of FILE, a JSON array of
//                                    {"name", "args"}, answered as --calls
//                                    answers its lines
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

#include <unistd.h>

#include "app/commands/app_handle.h"
#include "app/commands/command_result.h"
#include "app/commands/dispatcher.h"
#include "app/commands/manifest.h"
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

// No windows: there is no main window whose shadow could change. The
// Gateway's events are watched for the end of its start; with --events the
// page events from the call on are kept for printing.
class HeadlessApp : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override
    {
        std::lock_guard lock(m_mutex);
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
               "       invoke [--wait-ready] --calls < LINES\n"
               "       invoke [--wait-ready] --script FILE\n",
        stderr);
    return EXIT_USAGE;
}

int list(const app::CommandTable& table)
{
    for (const app::CommandSpec& spec : table.commands()) {
        std::printf("%.*s\t%s\t%s\n", static_cast<int>(spec.name.size()), spec.name.data(),
            spec.kind == app::CommandKind::Async ? "async" : "sync", spec.body ? "built" : "not built");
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
    std::printf("%d %s", outcome.ok ? 0 : EXIT_REJECTED, outcome.text.c_str());
    std::fflush(stdout);
}

// Grants and other state a command keeps live only as long as the process, so
// a sequence that depends on them runs in one.
int calls(const app::CommandTable& table, app::ManagedStates& states)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        auto const space = line.find(' ');
        std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
        print_outcome(answer(table, states, line.substr(0, space), std::move(args)));
    }
    return 0;
}

// The same calls from a file: a JSON array of {"name", "args"} (args absent
// means {}). A file that is not such an array is a usage error.
int script(const app::CommandTable& table, app::ManagedStates& states, char const* path)
{
    std::ifstream in(path);
    auto const steps = nlohmann::json::parse(in, nullptr, false);
    if (!steps.is_array()) {
        std::fprintf(stderr, "invoke: %s is not a JSON array of calls\n", path);
        return EXIT_USAGE;
    }
    for (auto const& step : steps) {
        if (!step.is_object() || !step.contains("name") || !step["name"].is_string()) {
            std::fprintf(stderr, "invoke: a call without a name: %s\n", step.dump().c_str());
            return EXIT_USAGE;
        }
        std::string args = step.contains("args") ? step["args"].dump() : "{}";
        print_outcome(answer(table, states, step["name"].get<std::string>(), std::move(args)));
    }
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
    bool const calls_once_ready = first == "--wait-ready" && argc == 3 && std::string_view(argv[2]) == "--calls";
    bool const script_once_ready = first == "--wait-ready" && argc == 4 && std::string_view(argv[2]) == "--script";
    bool const scripted = (first == "--script" && argc == 3) || script_once_ready;
    if (first == "--calls" || calls_once_ready || scripted) {
        if (first == "--calls" && argc != 2)
            return usage();
        auto& states = *new app::ManagedStates;
        auto app = std::make_shared<HeadlessApp>();
        setup::register_managed_states(states, app);
        bool const once_ready = calls_once_ready || script_once_ready;
        if (once_ready) {
            gateway_runtime::spawn_gateway_runtime_supervisor(states.get<gateway_runtime::GatewayRuntimeState>());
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
        gateway_runtime::spawn_gateway_runtime_supervisor(states.get<gateway_runtime::GatewayRuntimeState>());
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
