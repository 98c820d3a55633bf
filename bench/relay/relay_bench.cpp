// relay_bench: calls per second of a fire-and-forget relay ("memory_list")
// and of a workspace query ("get_template_dependency_bindings") through the
// dispatcher, one at a time and 32 in flight, beside a floor measured in the
// same run: the same frames built, queued with dispatch_gateway_frame and
// answered through the frame router, without the dispatcher and the bodies.
// The Gateway is an in-process echo on the life's command queue that answers
// every frame at once with an ok result, as the pump would hand it over; so
// the figures are the native path's own, not a child's. Each figure is the
// median of five rounds in which floor and command alternate. Beside each rate,
// the process's context switches per call: the hops a call costs. The
// workspace query is also set against its floor plus reading the page's
// argument text and writing the answer's ("vs texts").

#include "app/dispatch/command_table.h"
#include "app/dispatch/dispatcher.h"
#include "app/dispatch/managed_states.h"
#include "app/dispatch/page_arguments.h"
#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/state.h"
#include "runtime/bounded_queue.h"

#include "common/call_rate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

namespace {

using nlohmann::json;

constexpr std::uint32_t ECHO_PID = 7;
constexpr int CALLS = 10'000;
// Floor and command alternate this many times; the medians are printed, so
// a burst of load on a shared machine moves one round, not the figure.
constexpr int ROUNDS = 5;
constexpr int IN_FLIGHT = 32;

// One ready life whose queue is drained by the echo thread.
class EchoGateway {
public:
    EchoGateway()
        : m_state(std::make_shared<gateway_runtime::GatewayRuntimeState>(
              [](std::string_view, json const&) -> std::expected<void, std::string> { return {}; }))
    {
        m_state->mark_starting(0);
        m_state->mark_ready(ECHO_PID, "/usr/bin/node", "echo.js");
        auto [commands, command_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
        auto [restarts, restart_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::RESTART_QUEUE_CAPACITY);
        m_restarts.emplace(std::move(restart_rx));
        m_state->set_command_tx(std::move(commands));
        m_state->set_restart_tx(std::move(restarts));
        m_echo = std::thread([this, rx = std::move(command_rx)]() mutable {
            while (auto line = rx.receive()) {
                auto const frame = json::parse(*line);
                auto const id = frame["commandId"].get<std::string>();
                gateway_runtime::emit_gateway_observed_frame(*m_state, ECHO_PID,
                    json { { "type", "result" }, { "commandId", id }, { "id", "result_" + id },
                        { "payload", { { "ok", true }, { "data", json::object() } } } });
            }
        });
        m_states.manage(m_state);
    }

    ~EchoGateway()
    {
        m_state->close_runtime_channels();
        m_echo.join();
    }

    gateway_runtime::GatewayRuntimeState& state() { return *m_state; }
    app::ManagedStates& states() { return m_states; }

private:
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> m_state;
    std::optional<runtime::QueueReceiver<std::string>> m_restarts;
    app::ManagedStates m_states;
    std::thread m_echo;
};


bool page_call(app::CommandTable const& table, app::ManagedStates& states, std::string const& name,
    std::string const& args)
{
    std::promise<bool> answered;
    auto done = answered.get_future();
    app::Responder responder {
        .ok = [&](std::string) { answered.set_value(true); },
        .ok_bytes = [&](std::vector<std::uint8_t>) { answered.set_value(true); },
        .fail = [&](std::string) { answered.set_value(false); },
    };
    app::dispatch(table, states, { name, app::read_call_payload(args) }, std::move(responder));
    return done.get();
}

long context_switches()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct Measured {
    double calls_per_second;
    double switches_per_call;
};

Measured measure(int threads, std::function<bool()> const& one)
{
    long const before = context_switches();
    double const rate = bench_common::calls_per_second("relay_bench", threads, CALLS, one);
    return { rate, static_cast<double>(context_switches() - before) / CALLS };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Field>
double median_of(std::vector<Measured> const& rounds, Field field)
{
    std::vector<double> values;
    for (auto const& round : rounds)
        values.push_back(field(round));
    return median(values);
}

bool floor_relay(gateway_runtime::GatewayRuntimeState& state)
{
    auto const id = gateway_client::next_gateway_command_id("desktop_memory_list");
    return gateway_runtime::dispatch_gateway_frame(state,
               gateway_client::build_gateway_command_frame("memory.list", json::object(), std::nullopt, id))
        .has_value();
}

bool floor_query(gateway_runtime::GatewayRuntimeState& state)
{
    auto const id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    auto frame = gateway_client::build_template_dependency_bindings_get_frame(std::string("t"), std::string("i"),
        { "a", "b" }, id);
    return frame
        && gateway_commands::await_gateway_reply(state, command_state::PENDING_WORKSPACE_RESPONSE, id, *frame,
            std::chrono::seconds(15))
               .has_value();
}

// The query's floor plus what any page call must do besides: read the
// page's argument text and write the answer's text.
bool floor_query_with_texts(gateway_runtime::GatewayRuntimeState& state, std::string const& args)
{
    auto const page = json::parse(args);
    auto const id = gateway_client::next_gateway_command_id("desktop_workspace_template_dependency_bindings_get");
    auto frame = gateway_client::build_template_dependency_bindings_get_frame(page.at("templateId").get<std::string>(),
        page.at("templateInstanceId").get<std::string>(), page.at("dependencyIds").get<std::vector<std::string>>(), id);
    if (!frame)
        return false;
    auto reply = gateway_commands::await_gateway_reply(state, command_state::PENDING_WORKSPACE_RESPONSE, id, *frame,
        std::chrono::seconds(15));
    return reply && !(*reply ? reply->value().dump() : reply->error()).empty();
}

} // namespace

int main()
{
    EchoGateway gateway;
    app::CommandTable const table = app::build_command_table();
    std::string const query_args = R"({"templateId":"t","templateInstanceId":"i","dependencyIds":["a","b"]})";

    struct Row {
        char const* name;
        std::function<bool()> relayed;
        std::function<bool()> floor;
        std::function<bool()> floor_with_texts; // may be empty
    };
    std::vector<Row> const rows = {
        { "memory_list (fire-and-forget)", [&] { return page_call(table, gateway.states(), "memory_list", "{}"); },
            [&] { return floor_relay(gateway.state()); }, {} },
        { "get_template_dependency_bindings (workspace query)",
            [&] { return page_call(table, gateway.states(), "get_template_dependency_bindings", query_args); },
            [&] { return floor_query(gateway.state()); },
            [&] { return floor_query_with_texts(gateway.state(), query_args); } },
    };
    std::printf("%-52s %9s %14s %14s %7s %9s %9s %10s\n", "command", "in flight", "calls/s", "floor calls/s", "ratio",
        "sw/call", "floor sw", "vs texts");
    for (auto const& row : rows) {
        for (int threads : { 1, IN_FLIGHT }) {
            (void)bench_common::calls_per_second("relay_bench", threads, CALLS / 10, row.floor); // warm-up
            std::vector<Measured> floors, relays;
            std::vector<double> ratios, text_ratios;
            for (int round = 0; round < ROUNDS; ++round) {
                floors.push_back(measure(threads, row.floor));
                relays.push_back(measure(threads, row.relayed));
                ratios.push_back(relays.back().calls_per_second / floors.back().calls_per_second);
                if (row.floor_with_texts)
                    text_ratios.push_back(
                        relays.back().calls_per_second / measure(threads, row.floor_with_texts).calls_per_second);
            }
            auto rate = [](Measured const& m) { return m.calls_per_second; };
            auto switches = [](Measured const& m) { return m.switches_per_call; };
            std::printf("%-52s %9d %14.0f %14.0f %6.2fx %9.2f %9.2f", row.name, threads, median_of(relays, rate),
                median_of(floors, rate), median(ratios), median_of(relays, switches), median_of(floors, switches));
            if (!text_ratios.empty())
                std::printf(" %9.2fx", median(text_ratios));
            std::printf("\n");
        }
    }
    std::printf("aim: at least 0.80x the floor\n");
    return 0;
}
