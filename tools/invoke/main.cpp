// invoke: serves one page command from the application's command table
// without windows, the way the desktop shell would.
//
//   invoke NAME ['JSON-ARGS' | -]   the reply JSON on stdout; exit 0, or 1
//                                    when the call is rejected
//   invoke --list                    NAME<TAB>async|sync<TAB>built|not built
//   invoke --manifest                the command manifest (commands.json)
//   invoke --wait-ready NAME ARGS    the same, once the Gateway is ready

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/commands/app_handle.h"
#include "app/commands/dispatcher.h"
#include "app/commands/manifest.h"

namespace {

constexpr int EXIT_REJECTED = 1;
constexpr int EXIT_USAGE = 2;

// No windows: there is no main window whose shadow could change.
struct HeadlessApp : app::AppHandle {
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
};

// The states the setup step registers that exist without windows. There is
// no tray, so the badge command changes nothing.
void register_headless_states(app::ManagedStates& states)
{
    states.manage<app::AppHandle>(std::make_shared<HeadlessApp>());
}

int usage()
{
    std::fputs("usage: invoke NAME ['JSON-ARGS' | -]\n"
               "       invoke --list | --manifest\n"
               "       invoke --wait-ready NAME ['JSON-ARGS' | -]\n",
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

int call(const app::CommandTable& table, std::string name, std::string args)
{
    app::ManagedStates states;
    register_headless_states(states);

    std::promise<Outcome> promise;
    auto answered = promise.get_future();
    app::Responder responder {
        .ok = [&](std::string text) { promise.set_value({ true, text + "\n" }); },
        .ok_bytes = [&](std::vector<std::uint8_t> bytes) { promise.set_value({ true, std::string(bytes.begin(), bytes.end()) }); },
        .fail = [&](std::string text) { promise.set_value({ false, text + "\n" }); },
    };
    app::dispatch(table, states, { std::move(name), app::read_call_payload(args) }, std::move(responder));
    Outcome outcome = answered.get();
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
    std::fflush(stdout);
    return outcome.ok ? 0 : EXIT_REJECTED;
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
    if (first == "--wait-ready") {
        std::fputs("invoke: --wait-ready needs the Gateway runtime supervisor, which this build does not have yet\n",
            stderr);
        return EXIT_USAGE;
    }
    if (first.starts_with("--") || argc > 3)
        return usage();

    std::string args = argc == 3 ? argv[2] : "{}";
    if (args == "-")
        args.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return call(table, argv[1], std::move(args));
}
