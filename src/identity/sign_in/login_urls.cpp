/*
 * Builds the addresses that browser sign-in opens and takes apart the HTTP requests that come
 * back. On the way in, the steps fit together in order: parse_http_target cuts the target out of
 * the raw request, parse_callback_request_url turns it into a Url, and parse_query_param reads one
 * value from that. redact_callback_request_target starts again from the raw target and reuses the
 * same query reader, so its flags agree with what parse_query_param would return. No state is kept
 * between calls, and failure is reported as an empty optional or an error text.
 */
#include "identity/sign_in/login_urls.h"

#include "base/percent_decode.h"
#include "base/string_utils.h"

#include <cctype>
#include <utility>
#include <vector>

namespace auth_nemora {

namespace {

std::string_view login_url_query_of(std::string const& text)
{
    std::string_view view = text;
    auto mark = view.find('?');
    if (mark == std::string_view::npos)
        return {};
    view.remove_prefix(mark + 1);
    if (auto hash = view.find('#'); hash != std::string_view::npos)
        view = view.substr(0, hash);
    return view;
}

// Plus signs are replaced before percent-decoding, because decoding can itself produce a plus:
// "a+b%2Bc" must become "a b+c". In the other order the escaped plus would turn into a space as
// well.
std::string form_decode_part(std::string_view part)
{
    std::string spaced(part);
    for (char& c : spaced) {
        if (c == '+')
            c = ' ';
    }
    return base::percent_decode(spaced);
}

// A value made only of blanks counts as missing, so "code=%20", which decodes to one space, is not
// present.
bool login_url_present(std::optional<std::string> const& value)
{
    return value && !string_utils::trim(*value).empty();
}

} // namespace

std::string normalize_cloud_web_url(std::optional<std::string_view> text)
{
    std::string_view const trimmed = text ? string_utils::trim(*text) : std::string_view();
    if (trimmed.empty())
        return std::string(DEFAULT_CLOUD_WEB_URL);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    // Only the front is completed; the rest, including a trailing slash, stays as typed, and
    // nothing here checks that the result parses.
    return "https://" + std::string(trimmed);
}

std::string normalize_auth_flavor(std::optional<std::string_view> text)
{
    // The whole trimmed word must match, so "enterprises" falls through to "personal". Unknown
    // input is never an error.
    if (text && string_utils::equals_ascii_case_insensitive(string_utils::trim(*text), "enterprise"))
        return "enterprise";
    return "personal";
}

// The redirect address may carry its own query. Form encoding turns its "?" and "=" into %3F and
// %3D, so it stays inside the one redirect_uri pair instead of adding pairs of its own.
std::expected<std::string, std::string> build_nemora_login_center_url(std::string_view base, std::string_view path,
    std::string_view redirect_uri, std::string_view flavor, std::string_view device_id, std::string_view state)
{
    auto url = net_http::Url::parse(base);
    if (!url)
        return std::unexpected("invalid login center url: " + url.error());
    url->set_path(path);
    url->clear_fragment();
    // With query and fragment gone, text() ends in the path, and the "?" appended below starts the
    // only query.
    url->set_query(std::nullopt);
    // Appended as text: the parser would write the escapes in lower case.
    return url->text() + "?" + net_http::form_encode({
        { "system_name", "Orvex Desktop" },
        { "allowed_flavors", std::string(flavor) },
        { "flavor", std::string(flavor) },
        { "channel", "desktop" },
        { "device_id", std::string(device_id) },
        { "redirect_uri", std::string(redirect_uri) },
        { "state", std::string(state) },
    });
}

std::string member_center_url_for_login(net_http::Url const& cloud_web_url, std::string_view backend)
{
    net_http::Url url = cloud_web_url;
    // Query and fragment go before the path search below, so that a slash inside them cannot be
    // taken for the start of the path.
    url.set_query(std::nullopt);
    url.clear_fragment();
    if (backend == "nemora") {
        std::string const text = url.text();
        auto after_scheme = text.find("://");
        auto path_start = after_scheme == std::string::npos ? std::string::npos : text.find('/', after_scheme + 3);
        // This is a plain prefix test, not a test of a whole path segment: "/nemorax" also selects
        // "/nemora/account".
        bool const nemora_path = path_start != std::string::npos && std::string_view(text).substr(path_start).starts_with("/nemora");
        url.set_path(nemora_path ? "/nemora/account" : "/account");
    } else {
        url.set_path("/console");
    }
    return url.text();
}

std::optional<std::string> parse_http_target(std::string_view request)
{
    if (request.empty())
        return std::nullopt;
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // std::isspace is undefined for negative values other than EOF, so a char above 0x7F has to be
    // cast first.
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t at = 0;
    int word = 0;
    while (at < line.size()) {
        while (at < line.size() && is_space(line[at]))
            ++at;
        std::size_t const start = at;
        while (at < line.size() && !is_space(line[at]))
            ++at;
        // An empty word means that only trailing blanks were left, so the line has no second word.
        if (at == start)
            break;
        if (++word == 2)
            return std::string(line.substr(start, at - start));
    }
    return std::nullopt;
}

std::optional<net_http::Url> parse_callback_request_url(std::string_view target, std::uint16_t port)
{
    std::string_view const trimmed = string_utils::trim(target);
    if (trimmed.empty())
        return std::nullopt;
    // The initial error stands for a target of neither form, such as "auth/login", which then
    // leaves by the same exit as a failed parse.
    std::expected<net_http::Url, std::string> url = std::unexpected(std::string());
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        url = net_http::Url::parse(trimmed);
    else if (trimmed.front() == '/')
        url = net_http::Url::parse("http://127.0.0.1:" + std::to_string(port) + std::string(trimmed));
    if (!url)
        return std::nullopt;
    return std::move(*url);
}

std::optional<std::string> parse_query_param(net_http::Url const& url, std::string_view name)
{
    if (!url.has_query())
        return std::nullopt;
    // `query` is a view into this string, so the text needs a named local that lives through the
    // loop.
    std::string const text = url.text();
    std::string_view query = login_url_query_of(text);
    while (true) {
        auto amp = query.find('&');
        std::string_view const pair = query.substr(0, amp);
        // Empty pairs, as in "a=1&&b=2", are skipped rather than matched as an empty name.
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string_view const key = pair.substr(0, eq);
            // The key is decoded before the comparison, so "%6B=1" answers to "k". Splitting at
            // the first "=" leaves later ones in the value, and a bare name yields an empty
            // string, distinct from the nullopt of an absent one.
            if (form_decode_part(key) == name)
                return eq == std::string_view::npos ? std::string() : form_decode_part(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string escape_for_line(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up are not negative and pass through unchanged, which
    // keeps UTF-8 text intact.
    for (unsigned char c : text) {
        // The backslash is escaped too, so literal input "\x0a" cannot be confused with an escaped
        // line feed. For byte 0x0A the two digits are HEX[0] and HEX[10], giving "\x0a".
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string redact_callback_request_target(std::string_view target)
{
    // The cut at the first "?" comes before any parsing, so query values stay out of the path even
    // when the target is no valid URL.
    std::string_view path = string_utils::trim(target.substr(0, target.find('?')));
    std::string const path_text = path.empty() ? std::string("<empty>") : escape_for_line(path);
    auto url = net_http::Url::parse(target);
    // A target starting with "/" does not parse alone and is tried again behind a loopback origin.
    // No port is needed, since only the query is read from the result.
    if (!url)
        url = net_http::Url::parse("http://127.0.0.1" + std::string(target));
    std::string trace_id;
    bool has_code = false;
    bool has_token = false;
    bool has_google_token = false;
    // If neither attempt parsed, the line still goes out, with an empty trace id and all flags
    // false.
    if (url) {
        trace_id = parse_query_param(*url, "trace_id").value_or("");
        has_code = login_url_present(parse_query_param(*url, "code"));
        has_token = login_url_present(parse_query_param(*url, "token"));
        has_google_token = login_url_present(parse_query_param(*url, "google_access_token"));
    }
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return "path=" + path_text + " trace_id=" + escape_for_line(trace_id) + " has_code=" + flag(has_code)
        + " has_token=" + flag(has_token) + " has_google_token=" + flag(has_google_token);
}

} // namespace auth_nemora
