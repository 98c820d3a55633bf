/*
 * Builds the service's URLs and hands out its HTTP clients, reusing both where it can. Every URL
 * goes through nemora_shared_endpoint, which builds one only when the base or path differs from
 * this thread's last. That cache is per thread and needs no lock, while the clients are shared by
 * the whole process behind a mutex.
 */
#include "identity/transport/http_transport.h"

#include "base/string_utils.h"

#include <map>
#include <mutex>

namespace auth_nemora {

namespace {

// The last endpoint this thread built: a caller asks for the same one again
// and again, and the same base and path always make the same URL.
struct LastEndpoint {
    // Kept exactly as the caller passed it, before trimming, so an absent base and a blank one are
    // separate keys although both lead to the default.
    std::optional<std::string> base;
    std::string path;
    // Shared with the callers still holding it, so it is replaced, never changed.
    std::shared_ptr<net_http::Url const> url;
};
thread_local LastEndpoint LAST_ENDPOINT;

std::expected<net_http::Url, std::string> build_endpoint(std::optional<std::string_view> base, std::string_view path)
{
    std::string text(base ? string_utils::trim(*base) : std::string_view());
    if (text.empty())
        text = DEFAULT_NEMORA_BASE;
    if (!text.starts_with("http://") && !text.starts_with("https://"))
        text.insert(0, "https://");
    auto url = net_http::Url::parse(text);
    if (!url)
        return std::unexpected("invalid Nemora auth base: " + url.error());
    url->set_path(path);
    url->set_query(std::nullopt);
    url->clear_fragment();
    return url;
}

} // namespace

std::expected<std::shared_ptr<net_http::Url const>, std::string> nemora_shared_endpoint(std::optional<std::string_view> base,
    std::string_view path)
{
    LastEndpoint& last = LAST_ENDPOINT;
    // The URL is null until a first build succeeds. Comparing has_value first ensures that both
    // bases exist, or neither does, before they are dereferenced.
    if (last.url && last.path == path && last.base.has_value() == base.has_value() && (!base || *last.base == *base))
        return last.url;
    auto url = build_endpoint(base, path);
    if (!url)
        return std::unexpected(std::move(url).error());
    // Reached only after a successful build, so a bad base leaves the earlier entry in place.
    last.url = std::make_shared<net_http::Url const>(std::move(*url));
    last.base = base ? std::optional<std::string>(*base) : std::nullopt;
    last.path = path;
    return last.url;
}

std::expected<net_http::Url, std::string> nemora_endpoint(std::optional<std::string_view> base, std::string_view path)
{
    auto url = nemora_shared_endpoint(base, path);
    if (!url)
        return std::unexpected(std::move(url).error());
    // Returns a copy, which the caller may change without touching the shared URL.
    return **url;
}

std::expected<net_http::Url, std::string> nemora_endpoint_from_path(std::optional<std::string_view> base,
    std::string_view path_and_query)
{
    std::string_view const trimmed = string_utils::trim(path_and_query);
    if (trimmed.empty() || trimmed.front() != '/')
        return std::unexpected("invalid Nemora path: " + std::string(trimmed));
    std::string_view path = trimmed;
    std::optional<std::string_view> query;
    // The first question mark splits the text: "/a?b=1?c" gives the path "/a" and the query
    // "b=1?c". For "/a?" the rest is blank, so no query is set.
    if (auto mark = trimmed.find('?'); mark != std::string_view::npos) {
        path = trimmed.substr(0, mark);
        std::string_view const rest = trimmed.substr(mark + 1);
        if (!string_utils::trim(rest).empty())
            query = rest;
    }
    auto url = nemora_endpoint(base, path);
    // The query goes on last because building the endpoint clears it.
    if (url && query)
        url->set_query(query);
    return url;
}

std::expected<std::shared_ptr<net_http::Client const>, std::string> nemora_http_client_with_redirects(
    std::chrono::milliseconds timeout, bool follow_redirects)
{
    static std::mutex mutex;
    // The map is never deleted, so clients can still be fetched while the process shuts down.
    static auto* clients = new std::map<std::pair<std::uint64_t, bool>, std::shared_ptr<net_http::Client const>>();
    std::uint64_t const ms = timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count());
    // The lock also covers the build, so two callers with the same key cannot create two clients.
    std::lock_guard lock(mutex);
    auto key = std::pair { ms, follow_redirects };
    if (auto it = clients->find(key); it != clients->end())
        return it->second;
    auto client = net_http::make_client({
        .timeout = timeout,
        .connect_timeout = std::chrono::seconds(5),
        .idle_timeout = std::chrono::seconds(60),
        .keep_alive = std::chrono::seconds(30),
        .max_redirects = follow_redirects ? 10 : 0,
    });
    // A failed build is not stored, so the next call with this key tries again.
    if (!client)
        return std::unexpected("build Nemora HTTP client failed: " + client.error());
    clients->emplace(key, *client);
    return *client;
}

} // namespace auth_nemora
