#pragma once

// What the benchmarks over the real supervisor share: the stand-in Gateway
// (ORVEX_STANDIN_GATEWAY, defined by the benchmark's target) started as the
// application starts it, on a thread that runs until a restart is asked.

#include "gateway/runtime/process_discovery.h"
#include "gateway/runtime/state.h"
#include "gateway/runtime/supervisor.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace bench_common {

// Starts the stand-in for `state` and waits up to 30 s for it to be ready;
// the caller asks a restart and joins the thread when it is done.
inline std::thread start_standin_runtime(std::shared_ptr<gateway_runtime::GatewayRuntimeState> const& state)
{
    gateway_runtime::SupervisorOptions options;
    gateway_runtime::EnvironmentEntries environment { "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
        "ORVEX_NODE_BINARY=/usr/bin/node", std::string("ORVEX_GATEWAY_STDIO_PATH=") + ORVEX_STANDIN_GATEWAY };
    options.discovery = [environment] {
        return gateway_runtime::DiscoveryInputs { environment, {}, gateway_runtime::real_file_probe(),
            gateway_runtime::run_which_node() };
    };
    state->mark_starting(0);
    std::thread life([state, options] { (void)gateway_runtime::start_gateway_runtime_once(state, options, 0); });
    for (int i = 0; i < 3'000 && state->snapshot().status != gateway_runtime::GatewayStatus::Ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return life;
}

} // namespace bench_common
