// template_control_bench: template control requests per second through the
// real supervisor and the stand-in Gateway, one at a time and 32 in flight,
// beside a floor measured in the same run against the same child: command
// round trips of the same frame size, queued and awaited through a pending
// reply table. Both legs cross the same pipes and the same stdout router, so
// the ratio is what the control channel itself costs.

#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include "common/call_rate.h"
#include "common/standin_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr int CALLS = 4'000;
constexpr int IN_FLIGHT = 32;

} // namespace

int main()
{
    auto state = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [](std::string_view, json const&) -> std::expected<void, std::string> { return {}; });
    state->frame_consumers().set(gateway_runtime::FrameConsumer::MaintenanceResult,
        [](std::uint32_t, json const& frame) { (void)template_package_broker::resolve_template_maintenance_frame(frame); });

    std::thread life = bench_common::start_standin_runtime(state);
    if (state->snapshot().status != gateway_runtime::GatewayStatus::Ready) {
        std::fprintf(stderr, "template_control_bench: the stand-in did not become ready\n");
        return 1;
    }

    json const params { { "operationId", "op_bench" }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } };
    auto const control = [&] {
        return template_package_broker::request_template_control(state.get(), "template.connector.check", params)
            .has_value();
    };
    // A command frame padded to the control frame's size.
    std::size_t const control_bytes = json { { "name", "template.connector.check" }, { "params", params },
        { "requestId", "native_template_maintenance_" + std::string(32, '0') }, { "type", "control" } }
                                          .dump()
                                          .size();
    auto const floor = [&] {
        auto const id = gateway_client::next_gateway_command_id("desktop_workspace_bench");
        json frame = gateway_client::build_gateway_command_frame("workspace.bench", json::object(), std::nullopt, id);
        std::size_t const bytes = frame.dump().size();
        if (bytes < control_bytes)
            frame["payload"]["params"]["pad"] = std::string(control_bytes - bytes > 10 ? control_bytes - bytes - 10 : 0, 'x');
        return gateway_commands::await_gateway_reply(
            *state, command_state::PENDING_WORKSPACE_RESPONSE, id, frame, std::chrono::seconds(15))
            .has_value();
    };

    std::printf("%-28s %12s %12s %8s\n", "template control", "control/s", "floor/s", "ratio");
    for (int threads : { 1, IN_FLIGHT }) {
        (void)bench_common::calls_per_second("template_control_bench", threads, CALLS / 10, control); // warm-up
        double const floor_rate = bench_common::calls_per_second("template_control_bench", threads, CALLS, floor);
        double const control_rate = bench_common::calls_per_second("template_control_bench", threads, CALLS, control);
        std::printf("%-28s %12.0f %12.0f %8.2f\n", threads == 1 ? "sequential" : "32 in flight", control_rate, floor_rate,
            control_rate / floor_rate);
    }
    gateway_runtime::request_gateway_restart(*state, "bench done");
    life.join();
    return 0;
}
