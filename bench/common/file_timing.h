#pragma once

// What the file benchmarks share: the best of several timed runs, and the
// floor every digest is measured against, OpenSSL SHA-256 over plain reads.

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench_files {

inline double best_seconds(int runs, std::function<void()> const& work)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The time of one run of `work`.
inline double seconds_of(std::function<void()> const& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor of a tree copy: every directory made and every file copied
// with a plain 64 KiB read/write loop.
inline void plain_copy(std::filesystem::path const& source, std::filesystem::path const& target, std::vector<char>& buffer)
{
    ::mkdir(target.c_str(), 0777);
    for (auto const& entry : std::filesystem::directory_iterator(source)) {
        auto const to = target / entry.path().filename();
        if (entry.is_directory()) {
            plain_copy(entry.path(), to, buffer);
            continue;
        }
        int const in = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        int const out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ssize_t n;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0)
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
                std::exit(1);
        ::close(in);
        ::close(out);
    }
}

// Writes the whole file plainly (benchmark set-up, not measured).
inline void write_whole(std::filesystem::path const& path, std::string_view bytes)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            std::exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// The whole file in plain read(2) calls, as a floor reads it.
inline std::string read_whole(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(std::filesystem::file_size(path), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t const n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

// The raw digest of the file read in `chunk`-byte reads.
inline std::string plain_sha256(std::filesystem::path const& path, std::size_t chunk)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(chunk);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    ::close(fd);
    return std::string(reinterpret_cast<char*>(digest), size);
}

} // namespace bench_files
