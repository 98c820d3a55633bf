// The update download of a 512 MiB image from the fake over loopback HTTPS
// in each mode (single stream, six parallel segments, 4 MiB ranged chunks),
// beside a floor in the same run: `curl -o` of the same URL with the same
// CA. Then the verification pass (MD5 and SHA-256 of the file through the
// file seam) beside one bare OpenSSL pass computing both. Prints MB/s, the
// ratios and each mode's resident growth. An argument N divides the size.

#include "common/process_memory.h"
#include "net/http/fake_services_for_test.h"
#include "runtime/child_process.h"
#include "updates/download_artifact.h"
#include "updates/file_digests.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_image(std::filesystem::path const& path, std::uint64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        std::uint64_t const size = std::min<std::uint64_t>(block.size() * 8, bytes - written);
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(size));
        written += size;
    }
}

// One read pass feeding both digests, as plainly as OpenSSL allows.
bool openssl_pass(std::filesystem::path const& path)
{
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    std::vector<unsigned char> buffer(65'536);
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
        EVP_DigestUpdate(md5, buffer.data(), got);
        EVP_DigestUpdate(sha, buffer.data(), got);
    }
    std::fclose(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5, digest, &length);
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t const divisor = argc > 1 ? std::max(1ull, std::strtoull(argv[1], nullptr, 10)) : 1;
    std::uint64_t const bytes = 512ull * 1'048'576 / divisor;
    double const megabytes = static_cast<double>(bytes) / 1'048'576.0;

    // Before any thread: the fake's CA where the client looks, the log and
    // the update cache in throw-away places.
    std::filesystem::path const work = std::filesystem::temp_directory_path() / ("orvex-update-download-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work / "tls");
    std::filesystem::create_directories(work / "home");
    std::filesystem::create_directories(work / "cache");
    std::filesystem::path const ca = work / "tls" / "ca.pem";
    ::setenv("FAKE_TLS_DIR", (work / "tls").c_str(), 1);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("HOME", (work / "home").c_str(), 1);

    int status = 1;
    {
        std::filesystem::path const image = work / "image.dmg";
        write_image(image, bytes);
        net_http::testing::FakeServices fake;
        if (!fake.ready.is_object()) {
            std::fprintf(stderr, "fake-services did not start\n");
            return 1;
        }
        nlohmann::json const artifact = { { "file", image.string() } };
        fake.add_routes(nlohmann::json::array({
            { { "path", "/single.dmg" }, { "answers", { { { "artifact", artifact }, { "ranges", { { "acceptRanges", false } } } } } } },
            { { "path", "/ranged.dmg" }, { "answers", { { { "artifact", artifact } } } } },
        }));
        std::string const single_url = fake.url("tls", "/single.dmg");
        std::string const ranged_url = fake.url("tls", "/ranged.dmg");

        // The first fetch warms the fake (its read of the file, its TLS); the
        // second is the floor.
        runtime::Command curl { .argv = { "curl", "-s", "-o", (work / "curl.dmg").string(), "--cacert", ca.string(), ranged_url } };
        bool floor_ok = true;
        double floor_s = 0;
        for (int run = 0; run < 2 && floor_ok; ++run) {
            auto const floor_start = Clock::now();
            auto child = runtime::Child::spawn(curl);
            floor_ok = child && child->wait()->code() == 0 && std::filesystem::file_size(work / "curl.dmg") == bytes;
            floor_s = seconds_since(floor_start);
        }
        std::filesystem::remove(work / "curl.dmg");
        if (!floor_ok) {
            std::fprintf(stderr, "curl -o failed\n");
            return 1;
        }
        std::printf("image %.0f MiB over loopback HTTPS\n", megabytes);
        std::printf("floor  curl -o:              %8.1f MB/s\n", megabytes / floor_s);

        struct Mode {
            char const* name;
            std::string url;
            std::uint64_t partial; // a partial file selects the ranged chunks
        };
        updates::DownloadPlace const place { file_io::default_fs(), work / "cache" };
        std::filesystem::path downloaded;
        for (Mode const& mode : { Mode { "single stream", single_url, 0 }, Mode { "6 segments", ranged_url, 0 },
                 Mode { "4 MiB chunks", ranged_url, 1 } }) {
            auto const paths = updates::update_cache_paths(place.temporary_dir, mode.url, std::nullopt);
            std::filesystem::create_directories(paths.directory);
            std::filesystem::remove(paths.final_path);
            if (mode.partial != 0) {
                std::ifstream in(image, std::ios::binary);
                std::string head(mode.partial, '\0');
                in.read(head.data(), static_cast<std::streamsize>(head.size()));
                std::ofstream(paths.part_path, std::ios::binary) << head;
            }
            long const before = bench::status_kib("VmRSS");
            bench::reset_peak_kib();
            auto const start = Clock::now();
            auto path = updates::download_artifact_to_temp(mode.url, {}, place);
            double const took = seconds_since(start);
            long const growth = bench::status_kib("VmHWM") - before;
            if (!path || std::filesystem::file_size(*path) != bytes) {
                std::fprintf(stderr, "%s failed: %s\n", mode.name, path ? "wrong size" : path.error().c_str());
                return 1;
            }
            std::printf("%-27s %8.1f MB/s  %.2fx curl  peak resident growth %.1f MiB\n", (std::string(mode.name) + ":").c_str(),
                megabytes / took, floor_s / took, static_cast<double>(growth) / 1024.0);
            // One image on disk at a time beside the source.
            if (!downloaded.empty() && downloaded != *path)
                std::filesystem::remove(downloaded);
            downloaded = *path;
        }
        std::printf("aim: single stream >= 0.90x curl; chunk growth <= 4 MiB + 16 MiB\n");

        // Verification, each pass once warm, from the same cached file.
        (void)openssl_pass(downloaded);
        auto const bare_start = Clock::now();
        bool const bare_ok = openssl_pass(downloaded);
        double const bare_s = seconds_since(bare_start);
        auto const seam_start = Clock::now();
        auto digests = updates::file_digests(file_io::default_fs(), downloaded);
        double const seam_s = seconds_since(seam_start);
        if (!bare_ok || !digests) {
            std::fprintf(stderr, "a digest pass failed\n");
        } else {
            std::printf("verify OpenSSL MD5+SHA-256:  %8.1f MB/s\n", megabytes / bare_s);
            std::printf("verify file_digests:         %8.1f MB/s  %.2fx the OpenSSL pass (aim >= 0.90x)\n", megabytes / seam_s,
                bare_s / seam_s);
            status = 0;
        }
    }
    std::filesystem::remove_all(work);
    return status;
}
