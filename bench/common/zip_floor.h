#pragma once

// What the package benchmarks measure an extraction against.

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace bench_zip {

// Everything `read` gives (a byte count, 0 at the end) written to `out` and
// hashed on the way, then `out` synced (unless `sync` is false) and closed.
template <class Read>
void write_hashed(Read read, int out, bool sync = true)
{
    std::vector<char> buffer(65'536);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (auto n = read(buffer); n > 0; n = read(buffer)) {
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
            std::exit(1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    if (sync)
        ::fsync(out);
    ::close(out);
}

// The floor of an extraction: every entry read through libzip, hashed and
// written out, each file synced unless `sync_each` is false.
inline void plain_extract(std::filesystem::path const& archive, std::filesystem::path const& target, bool sync_each = true)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    std::filesystem::create_directories(target);
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        auto const path = target / zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::filesystem::create_directories(path.parent_path());
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        write_hashed([file](std::vector<char>& buffer) { return zip_fread(file, buffer.data(), buffer.size()); },
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666), sync_each);
        zip_fclose(file);
    }
    zip_discard(zip);
}

} // namespace bench_zip
