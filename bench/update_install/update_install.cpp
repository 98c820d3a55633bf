// The install's two heavy steps against their floors in the same run:
// attaching a 300 MiB image (extracting the tar/gzip archive) beside
// `tar -xzf` of the same archive into an empty folder (aim: at least 0.9 of
// its speed), and the helper's copy of the bundle over an installed one
// beside `cp -a` followed by `sync -f` of the same tree (aim: at least 0.8).
// Ratios are the floor's time over ours. An optional argument divides the
// size, for a quick run.

#include "common/file_timing.h"
#include "fs/fs.h"
#include "open_paths/process.h"
#include "open_paths/update_image.h"
#include "update_helper/bundle_copy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

namespace stdfs = std::filesystem;

double seconds_of(std::function<void()> const& work)
{
    return bench_files::best_seconds(1, work);
}

void run_or_die(std::vector<std::string> argv)
{
    auto ran = open_paths::run_to_end({ .argv = std::move(argv) });
    if (!ran || !ran->succeeded()) {
        std::fprintf(stderr, "update_install_bench: a floor command failed\n");
        std::exit(1);
    }
}

// A bundle of `total` bytes: a few large files (the executable and its
// libraries) and many small resources, half random and half text, so that
// gzip has the work of a real release.
void make_bundle(stdfs::path const& app, std::size_t total)
{
    std::mt19937_64 random(7);
    auto const write = [&random](stdfs::path const& path, std::size_t bytes) {
        stdfs::create_directories(path.parent_path());
        std::string data(bytes, '\0');
        for (std::size_t i = 0; i < bytes; i += 8) {
            auto const word = random();
            for (std::size_t j = 0; j < 8 && i + j < bytes; ++j)
                data[i + j] = (i / 4096) % 2 ? static_cast<char>('a' + (word >> (j * 8)) % 16) : static_cast<char>(word >> (j * 8));
        }
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    };
    std::size_t const large = total / 8;
    for (int i = 0; i < 6; ++i)
        write(app / "Contents" / "MacOS" / ("lib" + std::to_string(i) + ".so"), large);
    std::size_t const small_total = total - 6 * large;
    std::size_t const small = 64 * 1024;
    for (std::size_t i = 0; i * small < small_total; ++i)
        write(app / "Contents" / "Resources" / std::to_string(i % 32) / ("r" + std::to_string(i) + ".dat"), small);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::size_t const total = (300u << 20) / divisor;
    auto const root = stdfs::temp_directory_path() / ("orvex-update-install-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(root);
    auto const source = root / "src" / "Orvex.app";
    make_bundle(source, total);
    auto const image = root / "Orvex.dmg";
    run_or_die({ "tar", "-czf", image.string(), "-C", (root / "src").string(), "Orvex.app" });
    std::printf("image: %.1f MiB of bundle, %.1f MiB archived\n", total / 1048576.0, stdfs::file_size(image) / 1048576.0);

    stdfs::create_directories(root / "ours");
    stdfs::create_directories(root / "floor");
    run_or_die({ "sync" });
    double const attach = seconds_of([&] {
        if (!open_paths::extract_update_image(image, root / "ours"))
            std::exit(1);
    });
    double const tar = seconds_of([&] { run_or_die({ "tar", "-xzf", image.string(), "-C", (root / "floor").string() }); });
    std::printf("attach: %.2f s, tar -xzf: %.2f s, ratio %.2f (aim >= 0.9)\n", attach, tar, tar / attach);

    // Over an installed bundle of the same shape, as an update finds it.
    for (auto const* name : { "installed-ours", "installed-floor" })
        run_or_die({ "cp", "-a", source.string(), (root / name).string() });
    run_or_die({ "sync" });
    double const ditto = seconds_of([&] {
        if (!update_helper::copy_tree_over(file_io::default_fs(), source, root / "installed-ours"))
            std::exit(1);
    });
    double const cp = seconds_of([&] {
        run_or_die({ "cp", "-a", "-T", source.string(), (root / "installed-floor").string() });
        run_or_die({ "sync", "-f", (root / "installed-floor").string() });
    });
    std::printf("ditto: %.2f s, cp -a + sync -f: %.2f s, ratio %.2f (aim >= 0.8)\n", ditto, cp, cp / ditto);

    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
