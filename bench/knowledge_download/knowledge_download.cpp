// A 1 GiB document streamed from the fake through
// knowledge_stowra_download_to_file, beside a floor in the same run: libcurl
// writing the same stream straight to a file with write(2), then the same
// fsync and rename. Prints MB/s of each (best of KNOWLEDGE_BENCH_ROUNDS,
// default 3), the ratio, and how far the resident set grew while downloading
// (aims: at least 0.85 of the floor, growth under 16 MiB). KNOWLEDGE_BENCH_MIB
// changes the size.

#include "common/curl_floor.h"
#include "common/process_memory.h"
#include "knowledge/download_to_file.h"
#include "net/http/fake_services_for_test.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

std::string const BENCH_PATH = "/api/stowra/documents/123e4567-e89b-12d3-a456-426614174000/content";


bool floor_download(std::string const& url, stdfs::path const& target)
{
    stdfs::path const temp = target.parent_path() / ("." + target.filename().string() + ".floor.tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::write_to_fd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
    CURLcode const result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    bool ok = result == CURLE_OK && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    int const dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return ok;
}

} // namespace

int main()
{
    long const mib = std::getenv("KNOWLEDGE_BENCH_MIB") ? std::atol(std::getenv("KNOWLEDGE_BENCH_MIB")) : 1024;
    long long const bytes = static_cast<long long>(mib) << 20;
    net_http::testing::FakeServices fake({}, false);
    if (!fake.ready.is_object() || !fake.add_routes(nlohmann::json::array({ { { "path", BENCH_PATH },
            { "answers", { { { "body", { { "stream", bytes } } } } } } } }))) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    stdfs::path const dir = stdfs::temp_directory_path() / ("knowledge-download-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);

    // One small download first, so both sides start with a warm fake and a
    // started HTTP engine.
    (void)knowledge_object_storage::knowledge_stowra_download_to_file({ .gateway_base = fake.url("service"), .path = BENCH_PATH,
        .method = "GET", .authorization = "Bearer bench", .destination_path = (dir / "warm").string() });
    stdfs::remove(dir / "warm");

    // Rounds alternate floor and ours and the best of each counts, so
    // neither is favoured by what the page cache or the machine is doing.
    int const rounds = std::getenv("KNOWLEDGE_BENCH_ROUNDS") ? std::atoi(std::getenv("KNOWLEDGE_BENCH_ROUNDS")) : 3;
    long const rss_before = bench::status_kib("VmRSS");
    double floor = 1e30;
    double ours = 1e30;
    long peak_during = 0;
    std::string error;
    bool ours_ok = true;
    bool floor_ok = true;
    for (int round = 0; round < rounds; ++round) {
        floor = std::min(floor, bench::seconds_of([&] { floor_ok = floor_download(fake.url("service", BENCH_PATH), dir / "floor.bin") && floor_ok; }));
        floor_ok = floor_ok && stdfs::file_size(dir / "floor.bin") == static_cast<std::uintmax_t>(bytes);
        stdfs::remove(dir / "floor.bin");
        ours = std::min(ours, bench::seconds_of([&] {
            auto done = knowledge_object_storage::knowledge_stowra_download_to_file({ .gateway_base = fake.url("service"),
                .path = BENCH_PATH, .method = "GET", .authorization = "Bearer bench", .destination_path = (dir / "ours.bin").string() });
            if (!done)
                error = done.error();
        }));
        peak_during = std::max(peak_during, bench::status_kib("VmHWM"));
        ours_ok = ours_ok && error.empty() && stdfs::file_size(dir / "ours.bin") == static_cast<std::uintmax_t>(bytes);
        stdfs::remove(dir / "ours.bin");
    }
    stdfs::remove_all(dir);
    if (!ours_ok || !floor_ok) {
        std::fprintf(stderr, "download failed: %s\n", error.empty() ? "size mismatch" : error.c_str());
        return 1;
    }
    double const mb = static_cast<double>(bytes) / 1e6;
    std::printf("knowledge_stowra_download_to_file  %8.1f MB/s  (%lld MiB in %.2f s)\n", mb / ours, static_cast<long long>(mib), ours);
    std::printf("floor: libcurl write(2) + fsync    %8.1f MB/s  (%.2f s)\n", mb / floor, floor);
    std::printf("ratio                              %8.2f  (aim >= 0.85)\n", floor / ours);
    std::printf("resident set: %ld KiB before, peak %ld KiB, growth %ld KiB  (aim < 16384)\n", rss_before, peak_during,
        peak_during - rss_before);
    return 0;
}
