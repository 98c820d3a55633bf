/*
 * Computes SHA-256 through OpenSSL's EVP interface: from bytes in memory, from pieces a caller
 * feeds, or from a file read in chunks. Each way takes a context from new_sha256, feeds it and
 * ends in hex_of. That call finalises the context, so one context gives one digest.
 */
#include "template_package_broker/store/digest.h"

#include "fs/regular_file.h"
#include "template_package_broker/store/execution_cancel.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace template_package_broker {

namespace {

using HashContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

HashContext new_sha256()
{
    HashContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    return context;
}

std::string hex_of(EVP_MD_CTX* context)
{
    // Room for the longest digest EVP knows; `size` receives the real length, 32 bytes for
    // SHA-256, which makes 64 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xba becomes "b", then "a".
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xf];
    }
    return text;
}

} // namespace

struct Sha256Stream::Context {
    HashContext hash = new_sha256();
};

Sha256Stream::Sha256Stream()
    : m_context(std::make_unique<Context>())
{
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(m_context->hash.get(), bytes.data(), bytes.size()); }

std::string Sha256Stream::hex() { return hex_of(m_context->hash.get()); }

std::string sha256_digest(std::string_view bytes)
{
    auto context = new_sha256();
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return "sha256:" + hex_of(context.get());
}

Result<std::string> sha256_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    // Streamed, so no cap; but a FIFO or a device would never end.
    auto opened = file_io::open_regular(fs, path, UINT64_MAX, file_io::FinalLink::Follow);
    if (!opened)
        return fail(STAGE_FAILED);
    int const fd = *opened;
    auto context = new_sha256();
    std::vector<char> buffer(execution_cancel::CHUNK_BYTES);
    Result<void> outcome;
    // Every way out of this loop is a break, so the close below it is reached on failure and
    // cancellation too.
    while (true) {
        if (outcome = execution_cancel::check(); !outcome)
            break;
        auto n = fs.read(fd, buffer);
        if (!n) {
            outcome = fail(STAGE_FAILED);
            break;
        }
        // Zero bytes mean the end; an empty file stops here at once and gets the digest of no
        // bytes.
        if (*n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    (void)fs.close(fd);
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return hex_of(context.get());
}

bool is_sha256_digest(std::string_view text)
{
    // 7 characters of prefix and 64 digits make 71. With the length settled first, substr(7) below
    // is exactly the digits.
    if (text.size() != 71 || !text.starts_with("sha256:"))
        return false;
    for (char c : text.substr(7))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace template_package_broker
