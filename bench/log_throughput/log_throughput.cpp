// Entries per second through the real log writer (level check, cleaning,
// redaction, file choice and append under the write lock), beside write(2)
// of the same serialised lines to one open file and beside open, write and
// close per line, by 1 and by 8 threads.

#include "logging/log_input.h"
#include "logging/log_writer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

logging::LogInput sample_entry()
{
    return {
        .level = "info",
        .source = "desktop",
        .component = "nemora-auth",
        .event = "auth.network.request",
        // Longer than the limit, so every entry is cut.
        .message = "  " + std::string(2400, 'm') + "  ",
        .category = "network",
        .outcome = "ok",
        .requestId = "req-7f3a9c",
        .data = {
            { "apiKey", "sk-live-0123456789" },
            { "request", { { "url", "https://example.invalid/api/v1/items?page=2" }, { "method", "GET" },
                             { "headers", { { "Authorization", "Bearer abc.def.ghi" }, { "Accept", "application/json" } } } } },
            { "attempt", 2 },
            { "items", { "  first  ", "second", 3, true } },
        },
    };
}

void writer(benchmark::State& state)
{
    logging::LogInput const entry = sample_entry();
    for (auto _ : state) {
        if (!logging::write_log(entry))
            state.SkipWithError("write_log failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The part of the writer's cost spent before the write lock.
void serialize_only(benchmark::State& state)
{
    logging::LogInput const entry = sample_entry();
    for (auto _ : state)
        benchmark::DoNotOptimize(logging::serialize_log_batch({ &entry, 1 }));
    state.SetItemsProcessed(state.iterations());
}

int BASELINE_FD = -1;
std::string BASELINE_LINE;
std::atomic<std::uint64_t> BASELINE_WRITES = 0;

void baseline(benchmark::State& state)
{
    for (auto _ : state) {
        if (::write(BASELINE_FD, BASELINE_LINE.data(), BASELINE_LINE.size()) < 0)
            state.SkipWithError("write failed");
        // Keep the file small, as rotation keeps the writer's files.
        if (++BASELINE_WRITES % 2048 == 0 && ::ftruncate(BASELINE_FD, 0) != 0)
            state.SkipWithError("ftruncate failed");
    }
    state.SetItemsProcessed(state.iterations());
}

fs::path REOPEN_PATH;

// The floor of a writer that opens, appends and closes the file per block,
// as the log files are kept: what the writer costs beyond that is the
// directory listing, the size check and serialisation.
void reopen_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        int const fd = ::open(REOPEN_PATH.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, BASELINE_LINE.data(), BASELINE_LINE.size()) < 0)
            state.SkipWithError("open or write failed");
        if (++BASELINE_WRITES % 2048 == 0 && ::ftruncate(fd, 0) != 0)
            state.SkipWithError("ftruncate failed");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

class RateCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found != run.counters.end())
                rates[run.benchmark_name()] = found->second.value;
        }
    }

    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    std::string home = (fs::temp_directory_path() / "orvex-log-bench-XXXXXX").string();
    if (!mkdtemp(home.data()))
        return 1;
    setenv("HOME", home.c_str(), 1);
    for (char const* name : { "USERPROFILE", "ORVEX_LOG_LEVELS", "ORVEX_LOG_LEVEL", "ORVEX_DEBUG" })
        unsetenv(name);

    logging::LogInput const entry = sample_entry();
    BASELINE_LINE = logging::serialize_log_batch({ &entry, 1 }).value();
    REOPEN_PATH = fs::path(home) / "reopened.log";
    BASELINE_FD = ::open((fs::path(home) / "baseline.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (BASELINE_FD < 0)
        return 1;

    benchmark::RegisterBenchmark("serialize_only", serialize_only)->UseRealTime();
    for (int threads : { 1, 8 }) {
        benchmark::RegisterBenchmark("baseline_write", baseline)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("open_append_close", reopen_baseline)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("log_writer", writer)->Threads(threads)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RateCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nline of %zu bytes (message cut, secrets redacted)\n", BASELINE_LINE.size());
    for (int threads : { 1, 8 }) {
        std::string const suffix = "/real_time/threads:" + std::to_string(threads);
        double const base = reporter.rates["baseline_write" + suffix];
        double const reopened = reporter.rates["open_append_close" + suffix];
        double const ours = reporter.rates["log_writer" + suffix];
        if (base > 0 && reopened > 0 && ours > 0)
            std::printf("%d thread(s): writer %.0f entries/s; write(2) %.0f lines/s, ratio %.2f; "
                        "open+write+close %.0f lines/s, ratio %.2f\n",
                threads, ours, base, ours / base, reopened, ours / reopened);
    }

    ::close(BASELINE_FD);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
