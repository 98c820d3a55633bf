// template_execution_bench: "capabilities" requests per second, from the
// stand-in writing each request (cued in a burst through its control FIFO)
// to it recording the result frame, through the real supervisor, router and
// execution host. Beside it, the floor measured in the same run against the
// same child: template control round trips, 32 in flight, the native side
// asking and the stand-in answering. Both legs cross the same pipes and the
// same stdout router, and take eight turns each of 4,000; each keeps its best.

#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/process_discovery.h"
#include "gateway/runtime/state.h"
#include "gateway/runtime/supervisor.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/execution/execution_operations.h"
#include "template_package_broker/execution/execution_requests.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include "common/call_rate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace tpb = template_package_broker;

constexpr int REQUESTS = 4'000;
constexpr int IN_FLIGHT = 32;
constexpr int ROUNDS = 8;

// Counts the results in what the record gained since the last look.
struct RecordCounter {
    std::filesystem::path record;
    std::streamoff read = 0;
    std::string partial;
    std::size_t results = 0;

    std::size_t count()
    {
        std::ifstream in(record, std::ios::binary);
        in.seekg(read);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        read += static_cast<std::streamoff>(chunk.size());
        partial += chunk;
        std::size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            if (std::string_view(partial).substr(0, end).find("\"template.execution.result\"") != std::string_view::npos)
                ++results;
            partial.erase(0, end + 1);
        }
        return results;
    }
};

} // namespace

int main()
{
    auto const work = std::filesystem::temp_directory_path() / ("template-execution-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    auto const fifo = work / "cues";
    auto const record = work / "record";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::fprintf(stderr, "template_execution_bench: cannot make the cue FIFO\n");
        return 1;
    }

    auto state = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [](std::string_view, json const&) -> std::expected<void, std::string> { return {}; });
    state->frame_consumers().set(gateway_runtime::FrameConsumer::MaintenanceResult,
        [](std::uint32_t, json const& frame) { (void)tpb::resolve_template_maintenance_frame(frame); });
    tpb::execution::ExecutionServices services { file_io::default_fs() };
    services.identity = []() -> tpb::Result<tpb::execution::Identity> { return tpb::execution::Identity { "u1", "c1", 1 }; };
    tpb::execution::ExecutionHost const host { [services](json const& frame) { return tpb::execution::execute(services, frame); },
        state, &tpb::execution::request_task_pool(), &runtime::blocking_pool() };
    state->frame_consumers().set(gateway_runtime::FrameConsumer::ExecutionRequest,
        [&host](std::uint32_t pid, json const& frame) { tpb::execution::admit_request(host, pid, frame); });

    gateway_runtime::SupervisorOptions options;
    gateway_runtime::EnvironmentEntries environment { "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
        "ORVEX_NODE_BINARY=/usr/bin/node", std::string("ORVEX_GATEWAY_STDIO_PATH=") + ORVEX_STANDIN_GATEWAY,
        "STANDIN_CONTROL=" + fifo.string(), "STANDIN_RECORD=" + record.string() };
    options.discovery = [environment] {
        return gateway_runtime::DiscoveryInputs { environment, {}, gateway_runtime::real_file_probe(),
            gateway_runtime::run_which_node() };
    };
    options.process_ended = [](std::uint32_t pid) { tpb::execution::cancel_process(pid); };
    state->mark_starting(0);
    std::thread life([state, options] { (void)gateway_runtime::start_gateway_runtime_once(state, options, 0); });
    for (int i = 0; i < 3'000 && state->snapshot().status != gateway_runtime::GatewayStatus::Ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (state->snapshot().status != gateway_runtime::GatewayStatus::Ready) {
        std::fprintf(stderr, "template_execution_bench: the stand-in did not become ready\n");
        return 1;
    }

    // A burst of requests cued at once, in calls per second until the last
    // result is recorded; the request ids go on from burst to burst.
    RecordCounter counter { record };
    int sent = 0;
    auto const burst = [&](int count) {
        std::string cues;
        for (int i = sent; i < sent + count; ++i) {
            char digits[33];
            std::snprintf(digits, sizeof digits, "%032x", i);
            cues += "emit "
                + json { { "type", "control" }, { "name", "template.execution.request" },
                      { "requestId", std::string("texec_") + digits }, { "operation", "capabilities" },
                      { "profileId", "u1" }, { "companyId", "c1" }, { "params", json::object() } }
                      .dump()
                + "\n";
        }
        sent += count;
        auto const start = std::chrono::steady_clock::now();
        {
            std::ofstream out(fifo);
            out << cues;
        }
        while (counter.count() < static_cast<std::size_t>(sent))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    json const params { { "operationId", "op_bench" }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } };
    auto const control = [&](int count) {
        return bench_common::calls_per_second("template_execution_bench", IN_FLIGHT, count, [&] {
            return tpb::request_template_control(state.get(), "template.connector.check", params).has_value();
        });
    };
    // The two take turns and each keeps its best rate, so a change in the
    // machine's load falls on both.
    double execution_rate = 0, floor_rate = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        execution_rate = std::max(execution_rate, burst(REQUESTS));
        floor_rate = std::max(floor_rate, control(REQUESTS));
    }

    std::printf("%-28s %12s %12s %8s\n", "template execution", "result/s", "control/s", "ratio");
    std::printf("%-28s %12.0f %12.0f %8.2f   (best of %d turns each; aim >= 0.5)\n", "capabilities burst", execution_rate,
        floor_rate, execution_rate / floor_rate, ROUNDS);
    gateway_runtime::request_gateway_restart(*state, "bench done");
    life.join();
    std::filesystem::remove_all(work);
    return 0;
}
