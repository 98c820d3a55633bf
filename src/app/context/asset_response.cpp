/*
 * Answers a page request from the embedded frontend. The raw path is decoded and checked, then
 * turned into four candidate keys, and the first key with an asset wins. HTML assets also get
 * fresh nonces written into their placeholders, and those nonces, together with the script hashes,
 * are added to the policy sent with the response. Everything but HTML is returned without a
 * policy. The nonce source is passed in by the caller, so the output can be made repeatable.
 */
#include "app/context/asset_response.h"

#include "base/percent_decode.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

namespace app_context {

namespace {

// Length of the valid UTF-8 sequence at the start of text, 0 when invalid.
std::size_t utf8_sequence_length(std::string_view text)
{
    // Bytes are read as unsigned so the range comparisons hold where char is signed. The text must
    // not be empty, since byte(0) is read at once.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes or could only start an overlong
    // two-byte form.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    unsigned char second = byte(1);
    // Some lead bytes narrow the range of the second byte. These tests refuse overlong forms (E0,
    // F0), surrogates (ED) and code points above U+10FFFF (F4).
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90)
        || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

std::string replace_invalid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding resumes at the next one: E2 82 followed by "a"
            // gives two replacement characters and then "a".
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

bool has_parent_segment(std::string_view path)
{
    std::size_t start = 0;
    // Only a whole segment counts: "/a/../b" matches and "/a..b" does not. Using <= lets the last
    // segment, which may be empty, be looked at too.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// Replaces every placeholder with its own fresh nonce; answers the sources.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder, NonceSource const& nonce)
{
    std::vector<std::string> sources;
    std::size_t at = 0;
    // The search resumes behind the inserted digits, so they are not scanned again. The
    // placeholder must not be empty, or find would succeed forever.
    while ((at = html.find(placeholder, at)) != std::string::npos) {
        std::string value = std::to_string(nonce());
        html.replace(at, placeholder.size(), value);
        at += value.size();
        sources.push_back("'nonce-" + value + "'");
    }
    return sources;
}

} // namespace

// Eight bytes from OpenSSL's generator. If it fails the process aborts, because a guessable nonce
// would defeat its purpose. Byte order does not matter for a random value.
std::uint64_t random_nonce()
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        std::abort();
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Drops one trailing slash, so "/" becomes the empty path that later means index.html.
std::optional<std::string> decode_request_path(std::string_view raw_path)
{
    if (!raw_path.empty() && raw_path.back() == '/')
        raw_path.remove_suffix(1);
    std::string decoded = replace_invalid_utf8(base::percent_decode(raw_path));
    // The checks run on the decoded text, so "%2e%2e" is caught just like "..".
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos || has_parent_segment(decoded))
        return std::nullopt;
    return decoded;
}

// Keys from most to least specific: "/about" gives "/about", "/about.html", "/about/index.html"
// and "/index.html". The last one lets paths handled by the page's own script load the main page.
std::array<std::string, 4> candidate_keys(std::string_view decoded_path)
{
    auto key = [](std::string path) { return path.starts_with('/') ? path : "/" + path; };
    std::string path = decoded_path.empty() ? std::string("index.html") : std::string(decoded_path);
    return {key(path), key(path + ".html"), key(path + "/index.html"), key("index.html")};
}

std::string_view content_type_for(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    // Each extension starts with its dot, so at most one row can match and their order is free.
    // The comparison is case-sensitive.
    for (auto const& [extension, type] : TYPES) {
        if (ends_with(key, extension))
            return type;
    }
    return "application/octet-stream";
}

// Splits the policy at semicolons, adds the sources to the first directive of that name and joins
// the parts again. With "default-src 'self'; script-src 'self'" and the source 'nonce-7' for
// script-src, the result is "default-src 'self'; script-src 'self' 'nonce-7'".
std::string add_policy_sources(std::string_view policy, std::string_view directive, std::span<std::string const> sources)
{
    std::vector<std::string> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string part = trim_ascii(policy.substr(start, end - start));
        if (!part.empty())
            directives.push_back(std::move(part));
        start = end + 1;
    }
    bool found = false;
    for (auto& entry : directives) {
        // A directive without sources has no space; find then gives npos and the whole entry is
        // its name.
        std::string_view name = std::string_view(entry).substr(0, entry.find(' '));
        if (name != directive)
            continue;
        for (auto const& source : sources)
            entry += " " + source;
        found = true;
        break;
    }
    // A directive the policy lacks is created with just these sources; with no sources, nothing is
    // added.
    if (!found && !sources.empty()) {
        std::string entry(directive);
        for (auto const& source : sources)
            entry += " " + source;
        directives.push_back(std::move(entry));
    }
    std::string out;
    for (auto const& entry : directives) {
        if (!out.empty())
            out += "; ";
        out += entry;
    }
    return out;
}

AssetResponse serve_asset(EmbeddedFrontend const& frontend, std::string_view policy, std::string_view raw_path, NonceSource const& nonce)
{
    auto decoded = decode_request_path(raw_path);
    if (!decoded)
        return {.status = 400, .content_type = "text/plain", .body = "refused request path"};

    // Type and hashes come from the matched key, not the request: a missing "/logo.png" that falls
    // back to "/index.html" is sent as text/html. A 404 needs all four keys to miss.
    for (auto const& key : candidate_keys(*decoded)) {
        auto bytes = lookup_asset(frontend, key);
        if (!bytes)
            continue;
        AssetResponse response{.status = 200, .content_type = std::string(content_type_for(key)), .body = std::move(*bytes)};
        if (!ends_with(key, ".html"))
            return response;

        std::vector<std::string> script_sources(frontend.global_script_hashes.begin(), frontend.global_script_hashes.end());
        for (auto hash : inline_script_hashes(frontend, key))
            script_sources.emplace_back(hash);
        auto script_nonces = fill_nonces(response.body, SCRIPT_NONCE_PLACEHOLDER, nonce);
        script_sources.insert(script_sources.end(), script_nonces.begin(), script_nonces.end());
        auto style_nonces = fill_nonces(response.body, STYLE_NONCE_PLACEHOLDER, nonce);

        // The second call works on the result of the first, so the final policy carries both
        // script and style sources.
        std::string with_scripts = add_policy_sources(policy, "script-src", script_sources);
        response.content_security_policy = add_policy_sources(with_scripts, "style-src", style_nonces);
        return response;
    }
    return {.status = 404, .content_type = "text/plain", .body = "asset not found"};
}

} // namespace app_context
