/*
 * Turns bytes or a file into lower-case hex digests through OpenSSL, and reads a file's length. A
 * digest passes through `started`, a run of updates and `finished_hex`, which ends the context, so
 * it can be called once per context. For a file, one loop feeds the same buffer to both digests,
 * which therefore describe the same bytes even if the file changes meanwhile.
 */
#include "updates/file_digests.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <array>
#include <memory>
#include <vector>

namespace updates {

namespace {

constexpr std::size_t DIGEST_READ_BYTES = 65'536;

// Frees the context on the early returns too.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext started(EVP_MD const* kind)
{
    DigestContext context(EVP_MD_CTX_new());
    if (context)
        EVP_DigestInit_ex(context.get(), kind, nullptr);
    return context;
}

std::string finished_hex(EVP_MD_CTX* context)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    // Set by the final call: 16 for MD5, 32 for SHA-256.
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, with zeros kept: 10 gives "0a".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

} // namespace

std::string md5_hex(std::string_view bytes)
{
    DigestContext md5 = started(EVP_md5());
    EVP_DigestUpdate(md5.get(), bytes.data(), bytes.size());
    return finished_hex(md5.get());
}

std::expected<FileDigests, std::string> file_digests(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (!fd)
        return std::unexpected("open file for md5 failed: " + fd.error().message);
    DigestContext md5 = started(EVP_md5());
    DigestContext sha256 = started(EVP_sha256());
    std::vector<char> buffer(DIGEST_READ_BYTES);
    for (;;) {
        // A read may return less than the buffer holds, so only `*got` bytes are hashed.
        auto got = fs.read(*fd, buffer);
        if (!got) {
            (void)fs.close(*fd);
            return std::unexpected("read file for md5 failed: " + got.error().message);
        }
        // Zero bytes means the end of the file.
        if (*got == 0)
            break;
        EVP_DigestUpdate(md5.get(), buffer.data(), *got);
        EVP_DigestUpdate(sha256.get(), buffer.data(), *got);
    }
    (void)fs.close(*fd);
    return FileDigests { finished_hex(md5.get()), finished_hex(sha256.get()) };
}

std::expected<std::uint64_t, std::string> file_size_bytes(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto info = fs.stat(path);
    if (!info)
        return std::unexpected("read file size failed: " + info.error().message);
    return static_cast<std::uint64_t>(info->st_size);
}

} // namespace updates
