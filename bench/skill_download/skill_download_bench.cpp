// A 20 MiB shared skill package from the fake services through
// download_shared_skill_package (request, JSON parse, Base64 decode, SHA-256,
// exclusive write, flush, hand-over), median of 5, beside a floor in the same
// run: the same body fetched with plain libcurl and the archive bytes written
// with fsync. Prints the ratio (aim: at most 1.3 times the floor) and the
// peak memory above idle against the archive size (aim: at most 3 times).

#include "marketplace/talvo_uploads.h"
#include "base/base64.h"
#include "common/process_memory.h"
#include "gateway_commands/skill_broker_for_test.h"
#include "gateway_commands/skill_download.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/state.h"
#include "net/http/fake_services_for_test.h"
#include "runtime/bounded_queue.h"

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
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr std::size_t ARCHIVE_BYTES = 20u << 20;
constexpr int ROUNDS = 5;

template <typename F>
double median_seconds(F&& work)
{
    std::vector<double> times;
    for (int i = 0; i < ROUNDS; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[ROUNDS / 2];
}

size_t keep_body(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same POST, the body kept, then the archive written and synced.
bool floor_once(std::string const& url, std::string const& archive, stdfs::path const& file)
{
    std::string body;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    bool ok = curl_easy_perform(easy) == CURLE_OK && body.size() > archive.size();
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = ok && fd >= 0 && ::write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size())
        && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    stdfs::remove(file);
    return ok;
}

} // namespace

int main()
{
    // Read by the cache lookup on every call; set before any thread starts.
    stdfs::path const work = stdfs::temp_directory_path() / ("skill-download-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(work);
    ::setenv("XDG_CACHE_HOME", work.c_str(), 1);

    std::string archive(ARCHIVE_BYTES, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The route goes in as a scenario file: the control port's client gives
    // up on a body this large.
    json const payload = { { "data", { { "content_base64", base::base64_encode(archive, base::Base64Form::StandardPadded) },
        { "archive_digest", auth_nemora::sha256_hex(archive) }, { "size_bytes", archive.size() } } } };
    stdfs::path const scenario = work / "scenario.json";
    std::ofstream(scenario) << json { { "routes", json::array({ { { "method", "POST" },
        { "path", "/api/talvo/skills/bench/download" },
        { "answers", json::array({ { { "body", { { "json", payload } } } } }) } } }) } }.dump();
    ::setenv("FAKE_SCENARIO", scenario.c_str(), 1);
    net_http::testing::FakeServices fake({}, false);
    if (!fake.ready.is_object()) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }

    auto state = std::make_shared<gateway_runtime::GatewayRuntimeState>(
        [](std::string_view, json const&) -> std::expected<void, std::string> { return {}; });
    state->mark_starting(1);
    state->mark_ready(1, "/usr/bin/node", "bench.js");
    auto [commands, command_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
    state->set_command_tx(std::move(commands));

    gateway_commands::testing::SkillBrokerForTest broker;
    auto seams = gateway_commands::live_skill_download_seams("io.orvex.bench");
    seams.broker = &broker;
    std::vector<stdfs::path> written;
    seams.schedule_deletion = [&](stdfs::path path) { written.push_back(std::move(path)); };
    gateway_commands::SkillDownloadRequest const request { .nemora_auth_base = fake.url("service"), .token = "t",
        .skill_id = "bench" };

    bool command_ok = true;
    auto command_once = [&] {
        auto selection = gateway_commands::download_shared_skill_package(*state, request, seams);
        command_ok = selection && selection->byte_size == ARCHIVE_BYTES && command_ok;
        if (!selection)
            std::fprintf(stderr, "failed: %s\n", selection.error().c_str());
        (void)command_rx.try_receive();
        for (auto const& path : written)
            stdfs::remove(path);
        written.clear();
    };
    bool floor_ok = true;
    std::string const url = fake.url("service", "/api/talvo/skills/bench/download");
    auto floor_run = [&] { floor_ok = floor_once(url, archive, work / "floor.zip") && floor_ok; };

    // One of each first, so connections and caches are warm for both.
    command_once();
    floor_run();
    long const idle = bench::status_kib("VmRSS");
    bench::reset_peak_kib();
    double const command = median_seconds(command_once);
    long const peak = bench::status_kib("VmHWM") - idle;
    double const floor = median_seconds(floor_run);
    stdfs::remove_all(work);
    if (!command_ok || !floor_ok) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
    }
    long const archive_kib = static_cast<long>(ARCHIVE_BYTES / 1024);
    std::printf("download_shared_skill_package  %7.1f ms  %.2fx the floor (aim <= 1.3)  peak +%ld KiB = %.1fx the archive (aim <= 3)\n",
        command * 1e3, command / floor, peak, static_cast<double>(peak) / archive_kib);
    std::printf("floor: libcurl POST + write + fsync  %7.1f ms\n", floor * 1e3);
    return 0;
}
