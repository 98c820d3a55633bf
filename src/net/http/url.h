#pragma once

// Absolute URLs, parsed and written by libcurl's URL parser. Paths given to
// set_path are percent-encoded as the URL standard's path setter does, so a
// "#", "?", space or non-ASCII byte in an identifier stays inside the path and
// never starts a query or fragment. Copies are independent.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net_http {

class Url {
public:
    // Fails with the parser's text ("Bad scheme", "Port number was not a
    // decimal number between 0 and 65535", ...). Any scheme is accepted here;
    // senders check theirs.
    static std::expected<Url, std::string> parse(std::string_view text);

    Url(Url const& other);
    Url& operator=(Url const& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // The URL's text, normalised by the parser.
    std::string const& text() const { return m_text; }
    // Lower case.
    std::string scheme() const;
    // Empty when there is none; an IPv6 address keeps its brackets.
    std::string host() const;
    // The explicit port, when the text has one.
    std::optional<std::uint16_t> port() const;
    // The explicit port, else the scheme's default (80, 443), else none.
    std::optional<std::uint16_t> port_or_default() const;
    // The path as written in the URL's text, "/" at the least.
    std::string path() const;
    bool has_query() const { return m_has_query; }
    bool has_user_info() const;

    // Encodes the C0 controls, space, '"', '#', '<', '>', '?', '`', '{', '}'
    // and every byte above 0x7E; an existing "%" stays as it is.
    void set_path(std::string_view path);
    // The query as given (without "?"); none removes it.
    void set_query(std::optional<std::string_view> query);
    void clear_fragment();
    void clear_user_info();

    // Resolves a reference (such as a Location header) against this URL.
    std::expected<Url, std::string> join(std::string_view reference) const;

    // Same scheme, host and port (default ports filled in).
    bool same_origin(Url const& other) const;

private:
    struct Handle;
    explicit Url(std::unique_ptr<Handle> handle);
    std::optional<std::string> part(int which) const;
    // The text and flags are read back once per change, not per look: a
    // call reads them several times and each read has libcurl write the
    // whole URL anew.
    void read_back();

    std::unique_ptr<Handle> m_handle;
    std::string m_text;
    bool m_has_query = false;
    bool m_has_fragment = false;
};

// The URL standard's path percent-encode set applied to `path`.
std::string encode_path(std::string_view path);

// One path segment percent-encoded: ASCII letters, digits and "-._~" stay,
// every other byte (space, "/", "%", "+" included) becomes %XX.
std::string encode_path_segment(std::string_view text);

// Pairs as application/x-www-form-urlencoded text, in the order given: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte %XX.
// One name or value as application/x-www-form-urlencoded writes it.
std::string form_encode_component(std::string_view text);
std::string form_encode(std::vector<std::pair<std::string, std::string>> const& pairs);

} // namespace net_http
