// The installed tree digest against its floor in the same run: the digest of
// a 10,000-file, 300 MiB template directory with a warm cache beside SHA-256
// of the same files by 64 KiB reads, nothing else (aim: at least 0.85 of the
// floor's rate). An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Returns the path of every file written, TEMPLATE.md included: the loop starts at 1, so the list
// has exactly the requested count when that is at least 1.
std::vector<stdfs::path> lay_out_tree(stdfs::path const& root, std::size_t files, std::size_t total)
{
    std::mt19937_64 random(5);
    std::vector<stdfs::path> out;
    stdfs::create_directories(root);
    bench_files::write_whole(root / "TEMPLATE.md", "---\ntitle: Bench\n---\nbody\n");
    out.push_back(root / "TEMPLATE.md");
    // One buffer is refilled for each file. At full size it is 31,457 bytes: 3,932 random words
    // and one last byte that stays zero.
    std::string bytes(total / files, '\0');
    for (std::size_t i = 1; i < files; ++i) {
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        auto const path = root / ("attachments/folder-" + std::to_string(i % 50)) / ("file-" + std::to_string(i) + ".bin");
        stdfs::create_directories(path.parent_path());
        bench_files::write_whole(path, bytes);
        out.push_back(path);
    }
    return out;
}

// Works from a ready list of paths, so the floor includes no directory walk. It reports whether
// each file opened and each digest came out as 64 hex digits.
bool hash_files(std::vector<stdfs::path> const& files)
{
    std::vector<char> buffer(65'536);
    bool ok = true;
    for (auto const& path : files) {
        template_package_broker::Sha256Stream sha;
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok &= fd >= 0;
        ssize_t n;
        // A 31,457-byte file fits the buffer, so it normally takes one read with data and a second
        // returning 0 to end the loop.
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        ::close(fd);
        ok &= sha.hex().size() == 64;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Anything that does not parse to a positive number becomes 1, the full size.
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-tree-digest-bench-" + std::to_string(::getpid()));
    std::size_t const total = 300u * 1024 * 1024 / divisor;
    auto const files = lay_out_tree(dir / "weekly", 10'000 / divisor, total);
    bool ok = hash_files(files); // warms the cache
    double const floor = bench_files::best_seconds(3, [&] { ok &= hash_files(files); });
    // Timed like the floor, best of three over the same files, so both sides read from the warmed
    // cache.
    double const digest = bench_files::best_seconds(3, [&] {
        auto const result = template_package_broker::installed_tree_digest(file_io::default_fs(), dir / "weekly");
        if (!result)
            std::fprintf(stderr, "digest failed: %s\n", result.error().c_str());
        ok &= result.has_value();
    });
    // Both sides cover the same files, so the rate is the inverse of the times: 0.85 s for the
    // floor and 1.00 s for the digest give 0.85, and higher is better. The aim does not affect the
    // exit status.
    std::printf("installed_tree_digest of %zu files, %.0f MiB: %.3f s, floor (SHA-256 by 64 KiB reads) %.3f s, rate %.2f of the floor (aim >= 0.85)\n",
        files.size(), total / 1048576.0, digest, floor, floor / digest);
    // A failed cleanup neither throws nor changes the result.
    std::error_code ignored;
    stdfs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
