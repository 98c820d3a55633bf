// An 8 MiB knowledge_oss_upload_part to the fake's HTTPS listener, from the
// page's JSON arguments through the dispatcher, beside a floor in the same
// run: a libcurl PUT of the same bytes to the same URL. Also the command body
// alone, from bytes already read. Prints MB/s, the ratios and the peak
// memory growth against the part's size (aims: at least 0.5 of the floor,
// peak at most 4 times the part).

#include "app/dispatch/dispatcher.h"
#include "app/dispatch/managed_states.h"
#include "common/process_memory.h"
#include "knowledge/knowledge_upload_registry.h"
#include "knowledge/oss_upload.h"
#include "net/http/fake_services_for_test.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

namespace stdfs = std::filesystem;

// This is 8,388,608 bytes. The report divides by 1e6 for MB/s, giving 8.39 MB, but by 1024 for the
// peak comparison, giving 8192 KiB.
constexpr std::size_t PART_BYTES = 8u << 20;
constexpr int ROUNDS = 3;



// Keeps the shortest of the rounds, as anything else running on the machine can only lengthen one.
// The result of the work is not looked at here, so each closure passed in has to record its own
// failures.
template <typename F>
double best_seconds(F&& work)
{
    double best = 1e30;
    for (int i = 0; i < ROUNDS; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// libcurl takes a return value other than the number of bytes offered as a write error and aborts
// the transfer. Without a callback it would print the answer's body to stdout.
size_t ignore_body(char*, size_t size, size_t count, void*)
{
    return size * count;
}

bool floor_put(std::string const& url, std::string const& body, std::string const& ca)
{
    CURL* easy = curl_easy_init();
    // A header name with nothing after the colon removes that header, so libcurl does not hold
    // back the large body waiting for a 100 Continue.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    // Setting POSTFIELDS makes the request a POST that sends its body from memory. This option
    // changes only the method word on the request line.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps the pointer and does not copy the bytes, so the body must stay unchanged until
    // the transfer ends. The size is given apart because the data holds zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
    long status = 0;
    // An HTTP error answer still counts as CURLE_OK, so the status is fetched and compared as
    // well.
    bool const ok = curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return ok && status == 200;
}

} // namespace

int main()
{
    // Read once by the HTTP layer, so set before it starts.
    stdfs::path const work = stdfs::temp_directory_path() / ("oss-part-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(work);
    // Only the path is needed for the environment now. The file itself is written below, once the
    // fake has told where its CA is.
    std::string const bundle = (work / "bundle.pem").string();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("ORVEX_OSS_PROVIDER_DOMAIN", "oss.localhost", 1);

    net_http::testing::FakeServices fake;
    if (!fake.ready.is_object() || !fake.add_routes(nlohmann::json::array({ { { "method", "PUT" }, { "path", "/bucket/part" },
            { "listener", "tls" }, { "answers", { { { "headers", nlohmann::json::array({ nlohmann::json::array({ "ETag", "\"e\"" }) }) } } } } } }))) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    {
        // The block closes the stream, so the certificates are flushed to the file before the
        // first upload.
        std::ofstream out(bundle);
        for (std::string const& source : { std::string("/etc/ssl/certs/ca-certificates.crt"), fake.ready["ca"].get<std::string>() })
            out << std::ifstream(source).rdbuf() << "\n";
    }
    std::string const tls = fake.url("tls");
    std::string const url = "https://bucket.oss.localhost" + tls.substr(tls.rfind(':')) + "/bucket/part?partNumber=1";

    std::vector<std::uint8_t> part(PART_BYTES);
    // Cut to a byte, the values run 0, 131, 6, 137 and so on. As 131 is odd, all 256 values come
    // up before the pattern repeats.
    for (std::size_t i = 0; i < part.size(); ++i)
        part[i] = static_cast<std::uint8_t>(i * 131);
    nlohmann::json args = { { "signedUrl", url }, { "method", "PUT" }, { "headers", { { "Content-Type", "application/octet-stream" } } },
        { "binaryBody", part } };
    std::string const args_text = args.dump();
    // The tree holds one JSON value for each byte of the part. It is dropped once the text exists,
    // so the measured runs do not carry it.
    args = nullptr;
    std::string const body(part.begin(), part.end());

    app::CommandTable const table = app::build_command_table();
    app::ManagedStates states;
    states.manage(std::make_shared<knowledge_object_storage::KnowledgeUploadCancellationRegistry>());
    bool dispatched_ok = true;
    // Sends one call and waits for its answer. Parsing the argument text is inside the timing. The
    // handlers refer to the local promise, which takes one value only.
    auto dispatch_once = [&] {
        std::promise<bool> answered;
        app::Responder responder {
            .ok = [&](std::string text) { answered.set_value(text.find("\"status\":200") != std::string::npos); },
            .ok_bytes = [&](std::vector<std::uint8_t>) { answered.set_value(false); },
            .fail = [&](std::string text) { std::fprintf(stderr, "failed: %s\n", text.c_str()); answered.set_value(false); },
        };
        app::dispatch(table, states, { "knowledge_oss_upload_part", app::read_call_payload(args_text) }, std::move(responder));
        // The wait stands left of the && so that it still runs after an earlier failure. Otherwise
        // the promise could go away before its handler answers.
        dispatched_ok = answered.get_future().get() && dispatched_ok;
    };
    auto registry = states.get<knowledge_object_storage::KnowledgeUploadCancellationRegistry>();
    bool body_ok = true;
    auto body_once = [&] {
        auto answer = knowledge_object_storage::knowledge_oss_upload_part(*registry, { .signed_url = url, .method = "PUT",
            .headers = { { "Content-Type", "application/octet-stream" } }, .binary_body = part });
        body_ok = answer && (*answer)["status"] == 200 && body_ok;
    };
    bool floor_ok = true;
    std::string const ca = fake.ready["ca"].get<std::string>();
    auto floor_once = [&] { floor_ok = floor_put(url, body, ca) && floor_ok; };

    // The body alone goes first: the heap the dispatcher's JSON leaves
    // behind would otherwise count as the body's.
    body_once();
    floor_once();
    // The resident size is read before the peak is reset, so the growth is the highest point
    // reached in all the rounds minus what was already held.
    long base = bench::status_kib("VmRSS");
    bench::reset_peak_kib();
    double const command_body = best_seconds(body_once);
    long const body_peak = bench::status_kib("VmHWM") - base;
    double const floor = best_seconds(floor_once);
    // A fresh baseline keeps memory retained by the earlier runs out of the dispatcher's growth.
    // The argument text is already part of it.
    base = bench::status_kib("VmRSS");
    bench::reset_peak_kib();
    double const through_dispatcher = best_seconds(dispatch_once);
    long const dispatcher_peak = bench::status_kib("VmHWM") - base;
    stdfs::remove_all(work);
    // The flags stay false once a round fails, so a single failed upload withholds all the
    // figures.
    if (!dispatched_ok || !body_ok || !floor_ok) {
        std::fprintf(stderr, "a part upload failed\n");
        return 1;
    }
    double const mb = static_cast<double>(PART_BYTES) / 1e6;
    long const part_kib = static_cast<long>(PART_BYTES / 1024);
    // The bytes are equal, so floor time over measured time is the ratio of the rates: 0.02 s
    // against 0.04 s prints 0.50. Missing an aim does not change the exit code.
    std::printf("from JSON arguments (dispatcher)  %8.1f MB/s  ratio %.2f  (aim >= 0.5)  peak +%ld KiB = %.1fx the part (aim <= 4)\n",
        mb / through_dispatcher, floor / through_dispatcher, dispatcher_peak, static_cast<double>(dispatcher_peak) / part_kib);
    std::printf("command body from bytes           %8.1f MB/s  ratio %.2f  peak +%ld KiB = %.1fx the part\n", mb / command_body,
        floor / command_body, body_peak, static_cast<double>(body_peak) / part_kib);
    std::printf("floor: libcurl PUT                %8.1f MB/s\n", mb / floor);
    return 0;
}
