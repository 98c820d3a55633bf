// The page file bridge against its floors, each pair in the same run:
//  - renderer_fs_read_file of 1 MiB and 64 MiB through the dispatcher up to
//    the reply text, beside read(2) of the file plus the byte-array writer
//    into one preallocated string (aim: at least 0.8 of the floor's rate);
//    the peak memory of a process that serves one 64 MiB read, beside the
//    reply text's size (aim: at most 2x);
//  - renderer_fs_sha256_file of 1 GiB (ORVEX_BENCH_HASH_MIB to change it)
//    beside one OpenSSL SHA-256 pass over the same file (aim: at least 0.9);
//  - read checks with 1,000 read roots beside the same realpath(3) calls
//    alone (aim: at least 0.7).
// Each side runs several times and its best time counts; files are read once
// first so both sides work from the page cache.

#include "shell_handle/app_handle.h"
#include "app/dispatch/dispatcher.h"
#include "app/setup/setup_step.h"
#include "base/byte_array_json.h"
#include "common/file_timing.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/file_hash.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using bench_files::best_seconds;

// SHA-256 over plain 1 MiB reads.
std::string plain_sha256(std::filesystem::path const& path)
{
    return bench_files::plain_sha256(path, 1 << 20);
}

class NoWindows : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
    std::expected<void, std::string> emit(std::string_view, nlohmann::json const&) override { return {}; }
};

void make_file(stdfs::path const& path, std::size_t bytes)
{
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + i / 251);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t written = 0; written < bytes; written += block.size())
        (void)!::write(fd, block.data(), std::min(block.size(), bytes - written));
    ::close(fd);
}

std::string read_floor(stdfs::path const& path)
{
    std::string bytes(stdfs::file_size(path), '\0');
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t filled = 0;
    ssize_t n;
    while (filled < bytes.size() && (n = ::read(fd, bytes.data() + filled, bytes.size() - filled)) > 0)
        filled += static_cast<std::size_t>(n);
    ::close(fd);
    std::string reply;
    reply.reserve(bytes.size() * 4 + 2);
    base::append_byte_array_json(reply, { reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
    return reply;
}

struct Served {
    app::CommandTable table = app::build_command_table();
    app::ManagedStates states;
    Served() { setup::register_managed_states(states, std::make_shared<NoWindows>()); }

    std::string call(std::string name, nlohmann::json args)
    {
        std::promise<std::string> answered;
        app::Responder responder {
            .ok = [&](std::string text) { answered.set_value(std::move(text)); },
            .ok_bytes = [&](std::vector<std::uint8_t>) { answered.set_value("(bytes)"); },
            .fail = [&](std::string text) { answered.set_value("failed: " + text); },
        };
        app::dispatch(table, states, { std::move(name), app::PageArguments { std::move(args) } }, std::move(responder));
        return answered.get_future().get();
    }
};

// The peak resident size of a child that serves one read, in bytes.
long peak_of_one_read(stdfs::path const& path, std::size_t& reply_size)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        Served served;
        std::size_t const size = served.call("renderer_fs_read_file", { { "path", path.string() } }).size();
        (void)!::write(pipe_fds[1], &size, sizeof size);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &reply_size, sizeof reply_size);
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    return usage.ru_maxrss * 1024L;
}

} // namespace

int main()
{
    auto const dir = stdfs::canonical(stdfs::temp_directory_path()) / ("orvex-renderer-fs-bench-" + std::to_string(::getpid()));
    auto const home = dir / "home";
    auto const data = home / ".orvex-enterprise";
    stdfs::create_directories(data);
    ::setenv("HOME", home.c_str(), 1);

    // The peak is measured first, in a child forked before any thread starts.
    make_file(data / "64m.bin", 64u << 20);
    std::size_t reply_size = 0;
    long const peak = peak_of_one_read(data / "64m.bin", reply_size);
    std::printf("renderer_fs_read_file 64 MiB: peak memory %.1f MiB for a reply of %.1f MiB (%.2fx; aim <= 2x)\n",
        peak / 1048576.0, reply_size / 1048576.0, static_cast<double>(peak) / static_cast<double>(reply_size));

    Served served;
    make_file(data / "1m.bin", 1u << 20);
    for (auto const& [name, runs] : { std::pair { "1m.bin", 20 }, std::pair { "64m.bin", 3 } }) {
        auto const path = data / name;
        std::size_t floor_size = 0, reply = 0;
        double const floor = best_seconds(runs, [&] { floor_size = read_floor(path).size(); });
        double const ours = best_seconds(runs, [&] {
            reply = served.call("renderer_fs_read_file", { { "path", path.string() } }).size();
        });
        std::printf("renderer_fs_read_file %s: %.2f ms, floor %.2f ms, %.2fx of the floor's rate (aim >= 0.8)%s\n", name,
            ours * 1e3, floor * 1e3, floor / ours, reply == floor_size ? "" : " REPLY DIFFERS");
    }

    char const* hash_mib_setting = std::getenv("ORVEX_BENCH_HASH_MIB");
    std::size_t const hash_mib = hash_mib_setting ? std::strtoull(hash_mib_setting, nullptr, 10) : 1024;
    auto const big = data / "hash.bin";
    make_file(big, hash_mib << 20);
    (void)plain_sha256(big);
    RendererFsAccess& access = *served.states.get<RendererFsAccess>();
    double const hash_floor = best_seconds(3, [&] { (void)plain_sha256(big); });
    double const hash_ours = best_seconds(3, [&] { (void)renderer_fs::renderer_fs_sha256_file(access, big.string()); });
    std::printf("renderer_fs_sha256_file %zu MiB: %.0f ms, OpenSSL pass %.0f ms, %.2fx (aim >= 0.9)\n", hash_mib,
        hash_ours * 1e3, hash_floor * 1e3, hash_floor / hash_ours);
    stdfs::remove(big);

    std::vector<renderer_fs::RendererFsGrantItem> grants;
    for (int i = 0; i < 1000; ++i) {
        auto const root = dir / "roots" / ("root-" + std::to_string(i));
        stdfs::create_directories(root);
        grants.push_back({ root.string(), true });
    }
    auto const file = dir / "roots" / "root-999" / "file.txt";
    make_file(file, 16);
    if (!renderer_fs::renderer_fs_allow_paths(access, grants))
        return 1;
    constexpr int CHECKS = 2000;
    // The floor: the check's own realpath calls, the path and the five
    // built-in roots, without the tests.
    std::vector<std::string> const resolved { file.string(), data.string(), (home / ".orvex-test").string(), data.string(),
        (home / ".orvex-enterprise-test").string(), (home / ".orvex-templates").string() };
    double const check_floor = best_seconds(3, [&] {
        for (int i = 0; i < CHECKS; ++i) {
            for (auto const& path : resolved)
                std::free(::realpath(path.c_str(), nullptr));
        }
    });
    double const check_ours = best_seconds(3, [&] {
        for (int i = 0; i < CHECKS; ++i)
            (void)renderer_fs::ensure_renderer_read_access(access, file.string(), renderer_fs::AllowMissing::No);
    });
    std::printf("read checks with 1000 read roots: %.0f per second, realpath alone %.0f per second, %.2fx (aim >= 0.7)\n",
        CHECKS / check_ours, CHECKS / check_floor, check_floor / check_ours);

    stdfs::remove_all(dir);
    return 0;
}
