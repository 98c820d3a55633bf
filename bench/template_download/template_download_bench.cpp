// A 100 MiB template package through download_template_package_bytes from the
// fake, beside a floor in the same run: libcurl into a preallocated buffer,
// then one SHA-256 pass over it. Prints the best time of each over
// TEMPLATE_BENCH_ROUNDS (default 3), the ratio, and the peak resident set of
// each stretch beside the package size (aims: at most 1.1 times the floor's
// time, a peak growth at most 1.2 times the package).

#include "marketplace/talvo_package_download.h"
#include "common/curl_floor.h"
#include "common/process_memory.h"
#include "net/http/fake_services_for_test.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// 100 * 1024 * 1024 bytes. The route's body, the floor's buffer and the size checks all depend on
// this one value.
constexpr std::size_t PACKAGE_BYTES = 104'857'600;
std::string const PACKAGE_PATH = "/api/talvo/templates/bench/package";

// bytes has its full length from the start, so used, not bytes.size(), tells how much has arrived.
struct FloorBuffer {
    std::string bytes;
    std::size_t used = 0;
};

// libcurl takes a return value other than the length it offered as a write error and stops the
// transfer, so a body longer than the buffer fails instead of running past its end.
size_t write_into_buffer(char* data, size_t size, size_t count, void* user)
{
    auto& buffer = *static_cast<FloorBuffer*>(user);
    size_t const length = size * count;
    if (buffer.used + length > buffer.bytes.size())
        return 0;
    std::memcpy(buffer.bytes.data() + buffer.used, data, length);
    buffer.used += length;
    return length;
}

std::string hex_of(unsigned char const* digest)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        // The high four bits come first, so 0x3a becomes "3a". The 32 digest bytes give 64
        // lowercase characters.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// curl_easy_perform can report success for an HTTP error status as well, so the size and digest
// comparisons at the end are what reject a wrong answer.
bool floor_download(std::string const& url, std::string const& expected)
{
    // Filling the string with zeros touches its pages before the transfer, and this cost falls
    // inside the floor's time.
    FloorBuffer buffer { std::string(PACKAGE_BYTES, '\0') };
    // The handle lives for one call, so each round opens its own connection.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_into_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &buffer);
    CURLcode const result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(buffer.bytes.data()), buffer.used, digest);
    return result == CURLE_OK && buffer.used == PACKAGE_BYTES && hex_of(digest) == expected;
}

} // namespace

int main()
{
    net_http::testing::FakeServices fake({}, false);
    // The routes are added only once ready is an object, and either failure ends the run with the
    // same message.
    if (!fake.ready.is_object() || !fake.add_routes(nlohmann::json::array({ { { "path", PACKAGE_PATH },
            { "answers", { { { "body", { { "bytes", PACKAGE_BYTES } } } } } } } }))) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    // The route gives only a byte count, so the expected digest assumes the fake fills the body
    // with 'x'. This copy stays allocated through the rounds and is therefore already in both
    // memory baselines.
    std::string const body(PACKAGE_BYTES, 'x');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(body.data()), body.size(), digest);
    std::string const expected = hex_of(digest);
    std::string const base = fake.url("service");
    // It is called once before the rounds with the result dropped, which keeps first-call costs
    // out of the timings.
    auto ours_once = [&] {
        return auth_nemora::download_template_package_bytes(
            { .token = "bench", .path = PACKAGE_PATH, .expected_sha256 = expected, .base = base });
    };
    (void)ours_once();

    int const rounds = std::getenv("TEMPLATE_BENCH_ROUNDS") ? std::atoi(std::getenv("TEMPLATE_BENCH_ROUNDS")) : 3;
    double floor = 1e30;
    double ours = 1e30;
    long floor_peak = 0;
    long ours_peak = 0;
    bool ok = true;
    std::string error;
    for (int round = 0; round < rounds; ++round) {
        // The peak is reset and the resident size read just before each leg, so the difference is
        // that leg's own growth. A baseline of 150,000 KiB and a peak of 260,000 KiB count as
        // 110,000.
        bench::reset_peak_kib();
        long base_kib = bench::status_kib("VmRSS");
        // The download stands to the left of && so that it still runs, and is timed, after an
        // earlier failure.
        floor = std::min(floor, bench::seconds_of([&] { ok = floor_download(fake.url("service", PACKAGE_PATH), expected) && ok; }));
        floor_peak = std::max(floor_peak, bench::status_kib("VmHWM") - base_kib);
        bench::reset_peak_kib();
        // The baseline is read again because memory the floor has freed may still be resident.
        base_kib = bench::status_kib("VmRSS");
        ours = std::min(ours, bench::seconds_of([&] {
            auto bytes = ours_once();
            if (!bytes)
                error = bytes.error();
            // bytes is tested before its size is read, since a failed result holds no value.
            ok = ok && bytes && bytes->size() == PACKAGE_BYTES;
        }));
        ours_peak = std::max(ours_peak, bench::status_kib("VmHWM") - base_kib);
    }
    if (!ok) {
        // An empty error means that no call of ours reported one, so the floor failed or a size
        // was wrong.
        std::fprintf(stderr, "download failed: %s\n", error.empty() ? "size or digest" : error.c_str());
        return 1;
    }
    // The package is 102,400 KiB, so a peak growth of 122,880 KiB prints as 1.20.
    long const package_kib = static_cast<long>(PACKAGE_BYTES / 1024);
    std::printf("download_template_package_bytes   %.3f s\n", ours);
    std::printf("floor: libcurl buffer + SHA-256   %.3f s\n", floor);
    std::printf("time ratio                        %.2f  (aim <= 1.10)\n", ours / floor);
    std::printf("peak growth: ours %ld KiB, floor %ld KiB, package %ld KiB; ours/package %.2f  (aim <= 1.20)\n", ours_peak,
        floor_peak, package_kib, static_cast<double>(ours_peak) / static_cast<double>(package_kib));
    return 0;
}
