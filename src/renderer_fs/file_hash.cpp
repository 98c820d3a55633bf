/*
 * Hashes a file that has passed the read check and returns the digest as hexadecimal text. The
 * check runs first on the caller's side, and only its canonical path goes to the pool job, which
 * opens, inspects and reads the file. Failures come back as texts that name the step.
 */
#include "renderer_fs/file_hash.h"

#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "runtime/blocking_pool.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace renderer_fs {

std::expected<std::string, std::string> sha256_file_hex(std::filesystem::path const& path)
{
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting, so the kind test below is
    // reached.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("open file failed: " + os_error_text(errno));
    // A device or a pipe may never end: only a regular file is hashed.
    struct stat st;
    // A directory can be opened for reading, so it is singled out here to report EISDIR; other
    // irregular kinds leave 0 and get the plain text.
    int const kind_err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (kind_err != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected("hash file read failed: "
            + (kind_err != 0 ? os_error_text(kind_err) : std::string(NOT_A_REGULAR_FILE)));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(HASH_BUFFER_BYTES);
    while (true) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int const err = errno;
            ::close(fd);
            return std::unexpected("hash file read failed: " + os_error_text(err));
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string hex(size * 2, '0');
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xaf becomes 'a' then 'f'.
        hex[2 * i] = HEX_DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = HEX_DIGITS[digest[i] & 0xf];
    }
    return hex;
}

std::expected<std::string, std::string> renderer_fs_sha256_file(RendererFsAccess& access, std::string_view path)
{
    auto checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    // The job owns the path and never touches `access`.
    auto joined = runtime::blocking_pool().spawn([checked = std::move(checked)] { return sha256_file_hex(checked); }).join();
    if (!joined)
        return std::unexpected("hash file worker failed: " + std::string(runtime::join_error_text(joined.error())));
    // A finished job may still carry a hashing error, which passes through unchanged.
    return std::move(*joined);
}

} // namespace renderer_fs
