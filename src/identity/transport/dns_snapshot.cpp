/*
 * Looks up a service's host from time to time and logs the addresses found. The scheduling
 * functions read the clock, claim the current interval and start a task on a background pool, so
 * the request that triggers them does not wait for the resolver. The task runs the resolver as a
 * second job, waits for it up to a limit, and writes one entry for the answers, the error or the
 * time-out.
 */
#include "identity/transport/http_transport.h"

#include "runtime/thread_pool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>

namespace auth_nemora {

// Wall-clock seconds at which a caller last claimed a snapshot; 0 until the first claim.
std::atomic<std::uint64_t> NEMORA_LAST_DNS_SNAPSHOT_SECS { 0 };

namespace {

constexpr std::uint64_t SNAPSHOT_INTERVAL_SECS = 30;
constexpr auto SNAPSHOT_LIMIT = std::chrono::seconds(2);

// Resolvers may hang past the limit; they finish on this pool unobserved.
runtime::ThreadPool& snapshot_pool()
{
    // The pool is never deleted, so a resolver still hanging at exit does not run into a destroyed
    // pool.
    static auto* pool = new runtime::ThreadPool(runtime::ThreadPool::growing("orvex-dns", 16));
    return *pool;
}

std::string join(std::vector<std::string> const& items)
{
    std::string out;
    for (std::string const& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

} // namespace

std::expected<std::vector<std::string>, std::string> system_resolver(std::string const& host, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // With no socket type set, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string const service = std::to_string(port);
    if (int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0)
        return std::unexpected(std::string(gai_strerror(code)));
    std::vector<std::string> addresses;
    for (addrinfo* at = found; at; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // The address bytes sit at different offsets in the IPv4 and IPv6 structures, so the cast
        // has to follow the family.
        void const* raw = at->ai_family == AF_INET6 ? static_cast<void const*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
                                                    : static_cast<void const*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
        if (inet_ntop(at->ai_family, raw, text, sizeof text))
            addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

void run_nemora_dns_snapshot(std::string const& host, std::uint16_t port, std::string const& execution_id,
    Resolver const& resolver, runtime::Duration limit, NetworkLog const& log)
{
    // The job captures copies because it can outlive this call after a time-out. A scheduled
    // snapshot already runs on this pool, so it occupies two of its threads while it waits.
    auto job = snapshot_pool().spawn([resolver, host, port] { return resolver(host, port); });
    auto got = job.join_for(limit);
    // An empty outer result means the limit passed; the resolver's own failure sits one level
    // deeper and is handled next.
    if (!got) {
        log("warn", "auth.network.dns_snapshot_failed", execution_id, "host=" + host + " error=timeout",
            { { "host", host }, { "error", "timeout" } });
        return;
    }
    if (!*got) {
        std::string const error = got->error();
        log("warn", "auth.network.dns_snapshot_failed", execution_id, "host=" + host + " error=" + error,
            { { "host", host }, { "error", error } });
        return;
    }
    std::vector<std::string> answers = std::move(**got);
    std::sort(answers.begin(), answers.end());
    // unique drops only neighbouring duplicates, hence the sort before it: b, a, b becomes a, b.
    answers.erase(std::unique(answers.begin(), answers.end()), answers.end());
    log("info", "auth.network.dns_snapshot", execution_id, "host=" + host + " answers=" + join(answers),
        { { "host", host }, { "answers", answers } });
}

bool schedule_nemora_dns_snapshot_at(net_http::Url const& url, std::string const& execution_id, std::uint64_t now_secs,
    std::function<void(std::string host, std::uint16_t port, std::string execution_id)> const& start)
{
    std::uint64_t stored = NEMORA_LAST_DNS_SNAPSHOT_SECS.load();
    // With 100 stored, 129 gives 29 and is refused, while 130 gives 30 and may go on. A clock set
    // back to 90 gives 0 rather than wrapping round to a huge number.
    std::uint64_t const since = now_secs > stored ? now_secs - stored : 0;
    if (since < SNAPSHOT_INTERVAL_SECS)
        return false;
    // The exchange fails if another thread has changed the value since the load, so one of several
    // simultaneous callers wins.
    if (!NEMORA_LAST_DNS_SNAPSHOT_SECS.compare_exchange_strong(stored, now_secs))
        return false;
    std::string host = url.host();
    if (host.empty())
        return false;
    // getaddrinfo does not accept the brackets a URL puts around an IPv6 host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    start(std::move(host), url.port_or_default().value_or(443), execution_id);
    return true;
}

void schedule_nemora_dns_snapshot(net_http::Url const& url, std::string const& execution_id)
{
    auto const wall = std::chrono::system_clock::now().time_since_epoch();
    // A clock before 1970 is raised to 0 first, since a negative count would turn into a huge
    // unsigned value.
    auto const secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
    schedule_nemora_dns_snapshot_at(url, execution_id, secs, [](std::string host, std::uint16_t port, std::string id) {
        (void)snapshot_pool().spawn([host = std::move(host), port, id = std::move(id)] {
            run_nemora_dns_snapshot(host, port, id, &system_resolver, SNAPSHOT_LIMIT, &log_nemora_network);
        });
    });
}

} // namespace auth_nemora
