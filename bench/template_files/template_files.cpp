// The guarded file primitives against their floors, each pair in the same run:
//  - hash_regular of a 1 GiB file beside OpenSSL SHA-256 over 64 KiB reads of
//    it (aim: at least 0.95 of the floor's rate); the file is read once first
//    so both sides hash from the page cache;
//  - sync_tree of 10,000 small files beside a plain open+fsync loop over the
//    same files and their directories (aim: at least 0.9).
// An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "fs/fs.h"
#include "template_package_broker/store/guarded_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

void plain_sync(stdfs::path const& dir)
{
    for (auto const& entry : stdfs::directory_iterator(dir)) {
        if (entry.is_directory()) {
            plain_sync(entry.path());
            continue;
        }
        int const fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-files-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    auto const file = dir / "big.bin";
    std::size_t const mebibytes = 1'024 / divisor;
    {
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 + 7);
        int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (std::size_t i = 0; i < mebibytes; ++i)
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                return 1;
        ::close(fd);
    }
    bench_files::plain_sha256(file, 65'536);
    bool ok = true;
    double const floor_s = bench_files::best_seconds(3, [&] { bench_files::plain_sha256(file, 65'536); });
    double const hash_s = bench_files::best_seconds(3, [&] {
        ok &= template_package_broker::import_transaction::hash_regular(file_io::default_fs(), file, UINT64_MAX).has_value();
    });
    std::printf("hash_regular of %zu MiB: %.3f s, floor (OpenSSL, 64 KiB reads) %.3f s, ratio %.3f (aim >= 0.95)\n", mebibytes, hash_s,
        floor_s, floor_s / hash_s);
    stdfs::remove(file);

    auto const tree = dir / "tree";
    std::size_t const files = 10'000 / divisor;
    for (std::size_t i = 0; i < files; ++i) {
        auto const folder = tree / ("folder-" + std::to_string(i % 100));
        if (i < 100)
            stdfs::create_directories(folder);
        int const fd = ::open((folder / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(fd, "small file\n", 11) != 11)
            return 1;
        ::close(fd);
    }
    plain_sync(tree);
    double const plain_s = bench_files::best_seconds(3, [&] { plain_sync(tree); });
    double const sync_s = bench_files::best_seconds(3, [&] { ok &= template_package_broker::import_transaction::sync_tree(file_io::default_fs(), tree).has_value(); });
    std::printf("sync_tree of %zu small files: %.3f s, floor (open+fsync loop) %.3f s, ratio %.3f (aim >= 0.9)\n", files, sync_s,
        plain_s, plain_s / sync_s);

    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
