// Connector publishing against tools/fake-services: a 64 MiB publish file
// taken from the registry, read, sent in Base64 in the upload session, then
// the finalisation and the publication; beside a floor measured in the same
// run, libcurl POSTing an identical upload-session body built beforehand.
// The peak memory printed is read over each publish alone.

#include "marketplace/talvo_connector_publish.h"
#include "base/base64.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "net/http/fake_services_for_test.h"
#include "common/file_timing.h"
#include "common/process_memory.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Takes the size from the publisher's own limit, so the bench follows that limit if it changes.
// The body built in main, the file written for each run and the printed figures all derive from
// it.
constexpr std::size_t FILE_BYTES = auth_nemora::CONNECTOR_PUBLISH_FILE_MAX_BYTES;
constexpr int RUNS = 3;

// Claims the whole block as handled. libcurl takes any smaller count as a write error and fails
// the transfer, and without a callback it would print the answer to stdout among the figures.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// True only when the transfer completed and the status was 200. Each call has its own easy handle,
// so the floor includes the cost of a new connection every time.
bool curl_post(std::string const& url, std::string const& body)
{
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench");
    // An Expect header with no value removes the one libcurl may add to a large POST, so the floor
    // has no wait for a "100 Continue" answer in it.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and does not copy the body, so the string must live until the
    // transfer ends. The explicit size saves a strlen over the whole body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode const result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The header list stays ours and the handle only points at it, so it is freed after the
    // transfer, never before.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return result == CURLE_OK && status == 200;
}

} // namespace

int main()
{
    namespace broker = file_selection_broker;
    net_http::testing::FakeServices fake({}, false);
    if (!fake.ready.is_object()) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    // The session id in the first answer is the one in the second route's path, so the two must be
    // changed together.
    fake.add_routes(nlohmann::json::parse(R"([
        {"method": "POST", "path": "/api/talvo/connector-package-upload-sessions", "answers": [{"status": 200, "body": {"json": {"data": {"upload_session_id": "upl-bench"}}}}]},
        {"method": "POST", "path": "/api/talvo/connector-package-upload-sessions/upl-bench/finalize", "answers": [{"status": 200, "body": {"json": {"data": {}}}}]},
        {"method": "POST", "path": "/api/talvo/connector-packages", "answers": [{"status": 200, "body": {"json": {"data": {"resource_id": "r"}}}}]}])"));

    std::string bytes(FILE_BYTES, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 131, 6
    // (262 - 256), 137 and so on.
    for (std::size_t i = 0; i < FILE_BYTES; ++i)
        bytes[i] = static_cast<char>((i * 131) & 0xFF);
    auto const dir = std::filesystem::temp_directory_path() / ("connector-publish-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(dir);
    std::string const base = fake.url("service");

    // Built once, outside the timing, so the floor pays for no encoding. Base64 turns each 3 bytes
    // into 4 characters: 67,108,864 bytes become 89,478,488 characters, about 85.3 MiB.
    std::string const body = R"({"content_base64":")" + base::base64_encode(bytes, base::Base64Form::StandardPadded)
        + R"(","mime_type":"application/vnd.orvex.connector-package+zip","name":"generated.orvex-connector"})";
    std::string const url = fake.url("service", "/api/talvo/connector-package-upload-sessions");

    // The floor and the publish take turns, so both meet the fake in the same
    // state. Each publish writes a fresh file, which the command deletes; its
    // peak is read over the command alone, above what was resident before.
    double publish_seconds = 1e9;
    // Both times start far above any real run, so the first run always replaces them.
    double floor_seconds = 1e9;
    long extra_kib = 0;
    bool ok = true;
    for (int i = 0; i < RUNS; ++i) {
        floor_seconds = std::min(floor_seconds, bench_files::best_seconds(1, [&] { ok &= curl_post(url, body); }));
        // The reference serves both as the file's name and as the key it is registered under. A
        // new one each round goes with the new file.
        std::string const reference = broker::generate_source_file_ref();
        auto const path = dir / reference;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::uint64_t const now = broker::current_epoch_ms();
        (void)broker::issued_package_publish_ref_registry::REGISTRY.register_ref(reference, path,
            broker::reference_expiry(now), now);
        // The high-water mark covers the life of the process, so it is reset after the file is
        // written and before the resident size is read. Otherwise the peak of building the body
        // could be charged to the publish.
        bench::reset_peak_kib();
        long const resident = bench::status_kib("VmRSS");
        publish_seconds = std::min(publish_seconds, bench_files::best_seconds(1, [&] {
            ok &= auth_nemora::nemora_talvo_connector_publish_from_export_ref(
                { .base = base, .token = "bench", .export_file_ref = reference, .space_id = "s", .title = "t" })
                      .has_value();
        }));
        // Memory keeps the worst run while the times keep the best one.
        extra_kib = std::max(extra_kib, bench::status_kib("VmHWM") - resident);
    }
    // A failed call does not stop the rounds; it only clears the flag, and then no figures are
    // printed.
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::filesystem::remove_all(dir);

    // The ratio below is floor over publish, so higher is better: a floor of 0.35 s against a
    // publish of 0.50 s gives 0.70, just meeting the aim. For 64 MiB the memory aim of 2.6x comes
    // to 166.4 MiB.
    double const mib = static_cast<double>(FILE_BYTES) / (1024.0 * 1024.0);
    std::printf("connector publish, %zu-byte file, best of %d runs\n", FILE_BYTES, RUNS);
    std::printf("publish (take, read, Base64, three POSTs)  %7.3f s   floor (one prebuilt POST) %7.3f s   ratio %.2f\n",
        publish_seconds, floor_seconds, floor_seconds / publish_seconds);
    std::printf("peak memory of the publish above the resident start: %.1f MiB (%.2fx the file)\n",
        static_cast<double>(extra_kib) / 1024.0, static_cast<double>(extra_kib) / 1024.0 / mib);
    std::printf("aims: ratio >= 0.7, peak <= 2.6x the file\n");
    return 0;
}
