// The guarded file primitives against their floors, each pair in the same run:
//  - hash_regular of a 1 GiB file beside OpenSSL SHA-256 over 64 KiB reads of
//    it (aim: at least 0.95 of the floor's rate); the file is read once first
//    so both sides hash from the page cache;
//  - sync_tree of 10,000 small files beside a plain open+fsync loop over the
//    same files and their directories (aim: at least 0.9).
// An optional argument divides the sizes, for a quick run.

#include "fs/fs.h"
#include "template_package_broker/guarded_files.h"

#include <openssl/evp.h>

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

double best_seconds(int runs, std::function<void()> const& work)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void plain_sha256(stdfs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(65'536);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    ::close(fd);
}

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
    plain_sha256(file);
    bool ok = true;
    double const floor_s = best_seconds(3, [&] { plain_sha256(file); });
    double const hash_s = best_seconds(3, [&] {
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
    double const plain_s = best_seconds(3, [&] { plain_sync(tree); });
    double const sync_s = best_seconds(3, [&] { ok &= template_package_broker::import_transaction::sync_tree(file_io::default_fs(), tree).has_value(); });
    std::printf("sync_tree of %zu small files: %.3f s, floor (open+fsync loop) %.3f s, ratio %.3f (aim >= 0.9)\n", files, sync_s,
        plain_s, plain_s / sync_s);

    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
