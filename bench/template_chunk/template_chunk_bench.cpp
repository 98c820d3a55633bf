// Template chunk uploads against tools/fake-services, each beside a floor
// measured in the same run: the 8 MiB chunk from the page's JSON arguments
// (the bytes as a number array) through the dispatcher, against a bare
// libcurl PUT of the same bytes from memory; and the package chunk (read,
// SHA-256, PUT) against the same three steps done directly.

#include "app/dispatch/state_types.h"
#include "app/dispatch/test_support.h"
#include "marketplace/talvo_uploads.h"
#include "marketplace/template_upload_registry.h"
#include "net/http/fake_services_for_test.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// Both legs and both floors send this many bytes, which is why report can use one size for every
// rate.
constexpr std::size_t CHUNK = auth_nemora::TEMPLATE_CHUNK_LIMIT;
constexpr int RUNS = 5;
constexpr char PATH[] = "/api/talvo/templates/bench/chunks/0";

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so a reading covers
// everything the process did before it. The order of the calls in main decides what each figure
// means.
double peak_rss_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seconds per run, the best of RUNS.
double best_of(std::function<bool()> const& run)
{
    // Also the result for a failed run, which discards earlier successes: a failure on the third
    // run returns 1e9, not the best of the first two.
    double best = 1e9;
    for (int i = 0; i < RUNS; ++i) {
        auto const start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "a run failed\n");
            return 1e9;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Returning the full size tells libcurl the data was consumed; a smaller number would abort the
// transfer. Without a callback the response body would go to stdout, among the results.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

bool curl_put(std::string const& url, std::string const& body, std::string const& digest)
{
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench");
    // An empty value removes the Expect: 100-continue header libcurl may add to large bodies,
    // which would put a wait for the server into the floor.
    headers = curl_slist_append(headers, "Expect:");
    if (!digest.empty())
        headers = curl_slist_append(headers, ("X-Chunk-SHA256: " + digest).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps this pointer without copying, so body must outlive the perform call. The size
    // is given explicitly because the data holds zero bytes, the first one included, and a strlen
    // would stop there.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode const result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The list is still in use during the transfer, so it is freed only after it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return result == CURLE_OK && status == 200;
}

// Shared by the package floor and the reader handed to the command, so both sides pay the same
// cost for opening, seeking and reading.
std::string read_range(std::string const& file, std::uint64_t offset, std::uint64_t length)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
}

// The ratio divides times, not rates, so higher is better for the measured side: 0.020 s against a
// floor of 0.010 s gives 0.50. MB here means 1,000,000 bytes.
void report(char const* what, double seconds, double floor_seconds)
{
    double const mb = static_cast<double>(CHUNK) / 1e6;
    std::printf("%-34s %8.1f MB/s   floor %8.1f MB/s   ratio %.2f\n", what, mb / seconds, mb / floor_seconds, floor_seconds / seconds);
}

} // namespace

int main()
{
    std::string const record = "/tmp/template-chunk-bench-" + std::to_string(::getpid());
    net_http::testing::FakeServices fake(record, false);
    if (!fake.ready.is_object()) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    // The wildcard covers PATH, and the 200 status is what curl_put requires to count a run as a
    // success.
    fake.add_routes(nlohmann::json::parse(R"([{"method": "PUT", "path": "/api/talvo/templates/bench/*",
        "answers": [{"status": 200, "body": {"json": {"data": {"ok": true}}}}]}])"));
    std::string const url = fake.url("service", PATH);
    std::string bytes(CHUNK, '\0');
    // 131 is odd, so each 256 consecutive bytes hold every value once. As decimal text that
    // averages about 2.6 digits, or 3.6 characters with the comma, which sets the size of the JSON
    // arguments.
    for (std::size_t i = 0; i < CHUNK; ++i)
        bytes[i] = static_cast<char>((i * 131) & 0xFF);

    // Floors first, so the peak memory printed after the chunk run is the command's.
    double const put_floor = best_of([&] { return curl_put(url, bytes, {}); });
    std::string const package = "/tmp/template-chunk-bench-package-" + std::to_string(::getpid());
    std::ofstream(package, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    double const package_floor = best_of([&] {
        std::string const chunk = read_range(package, 0, CHUNK);
        return curl_put(url, chunk, auth_nemora::sha256_hex(chunk));
    });
    // Read before the argument text is built, so that text, several times the chunk's size, counts
    // towards the later peak.
    double const rss_before = peak_rss_mib();

    std::string arguments = R"({"nemoraAuthBase":")" + fake.url("service") + R"(","token":"bench","path":")" + PATH + R"(","bytes":[)";
    for (std::size_t i = 0; i < CHUNK; ++i) {
        if (i)
            arguments += ',';
        // The cast keeps bytes of 128 and above positive: 0x83 must be written as 131, not -125.
        arguments += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    arguments += "]}";
    app::ManagedStates states;
    states.manage(std::make_shared<auth_nemora::TemplateUploadCancellationRegistry>());
    double const chunk_seconds = best_of([&] {
        return app::testing::call(app::testing::command_table(), states, "nemora_talvo_template_chunk", arguments).ok;
    });
    // Taken before the package leg, whose allocations could otherwise raise the mark.
    double const rss_chunk = peak_rss_mib();

    auth_nemora::TemplateUploadCancellationRegistry registry;
    // The reader ignores its first argument and serves every request from the one package file. It
    // captures the path by reference and opens the file on each call, so the file must stay until
    // the last run ends.
    auth_nemora::PreparedChunkReader const reader
        = [&](std::string_view, std::uint64_t offset, std::uint64_t length) -> std::expected<std::string, std::string> {
        return read_range(package, offset, length);
    };
    double const package_seconds = best_of([&] {
        return auth_nemora::nemora_talvo_template_package_chunk(registry, reader,
            { .base = fake.url("service"), .token = "bench", .path = PATH, .upload_ref = "sfr_bench", .length = CHUNK })
            .has_value();
    });
    std::remove(package.c_str());
    std::remove(record.c_str());

    std::printf("template chunk, %zu bytes, best of %d runs\n", CHUNK, RUNS);
    report("chunk from JSON arguments", chunk_seconds, put_floor);
    report("package chunk (read, SHA-256, PUT)", package_seconds, package_floor);
    // The multiple divides the whole process peak by the chunk, not the growth between the two
    // readings, so the source bytes and the process's own memory are included.
    std::printf("peak RSS: %.1f MiB before the chunk runs, %.1f MiB after (%.1fx the chunk)\n", rss_before, rss_chunk,
        rss_chunk * 1024.0 * 1024.0 / static_cast<double>(CHUNK));
    std::printf("aims: chunk ratio >= 0.5, peak <= 4x the chunk; package chunk ratio >= 0.8\n");
    return 0;
}
