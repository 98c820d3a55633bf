// "undo_all" against its floor in the same run: 1,000 small edits and one
// 200 MB edit, each with its `after` guard, beside writing the same bytes
// with write + fsync + rename (aim: at most 1.5 times the floor). Also the
// peak memory the call takes beyond its arguments: the guard compares in
// pieces, so it should stay far below the large file's size. An optional
// argument divides the sizes, for a quick run.

#include "common/process_memory.h"
#include "gateway_commands/undo_changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace stdfs = std::filesystem;

void write_plain(stdfs::path const& path, std::string_view bytes, bool durable)
{
    auto const temp = path.parent_path() / ("." + path.filename().string() + ".floor");
    int const fd = ::open((durable ? temp : path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            std::exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (durable) {
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), path.c_str());
        return;
    }
    ::close(fd);
}

double seconds_of(std::function<void()> const& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Workload {
    nlohmann::json changes = nlohmann::json::array();
    std::vector<std::pair<stdfs::path, std::string const*>> restores;
};

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divide = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    char pattern[] = "/tmp/orvex-undo-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    stdfs::path const base = pattern;
    // The log lines go to a home of the run's own; nothing has started a
    // thread yet.
    ::setenv("HOME", (base / "home").c_str(), 1);
    stdfs::create_directories(base / "ws");

    std::size_t const small_count = 1000 / divide;
    std::size_t const large_size = (200u << 20) / divide;
    Workload work;
    auto& changes = work.changes;
    for (std::size_t i = 0; i < small_count; ++i) {
        std::string const name = "f" + std::to_string(i) + ".txt";
        changes.push_back({ { "filePath", name }, { "before", "before " + std::to_string(i) + std::string(200, 'b') },
            { "after", "after " + std::to_string(i) + std::string(180, 'a') } });
    }
    changes.push_back({ { "filePath", "large.bin" }, { "before", std::string(large_size, 'B') },
        { "after", std::string(large_size, 'A') } });
    for (auto const& change : changes)
        work.restores.emplace_back(base / "ws" / change["filePath"].get<std::string>(), &change["before"].get_ref<std::string const&>());

    auto lay_out_after = [&] {
        for (auto const& change : changes)
            write_plain(base / "ws" / change["filePath"].get<std::string>(), change["after"].get_ref<std::string const&>(), false);
        ::sync();
    };

    auto run_floor = [&] {
        lay_out_after();
        return seconds_of([&] {
            for (auto const& [path, before] : work.restores)
                write_plain(path, *before, true);
        });
    };
    // Before and after the call, the faster of the two: the disk's own
    // write-back should not count against either side.
    double floor = run_floor();

    lay_out_after();
    long const before_kib = bench::status_kib("VmRSS");
    bench::reset_peak_kib();
    nlohmann::json answer;
    double const undo = seconds_of([&] {
        auto reverted = gateway_commands::undo_all(file_io::default_fs(), "bench", changes, (base / "ws").string());
        answer = reverted ? *reverted : nlohmann::json(reverted.error());
    });
    long const peak_kib = bench::status_kib("VmHWM");
    floor = std::min(floor, run_floor());

    std::printf("undo: undo_all of %zu small edits and one %zu MB edit with after\n", small_count, large_size >> 20);
    std::printf("  answer: %s\n", answer.dump().c_str());
    std::printf("  undo_all: %8.1f ms\n", undo * 1000);
    std::printf("  floor:    %8.1f ms (write + fsync + rename of the same bytes)\n", floor * 1000);
    std::printf("  ratio: %.2f (aim <= 1.50)\n", undo / floor);
    std::printf("  peak memory beyond the arguments: %ld KiB\n", peak_kib - before_kib);
    stdfs::remove_all(base);
    return 0;
}
