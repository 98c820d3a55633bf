// "check_for_update" against the fake's resolver and metadata over loopback
// HTTPS, beside a floor measured in the same run: the same two GETs on one
// bare libcurl handle and both bodies parsed with nlohmann/json. The check
// runs on the page's synchronous thread, so its time per call is the stall
// the window sees.

#include "net/http/fake_services_for_test.h"
#include "updates/check_resolution.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int RUNS = 50;
constexpr char META_PATH[] = "/orvex-app/desktop/v3/enterprise/update-meta-mac.json";
constexpr char RESOLVER_QUERY[] = "/api/v1/releases/orvex-app/meta-info?flavor=enterprise&platform=macos&arch=aarch64&currentVersion=3.14.0";

// libcurl may deliver one body in several pieces, so each call appends to the string set as
// CURLOPT_WRITEDATA. Returning fewer bytes than were received would make libcurl abort the
// transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Works on a copy, so the caller's samples keep their run order. Needs at least one sample, which
// main checks first. For an even count it returns the upper of the two middle values: with 50
// samples, index 25, the 26th smallest.
double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// One failed run ends the measurement and drops the samples taken so far, so an empty result means
// failure and any other holds RUNS entries.
template <typename Run>
std::vector<double> timed(Run run)
{
    std::vector<double> samples;
    for (int i = 0; i < RUNS; ++i) {
        auto const start = std::chrono::steady_clock::now();
        if (!run())
            return {};
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return samples;
}

} // namespace

int main()
{
    // Before any thread: the fake's CA goes where libcurl will be told to
    // look, and the log into a throw-away home.
    std::filesystem::path const work = std::filesystem::temp_directory_path() / ("orvex-update-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work / "tls");
    std::filesystem::create_directories(work / "home");
    ::setenv("FAKE_TLS_DIR", (work / "tls").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (work / "tls" / "ca.pem").c_str(), 1);
    ::setenv("HOME", (work / "home").c_str(), 1);

    int status = 1;
    {
        // Scoped to this block so that it is destroyed before the folder holding its CA is removed
        // below.
        net_http::testing::FakeServices fake;
        if (!fake.ready.is_object()) {
            std::fprintf(stderr, "fake-services did not start\n");
            return 1;
        }
        std::string const tls = fake.url("tls");
        ::setenv("ORVEX_UPDATE_METADATA_URL", (tls + META_PATH).c_str(), 1);

        // One handle serves all the floor's runs, which lets libcurl reuse an open connection
        // instead of repeating the TLS handshake.
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_CAINFO, (work / "tls" / "ca.pem").c_str());
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
        auto floor = timed([&] {
            for (std::string const url : { tls + RESOLVER_QUERY, tls + META_PATH }) {
                // Fresh for each request: the callback only appends, so a shared string would run
                // the two bodies together and break the parse.
                std::string body;
                curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
                // With exceptions turned off, parse reports bad JSON as a discarded value, so a
                // malformed body fails the run just as a transfer error does.
                if (curl_easy_perform(easy) != CURLE_OK || nlohmann::json::parse(body, nullptr, false).is_discarded())
                    return false;
            }
            return true;
        });
        curl_easy_cleanup(easy);

        auto check = timed([&] {
            auto payload = updates::check_for_update(
                { .base_url = tls, .flavor = "enterprise", .auth_token = "bench-token", .current_version = "3.14.0" });
            if (!payload)
                std::fprintf(stderr, "check_for_update failed: %s\n", payload.error().c_str());
            return payload.has_value();
        });

        if (floor.empty() || check.empty()) {
            std::fprintf(stderr, "a run failed\n");
        } else {
            double const floor_ms = median_ms(floor);
            double const check_ms = median_ms(check);
            std::printf("floor (two libcurl GETs + JSON parse): median %.3f ms over %d runs\n", floor_ms, RUNS);
            std::printf("check_for_update:                      median %.3f ms over %d runs\n", check_ms, RUNS);
            std::printf("main thread stall per check:           %.3f ms (median), %.3f ms (worst)\n", check_ms,
                *std::max_element(check.begin(), check.end()));
            // The floor's time over the check's, so higher is better: a 2.0 ms floor and a 2.5 ms
            // check give 0.80x, which just meets the aim.
            std::printf("ratio floor/check: %.2fx (aim >= 0.8x)\n", floor_ms / check_ms);
            status = 0;
        }
    }
    std::filesystem::remove_all(work);
    return status;
}
