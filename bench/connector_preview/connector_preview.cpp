// The live connector preview on a cached snapshot beside its floor, in the
// same run: windows of an entry of a template's 20 MiB connector package,
// each of which reads and digests the package, its configuration snapshot
// and its instance file again to prove the cached snapshot still current,
// against reading and hashing the same three files once. A window captures
// twice (before and after its check), so the aim is at most 2.3x the floor.
// Then a verification round trip through the real supervisor and the
// stand-in (the source reference, then the verify command and its digest)
// beside a bare control request round trip through the same child: at most
// 1.5x. An optional argument divides the package size, for a quick run.

#include "common/call_rate.h"
#include "common/file_timing.h"
#include "common/standin_runtime.h"
#include "fs/fs.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "zip_archive/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

std::string const CONFIG = R"({"schema_version":1,"config":{}})";
std::string const INSTANCE = R"({"template_instance_id":"tinst_bench"})";

// A connector package of `bytes` random bytes in four stored blobs, and the
// small entry the windows read.
void write_package(stdfs::path const& path, std::size_t bytes)
{
    auto& fs = file_io::default_fs();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    zip_writer::FileOutput output(fs, fd);
    zip_writer::StreamWriter writer(output);
    (void)writer.begin("connector.json", zip_writer::Method::Deflate);
    (void)writer.write(R"({"name":"Team calendar","adapter":"mcp"})");
    (void)writer.end();
    std::mt19937_64 random(5);
    std::string blob(bytes / 4, '\0');
    for (int part = 0; part < 4; ++part) {
        for (std::size_t at = 0; at + 8 <= blob.size(); at += 8) {
            std::uint64_t const value = random();
            std::memcpy(blob.data() + at, &value, 8);
        }
        (void)writer.begin("assets/blob-" + std::to_string(part) + ".bin", zip_writer::Method::Stored);
        (void)writer.write(blob);
        (void)writer.end();
    }
    (void)writer.finish();
    ::close(fd);
}

// Nanoseconds on a CPU: this process's threads, or every thread of `pid`
// (from their schedstat).
std::uint64_t own_cpu_ns()
{
    timespec spent {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return static_cast<std::uint64_t>(spent.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(spent.tv_nsec);
}

std::uint64_t cpu_ns_of(std::uint32_t pid)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (auto const& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (FILE* file = std::fopen((task.path() / "schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(file, "%llu", &ns) == 1)
                total += ns;
            std::fclose(file);
        }
    }
    return total;
}

std::string read_and_hash(stdfs::path const& path)
{
    auto const bytes = file_io::default_fs().read_file(path);
    return bytes ? sha256_digest(*bytes) : std::string();
}

// Verifications per second beside control requests per second, one at a
// time; false when the stand-in did not start.
bool round_trips(stdfs::path const& package, std::string const& digest)
{
    auto state = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [](std::string_view, nlohmann::json const&) -> std::expected<void, std::string> { return {}; });
    auto& consumers = state->frame_consumers();
    consumers.set(gateway_runtime::FrameConsumer::MaintenanceResult,
        [](std::uint32_t, nlohmann::json const& frame) { (void)resolve_template_maintenance_frame(frame); });
    consumers.set(gateway_runtime::FrameConsumer::ConnectorVerification,
        [](std::uint32_t, nlohmann::json const& frame) { (void)resolve_connector_verification_frame(frame); });
    std::thread life = bench_common::start_standin_runtime(state);
    bool const ready = state->snapshot().status == gateway_runtime::GatewayStatus::Ready;
    if (ready) {
        constexpr int CALLS = 400;
        constexpr int ROUNDS = 8;
        nlohmann::json const params { { "operationId", "op_bench" }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } };
        auto const control = [&] { return request_template_control(state.get(), "template.connector.check", params).has_value(); };
        auto const verification = [&] { return verify_native_connector(state.get(), package, digest).has_value(); };
        std::uint32_t const child = state->snapshot().pid.value_or(0);
        // The best rate of the rounds, and the CPU microseconds per call of
        // each side over all of them. The two kinds take turns, so a change
        // in the machine's load falls on both.
        struct Side {
            std::function<bool()> one;
            double rate = 0, own_ns = 0, child_ns = 0;
        };
        Side control_side { control }, verify_side { verification };
        auto const round = [&](Side& side) {
            std::uint64_t const own_before = own_cpu_ns();
            std::uint64_t const child_before = cpu_ns_of(child);
            side.rate = std::max(side.rate, bench_common::calls_per_second("connector_preview", 1, CALLS / ROUNDS, side.one));
            side.own_ns += own_cpu_ns() - own_before;
            side.child_ns += cpu_ns_of(child) - child_before;
        };
        (void)bench_common::calls_per_second("connector_preview", 1, CALLS / 10, verification); // warm-up
        for (int i = 0; i < ROUNDS; ++i) {
            round(control_side);
            round(verify_side);
        }
        int const calls = CALLS / ROUNDS * ROUNDS;
        double const control_rate = control_side.rate, verify_rate = verify_side.rate;
        double const control_own = control_side.own_ns / 1000.0 / calls, control_child = control_side.child_ns / 1000.0 / calls;
        double const verify_own = verify_side.own_ns / 1000.0 / calls, verify_child = verify_side.child_ns / 1000.0 / calls;
        std::printf("connector verification round trip: %.0f/s, bare control request %.0f/s (best of %d turns each), "
                    "%.2fx the time (aim <= 1.5)\n",
            verify_rate, control_rate, ROUNDS, control_rate / verify_rate);
        std::printf("  CPU per call, native / stand-in: verification %.0f / %.0f us, control request %.0f / %.0f us\n",
            verify_own, verify_child, control_own, control_child);
    } else {
        std::fprintf(stderr, "connector_preview: the stand-in did not become ready\n");
    }
    gateway_runtime::request_gateway_restart(*state, "bench done");
    life.join();
    return ready;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-connector-preview-bench-" + std::to_string(::getpid()));
    auto const template_dir = dir / "root" / "weekly";
    auto const dependency = template_dir / "dependencies" / "dep_connector_cal";
    stdfs::create_directories(dependency);
    auto const package = dependency / "package.orvex-connector";
    write_package(package, 20u * 1024 * 1024 / divisor);
    bench_files::write_whole(dependency / "config.snapshot.json", CONFIG);
    bench_files::write_whole(template_dir / "template-instance.json", INSTANCE);
    auto const package_bytes = *file_io::default_fs().read_file(package);
    nlohmann::json const manifest { { "schema_version", 1 },
        { "dependencies",
            { { { "id", "dep_connector_cal" }, { "kind", "connector" }, { "display_name", "Team calendar" },
                { "package_digest", sha256_digest(package_bytes) },
                { "config_snapshot_path", "dependencies/dep_connector_cal/config.snapshot.json" },
                { "config_snapshot_digest", sha256_digest(CONFIG) } } } } };
    bench_files::write_whole(template_dir / "template-dependencies.json", manifest.dump());

    std::uint64_t now = 1'000'000;
    connector_preview::SnapshotContext const context { file_io::default_fs(), {},
        [](stdfs::path const& copy, std::string_view digest) -> Result<void> {
            if (read_and_hash(copy) != digest)
                return fail("template.package.digest_mismatch");
            return {};
        },
        []() -> Result<void> { return {}; }, dir / "work", [&now] { return now; } };
    std::mutex mutex;
    std::shared_ptr<connector_preview::Cache> cache;
    mcp_editable_config::TemplateMaintenanceIdentity const identity { "user-1", "company-1", 1 };
    preview::Selection const window { .path = "dependencies/dep_connector_cal/package.orvex-connector", .entry = "connector.json" };
    stdfs::create_directories(dir / "work");

    bool ok = true;
    auto const first = connector_preview::preview_snapshot(context, mutex, cache, template_dir, "dep_connector_cal", identity,
        std::nullopt, window);
    if (!first || !*first) {
        std::fprintf(stderr, "preview failed: %s\n", first ? "not a connector" : first.error().c_str());
        stdfs::remove_all(dir);
        return 1;
    }
    std::string const digest = (*first)->package_digest;

    std::string sink;
    double const floor = bench_files::best_seconds(7, [&] {
        sink = read_and_hash(package) + read_and_hash(dependency / "config.snapshot.json")
            + read_and_hash(template_dir / "template-instance.json");
    });
    double const windows = bench_files::best_seconds(7, [&] {
        ++now;
        auto const answer = connector_preview::preview_snapshot(context, mutex, cache, template_dir, "dep_connector_cal",
            identity, digest, window);
        ok &= answer && *answer && (*answer)->text.has_value();
    });
    std::printf("try_preview window of a cached %.0f MiB connector snapshot: %.4f s, floor (read and hash the three files "
                "once) %.4f s, %.2fx (aim <= 2.3)\n",
        package_bytes.size() / 1048576.0, windows, floor, windows / floor);

    // A small package: the round trip is measured, not the reading.
    auto const small = dir / "small.orvex-connector";
    write_package(small, 4096);
    ok &= round_trips(small, sha256_digest(*file_io::default_fs().read_file(small)));

    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
