// maintenance_delete_bench: the template delete (begin, removal, finish, the
// Gateway core answering at once from this process) of a 10,000-file tree
// beside the floor, a recursive unlinkat of an identical copy, in the same
// run. Aim: at most 1.3 times the floor's time.
//
//   maintenance_delete_bench [total MiB, default 300]

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/state.h"
#include "runtime/bounded_queue.h"
#include "template_package_broker/maintenance/maintenance_delete.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
constexpr int FILES = 10'000;

// Numbered files go round-robin into 100 directories, so i = 250 becomes d50/f250.txt. The loop
// stops two short of FILES because the two small files written after it, at the top of the tree,
// complete the 10,000.
void make_tree(stdfs::path const& dir, std::size_t file_bytes)
{
    std::string const body(file_bytes, 'x');
    for (int i = 0; i < FILES - 2; ++i) {
        auto const path = dir / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << body;
    }
    std::ofstream(dir / "TEMPLATE.md") << "# bench\n";
    std::ofstream(dir / "template-instance.json") << R"({"template_instance_id":"tinst_bench"})";
}

// The floor: every entry by unlinkat below its directory's descriptor.
void unlink_below(int dir)
{
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // dir stays usable for the openat and unlinkat calls below.
    int const listing = ::dup(dir);
    DIR* stream = ::fdopendir(listing);
    // Names are collected first and the stream closed before anything is removed, so no entry
    // disappears from a directory still being read, and each level of recursion holds one
    // descriptor less.
    std::vector<std::pair<std::string, bool>> entries;
    while (auto* entry = ::readdir(stream)) {
        std::string const name = entry->d_name;
        if (name != "." && name != "..")
            entries.emplace_back(name, entry->d_type == DT_DIR);
    }
    ::closedir(stream);
    for (auto const& [name, is_dir] : entries) {
        if (is_dir) {
            int const child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The child must be emptied first: unlinkat with AT_REMOVEDIR refuses a directory that
            // still has entries.
            unlink_below(child);
            ::close(child);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    double const mib = argc > 1 ? std::atof(argv[1]) : 300.0;
    // The division is cut to whole bytes: 300 MiB over 10,000 files gives 31,457 bytes each. The
    // two small files ignore this size, so the tree ends slightly under the requested total.
    std::size_t const file_bytes = static_cast<std::size_t>(mib * 1024 * 1024 / FILES);
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/orvex-delete-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    stdfs::path const home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    mcp_editable_config::CloudIdentitySnapshot const identity { 1, "authenticated", "u1", "c1" };
    if (!mcp_editable_config::begin_cloud_identity_transition(identity)
        || !mcp_editable_config::confirm_cloud_identity_transition(identity))
        return 1;
    auto const root = template_package_broker::current_template_root().value();
    stdfs::create_directories(root / "t1");
    stdfs::create_directories(home / "floor");
    // Both trees get the same file size and layout, so the two timings cover equal work.
    make_tree(root / "t1", file_bytes);
    make_tree(home / "floor", file_bytes);

    // The Gateway core, granting every request as it arrives.
    auto [sender, receiver] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
    gateway_runtime::GatewayRuntimeState state;
    state.set_command_tx(std::move(sender));
    state.mark_ready(100, "node", "/gw.js");
    std::atomic<bool> stop { false };
    // The thread owns the receiving end but borrows stop by reference, so it has to be joined
    // before main returns.
    std::thread core([&, commands = std::move(receiver)]() mutable {
        while (!stop) {
            // The wait is bounded so that an idle loop looks at stop again after at most about 20
            // ms.
            auto const line = commands.receive_for(std::chrono::milliseconds(20));
            if (!line)
                continue;
            json const frame = json::parse(*line);
            // The grant starts as a copy of the request's own params, so it echoes what was asked;
            // the fields below are then added or overwritten. Only a finish request is answered
            // "finished", every other name gets "active".
            json grant = frame["params"];
            grant["identityKey"] = "key";
            grant["maintenanceToken"] = "token";
            grant["state"] = frame["name"] == "template.maintenance.finish" ? "finished" : "active";
            (void)template_package_broker::resolve_template_maintenance_frame({ { "type", "control" },
                { "name", "template.maintenance.result" }, { "requestId", frame["requestId"] }, { "ok", true },
                { "result", grant } });
        }
    });

    ::sync();
    // The sync comes before the clock starts, so writing out the freshly made trees is not left to
    // the floor, which runs first.
    auto const floor_start = std::chrono::steady_clock::now();
    int const floor_dir = ::open((home / "floor").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unlink_below(floor_dir);
    ::close(floor_dir);
    ::rmdir((home / "floor").c_str());
    double const floor = seconds_since(floor_start);

    template_package_broker::MaintenanceServices const services { file_io::default_fs(), &state, nullptr };
    // The core thread must already be running here, since it answers the requests the delete
    // queues; those round trips count in the measured time.
    auto const start = std::chrono::steady_clock::now();
    auto const deleted = template_package_broker::delete_template_v2(services, "t1", (root / "t1" / "TEMPLATE.md").string());
    double const took = seconds_since(start);
    // Set after the time is taken, so the core's last wait is not charged to the delete.
    stop = true;
    core.join();
    std::error_code ignored;
    // Clean-up comes before the result is checked, so a failed delete also leaves no bench
    // directory behind; the error_code overload keeps a removal error from throwing.
    stdfs::remove_all(home, ignored);
    if (!deleted) {
        std::fprintf(stderr, "maintenance_delete_bench: %s\n", deleted.error().c_str());
        return 1;
    }
    // Lower is better here: 0.125 s against a floor of 0.100 s prints 1.25. Missing the aim does
    // not change the exit code.
    std::printf("template delete of %d files, %.0f MiB: %.3f s, floor (recursive unlinkat) %.3f s, %.2f of the floor (aim <= 1.3)\n",
        FILES, mib, took, floor, took / floor);
    return 0;
}
