// The argument reader alone: a "send_message" call with a 1 KiB argument
// object, read in calls per second, against two baselines measured in the
// same run: copying the parsed arguments (the reader moves out of its copy)
// and parsing the page's JSON text. Then the shell's read of the message the
// page's bridge posts for "ping", against parsing the same text.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "app/dispatch/argument_reader.h"
#include "app/dispatch/command_table.h"
#include "app/dispatch/state_types.h"
#include "platform/page_message.h"

namespace {

// About 1 KiB of text, shaped like a real chat turn from the page.
std::string send_message_arguments()
{
    // A brace list whose items are all pairs starting with a string becomes an object. The
    // attachments and the empty list are therefore spelt with json::array, which keeps them
    // arrays.
    nlohmann::json args {
        { "message", std::string(360, 'm') },
        { "mode", "chat" },
        { "sessionId", "session-0123456789abcdef" },
        { "sessionTurnId", "turn-0123456789abcdef" },
        { "reasoningModel", "model-large" },
        { "attachments", nlohmann::json::array({ { { "kind", "file" }, { "path", "/home/user/notes/plan.md" } } }) },
        { "traceId", "trace-0123456789abcdef0123456789abcdef" },
        { "knowledgeScopes", { { "spaces", { "a", "b", "c" } } } },
        { "requiresVision", false },
        { "workDir", "/home/user/projects/orvex-demo" },
        { "workspaceRoot", "/home/user/projects/orvex-demo" },
        { "worktreeBranchMode", "new" },
        { "worktreeBranchName", "feature/dispatch-bench" },
        { "boundRoots", { "/home/user/projects/orvex-demo", "/home/user/notes" } },
        { "revertedChanges", nlohmann::json::array() },
        { "outputLanguage", "en" },
        { "presentation", { { "layout", "compact" }, { "theme", "dark" } } },
    };
    std::string text = args.dump();
    // Pad with one more argument to exactly 1 KiB.
    std::string padding = ",\"displayAs\":\"\"";
    // The fill goes in before the last quote, inside the value. The bare member takes 15 bytes, so
    // an 800-byte text would get 209 letters. The min keeps the unsigned subtraction from
    // wrapping: a longer text gets no fill and stays over 1 KiB.
    padding.insert(padding.size() - 1, std::string(1024 - std::min<std::size_t>(1024, text.size() + padding.size()), 'd'));
    // Goes in before the closing brace, so the text remains one JSON object.
    text.insert(text.size() - 1, padding);
    return text;
}

// The order of the members matters: `parsed` is initialised from `text`, which must be declared
// before it. std::get throws if the payload was not read as page arguments, so the benchmarks
// cannot run on another kind of payload.
struct Fixture {
    app::CommandTable table = app::build_command_table();
    app::ManagedStates states;
    std::string text = send_message_arguments();
    app::PageArguments parsed = std::get<app::PageArguments>(app::read_call_payload(text));

    // A plain int is registered under the gateway runtime's key, so the bench needs no running
    // gateway.
    Fixture() { states.manage(app::states::GATEWAY_RUNTIME, std::make_shared<int>(0)); }
};

// Built on first use and then shared by the benchmarks and the reporter. Each benchmark calls it
// before its loop, so the building is not timed.
Fixture& fixture()
{
    static Fixture FIXTURE;
    return FIXTURE;
}

// Measures the copy that read_arguments also makes in each iteration; the reporter subtracts this
// time to leave the reader alone.
void copy_arguments(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        app::CallPayload payload = f.parsed;
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}

void parse_arguments(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        app::CallPayload payload = app::read_call_payload(f.text);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}

void read_arguments(benchmark::State& state)
{
    Fixture& f = fixture();
    // Looked up once before the loop, so the search of the table is not part of the figure.
    const app::CommandSpec& spec = *f.table.find("send_message");
    for (auto _ : state) {
        // Every iteration needs a fresh copy, because the reader moves values out of the payload
        // and a second read would find them gone.
        app::CallPayload payload = f.parsed;
        auto call = app::read_command_inputs(spec, payload, f.states);
        // A refused call marks the benchmark as failed with the reader's message, so the time of
        // an error path is not taken for that of a read.
        if (!call)
            state.SkipWithError(call.error().c_str());
        benchmark::DoNotOptimize(call);
    }
    state.SetItemsProcessed(state.iterations());
}

// As the bridge writes it, with the shell's 32-digit key.
constexpr std::string_view PING_MESSAGE
    = R"({"kind":"command","name":"ping","args":{},"key":"0123456789abcdef0123456789abcdef","origin":"orvex://localhost","top":true})";

void parse_ping_message(benchmark::State& state)
{
    for (auto _ : state) {
        // With exceptions turned off, bad text would give a discarded value and not a throw.
        auto parsed = nlohmann::json::parse(PING_MESSAGE, nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}

void read_ping_message(benchmark::State& state)
{
    for (auto _ : state) {
        auto message = platform::decode_page_message(PING_MESSAGE);
        if (!message)
            state.SkipWithError(message.error().c_str());
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
}

// The functions' names become the benchmark names under which the reporter looks up its times, so
// a renamed function must be renamed in Finalize too.
BENCHMARK(copy_arguments);
BENCHMARK(parse_arguments);
BENCHMARK(read_arguments);
BENCHMARK(parse_ping_message);
BENCHMARK(read_ping_message);

// Prints the ratios once the runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The adjusted time is in the run's own unit, nanoseconds by default, hence the division
        // by 1e9. A benchmark set to another unit would need another divisor.
        for (const Run& run : runs)
            m_seconds_per_call[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e9;
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A name that never ran, for example because of a filter on the command line, reads as 0
        // here, and the ratios are then left out.
        double copy = m_seconds_per_call["copy_arguments"];
        double parse = m_seconds_per_call["parse_arguments"];
        double read = m_seconds_per_call["read_arguments"];
        if (copy <= 0 || parse <= 0 || read <= 0)
            return;
        // With a copy of 2 us and a read of 5 us the reader alone takes 3 us, about 333,333
        // calls/s; against a parse of 6 us that is a ratio of 0.50. The lower bound keeps noise
        // that makes the copy look slower from giving zero or a negative time.
        double reader_alone = std::max(read - copy, 1e-12);
        std::printf("\nargument object: %zu bytes (send_message)\n", fixture().text.size());
        std::printf("reader alone:    %.0f calls/s\n", 1 / reader_alone);
        std::printf("reader / parsing the same JSON text: %.2f\n", reader_alone / parse);
        std::printf("copy + read / copy:                  %.2f\n", read / copy);
        // The ping figures are reached only when the three argument benchmarks ran as well, and
        // are left out if either of their own two is absent.
        double ping_parse = m_seconds_per_call["parse_ping_message"];
        double ping_read = m_seconds_per_call["read_ping_message"];
        if (ping_parse > 0 && ping_read > 0)
            std::printf("\"ping\" message read / parsing the same text: %.2f (%.2f us against %.2f us)\n", ping_read / ping_parse,
                ping_read * 1e6, ping_parse * 1e6);
        std::printf("The round trip in the web view: the run_bench_dispatch_webview target.\n");
    }

private:
    // Seconds per call by benchmark name, filled as runs are reported and read at the end. A later
    // report under the same name replaces the earlier one.
    std::map<std::string, double> m_seconds_per_call;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter passed here takes the place of the default console one, so it calls the base
    // class itself to keep the usual table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
