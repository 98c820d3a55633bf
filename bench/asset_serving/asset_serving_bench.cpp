// How fast the page origin's handler answers the bundle (Brotli decoding
// plus the answer) against copying the same decoded bytes: the price of
// keeping the front-end compressed in the executable.

#include "app/context/application_config.h"
#include "app/context/asset_response.h"
#include "app/context/embedded_assets.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using namespace app_context;

// Times serve_asset over the embedded front-end for one script and for the page, with a plain copy
// of the script as the yardstick. bundle_key picks the first asset whose key ends in .js, or gives
// an empty key when none does; serve_bundle and copy_bundle both use it, so they handle the same
// asset. Each benchmark reports its bytes processed, and RatioReporter gathers the resulting rates
// and compares two of them once the runs are over.
std::string bundle_key()
{
    for (auto const& asset : embedded_frontend().assets) {
        if (asset.key.ends_with(".js"))
            return std::string(asset.key);
    }
    return {};
}

void serve_bundle(benchmark::State& state)
{
    // Key and policy are built before the loop, so their cost stays out of the timing.
    std::string key = bundle_key();
    std::string policy = content_security_policy();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = serve_asset(embedded_frontend(), policy, key, random_nonce);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void serve_page(benchmark::State& state)
{
    std::string policy = content_security_policy();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = serve_asset(embedded_frontend(), policy, "/", random_nonce);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void copy_bundle(benchmark::State& state)
{
    std::string decoded = *lookup_asset(embedded_frontend(), bundle_key());
    for (auto _ : state) {
        // The new string is zero-filled first, so a pass pays for allocation, fill and memcpy.
        std::string copy(decoded.size(), '\0');
        std::memcpy(copy.data(), decoded.data(), decoded.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded.size()));
}

BENCHMARK(serve_bundle);
BENCHMARK(serve_page);
BENCHMARK(copy_bundle);

// Prints the handler's throughput as a share of the copy's after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the rates by benchmark name across calls, since results arrive in batches.
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                m_rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A benchmark filtered out on the command line reads as 0 here, which skips the line.
        // Rates of 500e6 and 10e9 print as 500.0, 10000.0 and 20.0x.
        double serve = m_rates["serve_bundle"];
        double copy = m_rates["copy_bundle"];
        if (serve > 0 && copy > 0)
            std::printf("bundle: handler %.1f MB/s, memcpy %.1f MB/s, memcpy is %.1fx the handler\n", serve / 1e6, copy / 1e6,
                copy / serve);
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
