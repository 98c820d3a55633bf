// Current-user calls per second against the fake services, beside a floor in
// the same run: bare libcurl GETs of the same URL and headers on one reused
// easy handle per thread. Both run sequentially and with 16 calls in flight;
// the fake's accepted TCP connections are counted for each phase.
// Aim: at least 0.8 of the floor, no more connections than calls in flight.
// A third line, bare sends through our HTTP layer, splits the gap between
// the layer and the identity call's own work (URL, ids, log entries, reading
// and parsing); a fourth does that work with libcurl and the log writer
// directly, the floor of what every current-user call must do.
// The phases alternate in short rounds, each on threads that keep their
// handles and connections for the whole run, so a change in the machine's
// load falls on all of them alike; each figure is the median of the rounds.
// Arguments: calls per phase (4000), then optionally one phase alone
// ("user", "layer", "curl" or "entries") at 1 in flight with the process's CPU time a
// call and the heap allocations its calling thread made a call, for profiling.

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "identity/sign_in/session_api.h"
#include "logging/log.h"
#include "logging/log_writer.h"
#include "net/http/fake_services_for_test.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Heap allocations of each thread, libcurl's included: unlike CPU time on a
// shared machine, the count a call is the same from run to run.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
thread_local std::uint64_t ALLOCATIONS = 0;
extern "C" void* malloc(std::size_t size)
{
    ++ALLOCATIONS;
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    ++ALLOCATIONS;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, std::size_t size)
{
    ++ALLOCATIONS;
    return __libc_realloc(old, size);
}

namespace {

constexpr std::string_view TOKEN = "bench-token";
constexpr std::string_view EXECUTION_ID = "bench-execution";

struct Phase {
    double calls_per_second = 0;
    int connections = 0;
    int failures = 0;
    double allocations_a_call = 0;
};

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Threads that each make their caller once and keep it, and run rounds of
// calls when asked. stderr goes to /dev/null during a round, so the endpoint
// line every call prints costs what a redirected log costs rather than a
// terminal's speed.
class PhaseThreads {
public:
    PhaseThreads(net_http::testing::FakeServices const& fake, int threads,
        std::function<std::function<bool()>()> const& make_caller)
        : m_fake(fake)
        , m_threads(threads)
    {
        for (int t = 0; t < threads; ++t)
            m_workers.emplace_back([this, make_caller] { work(make_caller()); });
    }

    ~PhaseThreads()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }

    // `per_thread` calls on each thread at once.
    Phase round(int per_thread)
    {
        int const before = m_fake.connections("service");
        std::fflush(stderr);
        int const saved = ::dup(STDERR_FILENO);
        int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        std::unique_lock lock(m_mutex);
        m_per_thread = per_thread;
        m_finished = 0;
        m_failures = 0;
        m_allocations = 0;
        ++m_round;
        auto const start = std::chrono::steady_clock::now();
        m_wake.notify_all();
        m_done.wait(lock, [&] { return m_finished == m_threads; });
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lock.unlock();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(null);
        return { m_threads * per_thread / seconds, m_fake.connections("service") - before, m_failures,
            static_cast<double>(m_allocations) / (m_threads * per_thread) };
    }

private:
    void work(std::function<bool()> const& call)
    {
        std::uint64_t seen = 0;
        for (;;) {
            int per_thread = 0;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || m_round != seen; });
                if (m_stopping)
                    return;
                seen = m_round;
                per_thread = m_per_thread;
            }
            int failures = 0;
            std::uint64_t const before_calls = ALLOCATIONS;
            for (int i = 0; i < per_thread; ++i)
                if (!call())
                    ++failures;
            std::uint64_t const made = ALLOCATIONS - before_calls;
            {
                std::lock_guard lock(m_mutex);
                m_failures += failures;
                m_allocations += made;
                ++m_finished;
            }
            m_done.notify_one();
        }
    }

    net_http::testing::FakeServices const& m_fake;
    int const m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::uint64_t m_round = 0;
    int m_per_thread = 0;
    int m_finished = 0;
    int m_failures = 0;
    std::uint64_t m_allocations = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

Phase run_phase(net_http::testing::FakeServices const& fake, int threads, int per_thread,
    std::function<std::function<bool()>()> const& make_caller)
{
    return PhaseThreads(fake, threads, make_caller).round(per_thread);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::function<std::function<bool()>()> nemora_caller(std::string const& base)
{
    return [base] {
        return [base] {
            return auth_nemora::nemora_current_user_request(base, TOKEN, auth_nemora::CURRENT_USER_PATH, "current user",
                       EXECUTION_ID)
                .has_value();
        };
    };
}

struct BareAnswer {
    long status = 0;
    std::string body;
    std::string execution_id;
    std::string edge;
    std::string client_ip;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

std::string header_or_unknown(CURL* easy, char const* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header->value[0])
        return "unknown";
    return header->value;
}

// One easy handle per thread, kept across calls, so connections are reused
// the way a hand-written client would reuse them; the body is kept when the
// caller reads it, else dropped as it comes.
struct BareHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
    ~BareHandle()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
};

std::shared_ptr<BareHandle> bare_handle(std::string const& url, bool keep)
{
    auto handle = std::make_shared<BareHandle>();
    handle->headers = curl_slist_append(handle->headers, "Accept: application/json");
    handle->headers = curl_slist_append(handle->headers, ("Authorization: Bearer " + std::string(TOKEN)).c_str());
    handle->headers = curl_slist_append(handle->headers, ("X-Execution-ID: " + std::string(EXECUTION_ID)).c_str());
    curl_easy_setopt(handle->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle->easy, CURLOPT_HTTPHEADER, handle->headers);
    curl_easy_setopt(handle->easy, CURLOPT_WRITEFUNCTION, keep ? keep_body : discard_body);
    curl_easy_setopt(handle->easy, CURLOPT_WRITEDATA, &handle->body);
    curl_easy_setopt(handle->easy, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

// The handle that keeps the body also reads what the completion entry
// names: status, the answer's id, the peer and the client address.
std::function<std::optional<BareAnswer>()> curl_caller_with_body(std::string const& url)
{
    return [handle = bare_handle(url, true)]() -> std::optional<BareAnswer> {
        handle->body.clear();
        BareAnswer answer;
        char* ip = nullptr;
        if (curl_easy_perform(handle->easy) != CURLE_OK
            || curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK || answer.status != 200
            || curl_easy_getinfo(handle->easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK)
            return std::nullopt;
        answer.edge = ip && *ip ? ip : "unknown";
        answer.execution_id = header_or_unknown(handle->easy, "X-Execution-ID");
        answer.client_ip = header_or_unknown(handle->easy, "X-ESA-Client-IP");
        answer.body = std::move(handle->body);
        return answer;
    };
}

std::function<std::function<bool()>()> curl_caller(std::string const& url)
{
    return [url] {
        return [handle = bare_handle(url, false)] {
            long status = 0;
            return curl_easy_perform(handle->easy) == CURLE_OK
                && curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        };
    };
}

// The floor with what a current-user call must do on top of the transfer,
// written directly: the "[auth]" line on stderr, the endpoint and completion
// entries handed to the log writer, the body checked as UTF-8 and parsed.
std::function<std::function<bool()>()> curl_with_entries_caller(std::string const& url)
{
    return [url] {
        auto bare = curl_caller_with_body(url);
        return [url, bare] {
            auto const start = std::chrono::steady_clock::now();
            std::string line = "[auth] Nemora current user endpoint=" + url + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            (void)logging::write_log_later(logging::LogInput {
                .level = "info",
                .source = std::string(logging::NATIVE_LOG_SOURCE),
                .component = "nemora-auth",
                .event = "auth.nemora.current_user",
                .message = "Nemora current user endpoint=" + url,
            });
            auto answer = bare();
            if (!answer)
                return false;
            auto const ms = [&] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            };
            std::string text = string_utils::lossy_utf8_reusing(std::move(answer->body));
            nlohmann::json data = nlohmann::json::object();
            data["requestExecutionId"] = EXECUTION_ID;
            data["responseExecutionId"] = answer->execution_id;
            data["executionIdMismatch"] = answer->execution_id != "unknown" && answer->execution_id != EXECUTION_ID;
            data["action"] = "current user";
            data["endpoint"] = url;
            data["attempt"] = 1;
            data["maxAttempts"] = 2;
            data["status"] = answer->status;
            data["elapsedMs"] = ms();
            data["attemptElapsedMs"] = ms();
            data["edge"] = answer->edge;
            data["clientIp"] = answer->client_ip;
            data["bodyBytes"] = text.size();
            (void)logging::write_log_later(logging::LogInput {
                .level = "info",
                .source = std::string(logging::NATIVE_LOG_SOURCE),
                .component = "nemora-auth",
                .event = "auth.network.request_complete",
                .message = "Nemora current user response body read completed",
                .category = "network",
                .requestId = std::string(EXECUTION_ID),
                .data = std::move(data),
            });
            auto parsed = base::parse_bounded_ordered_json(text);
            return parsed.has_value();
        };
    };
}

// The same GET through our client, without the identity call around it.
std::function<std::function<bool()>()> layer_caller(std::string const& url)
{
    return [url] {
        auto client = net_http::make_client({});
        return [url, client = client ? *client : nullptr] {
            if (!client)
                return false;
            auto response = net_http::send(*client,
                net_http::Request { .url = url,
                    .headers = { { "Accept", "application/json" }, { "Authorization", "Bearer " + std::string(TOKEN) },
                        { "X-Execution-ID", std::string(EXECUTION_ID) } } });
            return response && response->status() == 200 && response->read_body().has_value();
        };
    };
}

void print_line(char const* name, int in_flight, char const* what, Phase const& phase, double ratio)
{
    std::printf("%-10s %2d in flight  %-20s %8.0f calls/s  %3d connections  %d failed  %6.1f allocations a call  ratio %.2f\n",
        name, in_flight, what, phase.calls_per_second, phase.connections, phase.failures, phase.allocations_a_call, ratio);
}

// Rounds of every phase in turn; each phase's figures, and each ratio, are
// the medians over the rounds.
constexpr int ROUNDS = 11;

} // namespace

int main(int argc, char** argv)
{
    int const calls = argc > 1 ? std::atoi(argv[1]) : 4000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    net_http::testing::FakeServices fake({}, false);
    if (!fake.ready.is_object()) {
        std::fprintf(stderr, "fake services did not start\n");
        return 1;
    }
    std::string const base = fake.url("service");
    std::string const url = fake.url("service", std::string(auth_nemora::CURRENT_USER_PATH));

    // Warm both sides once (name resolution, first connection, the fake's
    // JIT): a few hundred calls leave the fake still speeding up, which
    // held back whichever phase ran first.
    run_phase(fake, 1, 3000, nemora_caller(base));
    run_phase(fake, 1, 3000, curl_caller(url));
    int failures = 0;

    if (argc > 2) {
        std::string_view const only = argv[2];
        auto const caller = only == "user" ? nemora_caller(base)
            : only == "layer"                    ? layer_caller(url)
            : only == "entries"                  ? curl_with_entries_caller(url)
                                                 : curl_caller(url);
        timespec cpu_before {};
        timespec cpu_after {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
        Phase const phase = run_phase(fake, 1, calls, caller);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
        double const cpu_us = ((cpu_after.tv_sec - cpu_before.tv_sec) * 1e9 + (cpu_after.tv_nsec - cpu_before.tv_nsec)) / 1e3;
        print_line("alone", 1, argv[2], phase, 1.0);
        std::printf("this process's CPU: %.1f us a call; %.1f allocations a call on the calling thread\n", cpu_us / calls,
            phase.allocations_a_call);
        curl_global_cleanup();
        return phase.failures == 0 ? 0 : 1;
    }

    for (int in_flight : { 1, 16 }) {
        int const per_thread = std::max(1, calls / in_flight / ROUNDS);
        enum { OURS, LAYER, FLOOR, REQUIRED, PHASES };
        std::vector<std::unique_ptr<PhaseThreads>> phases;
        phases.push_back(std::make_unique<PhaseThreads>(fake, in_flight, nemora_caller(base)));
        phases.push_back(std::make_unique<PhaseThreads>(fake, in_flight, layer_caller(url)));
        phases.push_back(std::make_unique<PhaseThreads>(fake, in_flight, curl_caller(url)));
        phases.push_back(std::make_unique<PhaseThreads>(fake, in_flight, curl_with_entries_caller(url)));
        // A first round each opens the connections, counted with the rest.
        std::vector<Phase> total(PHASES);
        for (int p = 0; p < PHASES; ++p)
            total[p] = phases[p]->round(std::max(1, 100 / in_flight));
        std::vector<std::vector<double>> rates(PHASES);
        std::vector<std::vector<double>> ratios(PHASES);
        std::vector<double> against_required;
        for (int r = 0; r < ROUNDS; ++r) {
            std::vector<Phase> round(PHASES);
            // Each round starts with another phase, so none always follows the same one.
            for (int i = 0; i < PHASES; ++i) {
                int const p = (r + i) % PHASES;
                round[p] = phases[p]->round(per_thread);
            }
            for (int p = 0; p < PHASES; ++p) {
                total[p].connections += round[p].connections;
                total[p].failures += round[p].failures;
                total[p].allocations_a_call = round[p].allocations_a_call;
                rates[p].push_back(round[p].calls_per_second);
                ratios[p].push_back(round[p].calls_per_second / round[FLOOR].calls_per_second);
            }
            against_required.push_back(round[OURS].calls_per_second / round[REQUIRED].calls_per_second);
        }
        for (int p = 0; p < PHASES; ++p)
            total[p].calls_per_second = median(rates[p]);
        char const* name = in_flight == 1 ? "sequential" : "parallel";
        print_line(name, in_flight, "nemora_current_user", total[OURS], median(ratios[OURS]));
        print_line(name, in_flight, "http layer", total[LAYER], median(ratios[LAYER]));
        print_line(name, in_flight, "libcurl floor", total[FLOOR], 1.0);
        print_line(name, in_flight, "libcurl + entries", total[REQUIRED], median(ratios[REQUIRED]));
        std::printf("%-10s %2d in flight  nemora_current_user against libcurl + entries: ratio %.2f (rounds %.2f-%.2f)\n",
            name, in_flight, median(against_required), *std::min_element(against_required.begin(), against_required.end()),
            *std::max_element(against_required.begin(), against_required.end()));
        failures += total[OURS].failures + total[LAYER].failures;
    }
    std::printf("aim: nemora_current_user at least 0.80 (1 in flight) and 0.90 (16) of the floor, or 0.90 of "
                "libcurl + entries; http layer at least 0.90 and 0.95 (on a loaded machine compare the allocations a "
                "call, which do not move with the load: libcurl 32, libcurl + entries 106)\n");
    curl_global_cleanup();
    return failures == 0 ? 0 : 1;
}
