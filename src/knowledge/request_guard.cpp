/*
 * Decides which method and path pairs may go to the knowledge service and builds the URLs they are
 * sent to. A guard first refuses risky spellings anywhere in the path, then splits off the query,
 * cuts the rest into segments and looks for a table row that fits. The endpoint functions are
 * separate from the guards: they parse and resolve URLs and check scheme, user info and origin or
 * host, so a caller needs both steps. Two pieces of state last for the whole process, the cached
 * provider domain and the execution id counter.
 */
#include "knowledge/request_guard.h"

#include "base/string_utils.h"
#include "knowledge/stowra_exchange.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace knowledge_object_storage {

namespace {

// The closing slash matters: the bare "/api/stowra" does not match, and what follows the prefix
// starts directly with the first segment.
constexpr std::string_view STOWRA_PREFIX = "/api/stowra/";
constexpr std::string_view KB_SEARCH_PATH = "/api/tarsel-kb/kb/search";
constexpr std::string_view SEARCH_SCOPES_PATH = "/api/stowra/knowledge-search-scopes";
constexpr std::string_view DEFAULT_OSS_DOMAIN = "aliyuncs.com";

// Shared by all threads, so it is atomic and two calls cannot draw the same number.
std::atomic<std::uint64_t> KNOWLEDGE_SCOPE_EXECUTION_SEQUENCE { 0 };

// Looks at each "%" in turn, in either case of the "e". A "%2" at the very end has no third byte
// and is passed over.
bool contains_percent_dot(std::string_view path)
{
    for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
        if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'e' || path[at + 2] == 'E'))
            return true;
    }
    return false;
}

// Runs on the path with its query still attached, so "document-access?next=.." is refused as well.
bool breaks_common_rules(std::string_view path)
{
    return path.find("://") != std::string_view::npos || path.find('\\') != std::string_view::npos
        || path.find('#') != std::string_view::npos || path.find("..") != std::string_view::npos
        || contains_percent_dot(path);
}

// Both views point into the path given to split_query, which must outlive them.
struct SplitPath {
    std::string_view proper;
    std::optional<std::string_view> query; // the text after the first "?", when there is a "?"
};

// Only the first "?" splits: "a?b?c" gives "a" and "b?c". A closing "?" gives an empty query,
// which is not the same as no query, and the callers treat the two on purpose.
SplitPath split_query(std::string_view path)
{
    auto mark = path.find('?');
    if (mark == std::string_view::npos)
        return { path, std::nullopt };
    return { path.substr(0, mark), path.substr(mark + 1) };
}

// Empty segments are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". A trailing slash
// therefore changes the count and stops a row from matching. The result holds at least one
// segment, even for empty text.
std::vector<std::string_view> segments_of(std::string_view rest)
{
    std::vector<std::string_view> segments;
    for (;;) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        rest.remove_prefix(slash + 1);
    }
}

// Takes 1 to 4294967295. from_chars does not accept a "+", so one is removed first: "+5" passes,
// while "+" and "++5" fail the digit test.
bool is_nonzero_u32(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value != 0;
}

// Zero is allowed and a "+" is not, unlike in is_nonzero_u32. 18446744073709551615 fits, and one
// more makes from_chars report an overflow.
bool is_u64_decimal(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// One ":abort" is required and repeats are stripped too, so a UUID followed by ":abort:abort"
// still matches.
bool is_abort_segment(std::string_view segment)
{
    constexpr std::string_view ABORT = ":abort";
    if (!segment.ends_with(ABORT))
        return false;
    while (segment.ends_with(ABORT))
        segment.remove_suffix(ABORT.size());
    return is_uuid_like(segment);
}

// One row of a table: "{uuid}", "{any}", "{n}" and "{uuid}:abort" stand for
// segments, anything else for itself.
bool segment_matches(std::string_view pattern, std::string_view segment)
{
    if (pattern == "{uuid}")
        return is_uuid_like(segment);
    // This takes an empty segment too, so "document-spaces//capacity" fits its row; "{id}" below
    // does not.
    if (pattern == "{any}")
        return true;
    if (pattern == "{id}")
        return !segment.empty();
    if (pattern == "{n}")
        return is_nonzero_u32(segment);
    if (pattern == "{uuid}:abort")
        return is_abort_segment(segment);
    return pattern == segment;
}

struct Row {
    std::string_view method;
    std::string_view pattern;
};

// The sizes must agree before the loop, which uses one index for both lists. With
// "documents/{uuid}", the path "documents/x/y" already fails there, three segments against two.
bool row_matches(Row const& row, std::string_view method, std::vector<std::string_view> const& segments)
{
    if (row.method != method)
        return false;
    auto const pattern = segments_of(row.pattern);
    if (pattern.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!segment_matches(pattern[i], segments[i]))
            return false;
    }
    return true;
}

// Patterns are relative to STOWRA_PREFIX and carry no query. Any one fitting row allows the
// request, so order has no effect, and a method needs a row of its own: HEAD on a document's
// content is not implied by GET.
constexpr std::array JSON_ROWS {
    Row { "GET", "document-access" },
    Row { "GET", "document-spaces" },
    Row { "GET", "documents/{uuid}" },
    Row { "GET", "document-upload-batches/{uuid}" },
    Row { "GET", "document-browser/bootstrap" },
    Row { "GET", "documents/{uuid}/content" },
    Row { "GET", "document-spaces/{any}/capacity" },
    Row { "GET", "document-namespaces/{any}/folders/{any}/children" },
    Row { "HEAD", "documents/{uuid}/content" },
    Row { "POST", "document-namespaces" },
    Row { "POST", "knowledge-search-scopes" },
    Row { "POST", "document-upload-batches" },
    Row { "POST", "document-actions:resolve" },
    Row { "POST", "document-operations:preflight" },
    Row { "POST", "document-content:batch-download" },
    Row { "POST", "document-upload-batches/{uuid}/resolutions" },
    Row { "POST", "document-namespaces/{any}/folders" },
    Row { "POST", "document-namespaces/{any}/entry-move-batches" },
    Row { "POST", "document-namespaces/{any}/entry-delete-batches" },
    Row { "POST", "document-namespaces/{any}/document-copy-batches" },
    Row { "POST", "document-upload-batches/{uuid}/items/{uuid}:abort" },
    Row { "POST", "document-upload-batches/{uuid}/items/{uuid}/upload-sessions" },
    Row { "POST", "document-namespaces/{any}/documents/{any}/copies" },
    Row { "PUT", "document-upload-batches/{uuid}/items/{uuid}/finalization" },
    Row { "PATCH", "document-namespaces/{any}/folders/{any}" },
    Row { "PATCH", "document-namespaces/{any}/documents/{any}" },
    Row { "DELETE", "document-namespaces/{any}/folders/{any}" },
    Row { "DELETE", "document-namespaces/{any}/documents/{any}" },
    Row { "DELETE", "document-upload-batches/{uuid}" },
};

// The query column of the upload-session rows.
enum class QueryRule { None, Offset };

struct SessionRow {
    std::string_view method;
    std::string_view pattern;
    QueryRule query;
};

// Patterns start after "/upload-sessions/", so the first segment is the session id.
constexpr std::array SESSION_ROWS {
    SessionRow { "GET", "{id}", QueryRule::None },
    SessionRow { "PUT", "{id}/chunks", QueryRule::Offset },
    SessionRow { "PUT", "{id}/parts/{n}/receipt", QueryRule::None },
    SessionRow { "POST", "{id}/parts/{n}/sign", QueryRule::None },
    SessionRow { "POST", "{id}/seal", QueryRule::None },
};

// None wants no query at all. Offset wants "offset=" and digits up to the end, so "offset=0" fits,
// while "offset=" and "offset=1&x=2" do not. The caller has already turned a bare "?" into no
// query.
bool query_fits(QueryRule rule, std::optional<std::string_view> query)
{
    if (rule == QueryRule::None)
        return !query;
    constexpr std::string_view OFFSET = "offset=";
    return query && query->starts_with(OFFSET) && is_u64_decimal(query->substr(OFFSET.size()));
}

} // namespace

bool is_uuid_like(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // The dashes cut the text into groups of 8, 4, 4, 4 and 12 digits. No version or variant
        // digit is checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_allowed_knowledge_json_request(std::string_view method, std::string_view path)
{
    // Compared whole, before any query is split off, so even a closing "?" makes the search path
    // fail.
    if (method == "POST" && path == KB_SEARCH_PATH)
        return true;
    if (!path.starts_with(STOWRA_PREFIX) || breaks_common_rules(path))
        return false;
    auto const [proper, query] = split_query(path);
    // A bare "?" passes for any method, but text after it is accepted for GET and DELETE alone, so
    // HEAD with a query is refused.
    if (query && !query->empty() && method != "GET" && method != "DELETE")
        return false;
    if (!proper.starts_with(STOWRA_PREFIX))
        return false;
    auto const segments = segments_of(proper.substr(STOWRA_PREFIX.size()));
    return std::any_of(JSON_ROWS.begin(), JSON_ROWS.end(), [&](Row const& row) { return row_matches(row, method, segments); });
}

bool is_allowed_knowledge_object_storage_request(std::string_view method, std::string_view path)
{
    constexpr std::array<std::string_view, 2> BASES { "/api/stowra/v1", "/api/object-storage/v1" };
    // The base must end at a slash, otherwise "/api/stowra/v10/" would count as "/api/stowra/v1".
    auto const base = std::find_if(BASES.begin(), BASES.end(), [&](std::string_view b) {
        return path.starts_with(b) && path.substr(b.size()).starts_with('/');
    });
    if (base == BASES.end() || breaks_common_rules(path))
        return false;
    auto [proper, query] = split_query(path);
    // Makes "exchange?" equal to "exchange" for the checks below, which test whether a query is
    // present.
    if (query && query->empty())
        query.reset();
    if (!proper.starts_with(*base) || !proper.substr(base->size()).starts_with('/'))
        return false;
    std::string_view const rest = proper.substr(base->size());
    if (method == "POST" && rest == "/capabilities/exchange" && !query)
        return true;
    constexpr std::string_view SESSIONS = "/upload-sessions/";
    if (!rest.starts_with(SESSIONS))
        return false;
    auto const segments = segments_of(rest.substr(SESSIONS.size()));
    if (segments.front().empty())
        return false;
    return std::any_of(SESSION_ROWS.begin(), SESSION_ROWS.end(), [&](SessionRow const& row) {
        return row_matches({ row.method, row.pattern }, method, segments) && query_fits(row.query, query);
    });
}

// Narrower than the JSON list: a document's content by GET, with any query the common rules allow,
// or the batch download by POST with no query text. HEAD is refused here.
bool is_allowed_knowledge_stowra_download_request(std::string_view method, std::string_view path)
{
    if (!path.starts_with(STOWRA_PREFIX) || breaks_common_rules(path))
        return false;
    auto const [proper, query] = split_query(path);
    auto const segments = segments_of(proper.substr(STOWRA_PREFIX.size()));
    if (row_matches({ "GET", "documents/{uuid}/content" }, method, segments))
        return true;
    return row_matches({ "POST", "document-content:batch-download" }, method, segments) && (!query || query->empty());
}

std::expected<net_http::Url, std::string> knowledge_object_storage_endpoint(
    std::string_view gateway_base, std::string_view path)
{
    auto base = net_http::Url::parse(string_utils::trim(gateway_base));
    if (!base)
        return std::unexpected("invalid knowledge gateway base URL");
    if (std::string scheme = base->scheme(); (scheme != "https" && scheme != "http") || base->has_user_info())
        return std::unexpected("unsupported knowledge gateway base URL");
    auto resolved = base->join(path);
    if (!resolved)
        return std::unexpected("invalid object-storage request path");
    // A path such as "//other.example/x" resolves to another host, which the scheme check on the
    // base cannot notice.
    if (!resolved->same_origin(*base))
        return std::unexpected("object-storage request must stay on the knowledge gateway origin");
    return resolved;
}

std::string const& oss_provider_domain()
{
    // Set up once, by the first caller, and C++ makes that safe across threads. A later change to
    // the environment variable has no effect. Unset and blank both fall back to the default.
    static std::string const domain = [] {
        char const* configured = std::getenv("ORVEX_OSS_PROVIDER_DOMAIN");
        std::string value = configured ? std::string(string_utils::trim(configured)) : std::string();
        return value.empty() ? std::string(DEFAULT_OSS_DOMAIN) : string_utils::ascii_lower(value);
    }();
    return domain;
}

std::expected<net_http::Url, std::string> knowledge_oss_upload_endpoint(
    std::string_view signed_url, std::string_view provider_domain)
{
    auto url = net_http::Url::parse(string_utils::trim(signed_url));
    if (!url)
        return std::unexpected("invalid signed OSS upload URL");
    std::string const host = string_utils::ascii_lower(url->host());
    if (host.empty())
        return std::unexpected("signed OSS upload URL must contain a host");
    // The leading dot makes the match end at a label. For "oss.localhost", the host
    // "bucket.oss.localhost" passes, while "notoss.localhost" and "oss.localhost" itself fail. An
    // empty domain would leave just "." as the suffix, so it is refused below.
    std::string const suffix = "." + string_utils::ascii_lower(provider_domain);
    if (url->scheme() != "https" || url->has_user_info() || provider_domain.empty() || !host.ends_with(suffix))
        return std::unexpected("unsupported signed OSS upload URL");
    return url;
}

std::optional<std::string> knowledge_scope_execution_id(std::string_view method, std::string_view path)
{
    if (method != "POST" || string_utils::trim(path) != SEARCH_SCOPES_PATH)
        return std::nullopt;
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, which keeps a minus sign out of the id.
    auto const nanos = since_epoch.count() < 0 ? 0
                                               : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // fetch_add returns the value before the increment, so the first id ends in "-0". The number
    // keeps ids apart when two calls read the same time.
    std::uint64_t const sequence = KNOWLEDGE_SCOPE_EXECUTION_SEQUENCE.fetch_add(1);
    return "desktop-knowledge-scope-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-"
        + std::to_string(sequence);
}

} // namespace knowledge_object_storage
