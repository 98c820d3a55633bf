// A 64 MiB enterprise connector package downloaded from the fake, staged and
// handed to a Gateway queue by nemora_talvo_enterprise_connector_package,
// beside a floor in the same run: libcurl writing the same bytes to a file
// with write(2). Prints MB/s of each (best of CONNECTOR_BENCH_ROUNDS, default
// 3) and the ratio (aim: at least 0.8 of the floor).

#include "common/curl_floor.h"
#include "marketplace/talvo_enterprise_connector.h"
#include "gateway_commands/enterprise_connector_package.h"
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
#include <string>

namespace {

namespace stdfs = std::filesystem;

constexpr long long PACKAGE_BYTES = 67'108'864;
std::string const PACKAGE_PATH = "/api/talvo/connectors/bench/download";
std::string const DIGEST = std::string(64, 'a');

bool floor_download(std::string const& url, stdfs::path const& target)
{
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::write_to_fd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
    CURLcode const result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    ::close(fd);
    return result == CURLE_OK && stdfs::file_size(target) == static_cast<std::uintmax_t>(PACKAGE_BYTES);
}

} // namespace

int main()
{
    net_http::testing::FakeServices fake({}, false);
    nlohmann::json const answer = { { "body", { { "stream", PACKAGE_BYTES } } },
        { "headers",
            nlohmann::json::array({ nlohmann::json::array({ "X-Orvex-Enterprise-Connector", "true" }),
                nlohmann::json::array({ "X-Orvex-Package-Digest", "sha256:" + DIGEST }) }) } };
    if (!fake.ready.is_object()
        || !fake.add_routes(nlohmann::json::array({ { { "path", PACKAGE_PATH }, { "answers", { answer } } } }))) {
        std::fprintf(stderr, "fake-services did not start\n");
        return 1;
    }
    stdfs::path const dir = stdfs::temp_directory_path() / ("enterprise-connector-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);

    // A Gateway life whose queue the bench drains itself.
    gateway_runtime::GatewayRuntimeState state;
    state.mark_starting(1);
    state.mark_ready(1, "/usr/bin/node", "gateway.js");
    auto [commands, command_rx] = runtime::make_bounded_queue<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY);
    state.set_command_tx(std::move(commands));
    gateway_commands::ConnectorPackageStagingPlace const place { &file_io::default_fs(), dir,
        [](std::chrono::seconds, std::function<void()>) {} };
    std::string const base = fake.url("service");
    std::string error;
    auto ours_once = [&] {
        auto staged = auth_nemora::nemora_talvo_enterprise_connector_package(
            { .base = base, .token = "bench", .path = PACKAGE_PATH, .expected_digest = DIGEST, .resource_id = "res",
                .release_ref = "rel" },
            [&](auth_nemora::DownloadedConnectorPackage downloaded) {
                return gateway_commands::stage_downloaded_connector_package(state, std::move(downloaded), "b.orvex-connector",
                    place);
            });
        if (!staged)
            error = staged.error();
        (void)command_rx.try_receive();
        return staged.has_value() && (*staged)["byteSize"] == PACKAGE_BYTES;
    };
    (void)ours_once();
    // The download alone, its bytes dropped, to tell the transfer from the staging.
    auto download_only = [&] {
        auto counted = auth_nemora::nemora_talvo_enterprise_connector_package(
            { .base = base, .token = "bench", .path = PACKAGE_PATH, .expected_digest = DIGEST, .resource_id = "res",
                .release_ref = "rel" },
            [](auth_nemora::DownloadedConnectorPackage downloaded) {
                return std::expected<nlohmann::ordered_json, std::string>(downloaded.bytes.size());
            });
        return counted && *counted == PACKAGE_BYTES;
    };

    int const rounds = std::getenv("CONNECTOR_BENCH_ROUNDS") ? std::atoi(std::getenv("CONNECTOR_BENCH_ROUNDS")) : 3;
    double floor = 1e30;
    double ours = 1e30;
    double transfer = 1e30;
    bool ok = true;
    // Each written file goes before the next run, as the clean-up takes the
    // staged one: otherwise every round writes behind the dirty pages of the
    // last, and the later side of a round pays for the writeback of both.
    auto clear_written = [&dir] {
        for (auto const& entry : stdfs::directory_iterator(dir))
            stdfs::remove(entry.path());
    };
    for (int round = 0; round < rounds; ++round) {
        clear_written();
        stdfs::path const target = dir / ("floor-" + std::to_string(round));
        floor = std::min(floor, bench::seconds_of([&] { ok = floor_download(fake.url("service", PACKAGE_PATH), target) && ok; }));
        clear_written();
        ours = std::min(ours, bench::seconds_of([&] { ok = ours_once() && ok; }));
        clear_written();
        transfer = std::min(transfer, bench::seconds_of([&] { ok = download_only() && ok; }));
    }
    stdfs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "download failed: %s\n", error.empty() ? "size mismatch" : error.c_str());
        return 1;
    }
    double const mb = static_cast<double>(PACKAGE_BYTES) / 1e6;
    std::printf("nemora_talvo_enterprise_connector_package  %8.1f MB/s  (%.3f s)\n", mb / ours, ours);
    std::printf("  of which the download alone               %8.1f MB/s  (%.3f s)\n", mb / transfer, transfer);
    std::printf("floor: libcurl write(2)                     %8.1f MB/s  (%.3f s)\n", mb / floor, floor);
    std::printf("ratio                                       %8.2f  (aim >= 0.80)\n", floor / ours);
    return 0;
}
