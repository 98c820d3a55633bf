/*
 * Keeps an absolute URL in a libcurl handle and lets libcurl do the parsing, splitting and
 * rewriting. parse and join put text into a handle and return libcurl's message if it is refused;
 * the setters edit the handle in place. After a change, read_back copies the full text and the
 * query and fragment flags into members, while the other getters ask the handle anew. The encoding
 * functions work on plain bytes and need no handle.
 */
#include "net/http/url.h"

#include "net/http/curl_library.h"

#include <curl/curl.h>

#include <charconv>

namespace net_http {

// Owns one CURLU and frees it once. Two Handles must not hold the same pointer, so copying a Url
// duplicates the CURLU instead.
struct Url::Handle {
    CURLU* url = nullptr;
    ~Handle()
    {
        if (url)
            curl_url_cleanup(url);
    }
};

namespace {

// Lets the parser accept schemes libcurl has no protocol handler for; without it they would be
// refused.
constexpr unsigned int PARSE_FLAGS = CURLU_NON_SUPPORT_SCHEME;

std::string part_error(CURLUcode code)
{
    return curl_url_strerror(code);
}

bool in_path_encode_set(unsigned char c)
{
    // Covers the controls, DEL and every byte of a multi-byte UTF-8 character. The parameter is
    // unsigned so that such bytes compare as 128 to 255, not as negatives.
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

// The bytes both component encoders keep. "~" is left out because form encoding escapes it;
// encode_path_segment adds it back and form_encode_component adds "*".
bool is_unreserved(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

void append_percent_encoded(std::string& out, unsigned char c)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    // High four bits first: 0xC3 gives index 12, then 3, so "%C3".
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

bool has_part(CURLU* url, CURLUPart which)
{
    char* value = nullptr;
    // A missing part answers an error code without allocating.
    bool const present = curl_url_get(url, which, &value, 0) == CURLUE_OK && value;
    // libcurl allocated the text, so it is freed even though only its presence matters; curl_free
    // accepts null.
    curl_free(value);
    return present;
}

} // namespace

std::string encode_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    // "a b#1" becomes "a%20b%231". "/" and "%" pass through, so separators survive and "%20" is
    // not encoded twice.
    for (unsigned char c : path) {
        if (in_path_encode_set(c))
            append_percent_encoded(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string form_encode_component(std::string_view text)
{
    std::string out;
    // "a b&c~" becomes "a+b%26c%7E". A literal "+" turns into "%2B", which keeps it apart from an
    // encoded space.
    for (unsigned char c : text) {
        if (is_unreserved(c) || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            append_percent_encoded(out, c);
    }
    return out;
}

std::string encode_path_segment(std::string_view text)
{
    std::string out;
    // Takes raw text, not encoded text: "a/b" becomes "a%2Fb" and stays one segment, but "%20"
    // would become "%2520".
    for (unsigned char c : text) {
        if (is_unreserved(c) || c == '~')
            out += static_cast<char>(c);
        else
            append_percent_encoded(out, c);
    }
    return out;
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        // Empty output marks the first pair, even if that pair is empty, since it still writes
        // "=". An empty pair followed by a=b gives "=&a=b".
        if (!out.empty())
            out += '&';
        out += form_encode_component(name);
        out += '=';
        out += form_encode_component(value);
    }
    return out;
}

Url::Url(std::unique_ptr<Handle> handle)
    : m_handle(std::move(handle))
{
    read_back();
}

// Must follow each change to the handle, or text() and the flags describe the earlier URL. The
// text is empty if libcurl cannot write the URL.
void Url::read_back()
{
    m_text = part(CURLUPART_URL).value_or("");
    m_has_query = has_part(m_handle->url, CURLUPART_QUERY);
    m_has_fragment = has_part(m_handle->url, CURLUPART_FRAGMENT);
}

Url::~Url() = default;
// After a move the source has no handle, so it must be assigned a new value before its parts are
// read, changed or copied.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;

Url::Url(Url const& other)
    : m_handle(std::make_unique<Handle>())
    , m_text(other.m_text)
    , m_has_query(other.m_has_query)
    , m_has_fragment(other.m_has_fragment)
{
    // The duplicate holds the same parts as the source, so the members copied above already match
    // and need no read_back.
    m_handle->url = curl_url_dup(other.m_handle->url);
}

Url& Url::operator=(Url const& other)
{
    if (this != &other) {
        // The copy is made first, so this object keeps its old value if copying throws. The
        // assignment below picks the move overload and does not recurse.
        Url copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::expected<Url, std::string> Url::parse(std::string_view text)
{
    // The parser takes a C string: a NUL inside would cut the text short.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected("Malformed input to a URL function");
    auto handle = std::make_unique<Handle>();
    handle->url = curl_url();
    if (!handle->url)
        return std::unexpected(detail::curl_unavailable("Out of memory"));
    // A string_view need not end in NUL, which curl_url_set relies on.
    std::string owned(text);
    if (CURLUcode code = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), PARSE_FLAGS); code != CURLUE_OK)
        return std::unexpected(part_error(code));
    return Url(std::move(handle));
}

std::optional<std::string> Url::part(int which) const
{
    char* value = nullptr;
    // Any libcurl error counts as an absent part. The text is copied out because libcurl's buffer
    // has to go back through curl_free.
    if (curl_url_get(m_handle->url, static_cast<CURLUPart>(which), &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string Url::scheme() const
{
    return part(CURLUPART_SCHEME).value_or("");
}

std::string Url::host() const
{
    return part(CURLUPART_HOST).value_or("");
}

std::optional<std::uint16_t> Url::port() const
{
    auto text = part(CURLUPART_PORT);
    if (!text)
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first non-digit without an error, so the end is checked too. The
    // range test comes before the cast, which would turn 65616 into 80.
    if (error != std::errc() || end != text->data() + text->size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> Url::port_or_default() const
{
    if (auto explicit_port = port())
        return explicit_port;
    std::string const s = scheme();
    if (s == "http")
        return 80;
    if (s == "https")
        return 443;
    return std::nullopt;
}

std::string Url::path() const
{
    return part(CURLUPART_PATH).value_or("/");
}

bool Url::has_user_info() const
{
    return part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
}

void Url::set_path(std::string_view path)
{
    std::string encoded = encode_path(path);
    // "v1/items" becomes "/v1/items" and an empty path becomes "/".
    if (encoded.empty() || encoded.front() != '/')
        encoded.insert(encoded.begin(), '/');
    // No CURLU_URLENCODE here: the path is already encoded, and libcurl would encode its "%" signs
    // again.
    curl_url_set(m_handle->url, CURLUPART_PATH, encoded.c_str(), 0);
    read_back();
}

void Url::set_query(std::optional<std::string_view> query)
{
    if (!query) {
        if (!m_has_query)
            return;
        curl_url_set(m_handle->url, CURLUPART_QUERY, nullptr, 0);
        read_back();
        return;
    }
    // The query goes in without encoding, so callers pass it encoded, for instance by form_encode.
    std::string owned(*query);
    curl_url_set(m_handle->url, CURLUPART_QUERY, owned.c_str(), 0);
    read_back();
}

void Url::clear_fragment()
{
    if (!m_has_fragment)
        return;
    curl_url_set(m_handle->url, CURLUPART_FRAGMENT, nullptr, 0);
    read_back();
}

void Url::clear_user_info()
{
    curl_url_set(m_handle->url, CURLUPART_USER, nullptr, 0);
    curl_url_set(m_handle->url, CURLUPART_PASSWORD, nullptr, 0);
    // libcurl keeps login options apart from user and password, so all three are cleared.
    curl_url_set(m_handle->url, CURLUPART_OPTIONS, nullptr, 0);
    read_back();
}

std::expected<Url, std::string> Url::join(std::string_view reference) const
{
    if (reference.find('\0') != std::string_view::npos)
        return std::unexpected("Malformed input to a URL function");
    // Works on a copy, so this URL stays as it was whether or not the reference is accepted.
    Url joined(*this);
    std::string owned(reference);
    // A relative reference is resolved against the URL already held.
    if (CURLUcode code = curl_url_set(joined.m_handle->url, CURLUPART_URL, owned.c_str(), PARSE_FLAGS | CURLU_URLENCODE);
        code != CURLUE_OK)
        return std::unexpected(part_error(code));
    joined.read_back();
    return joined;
}

bool Url::same_origin(Url const& other) const
{
    return scheme() == other.scheme() && host() == other.host() && port_or_default() == other.port_or_default();
}

} // namespace net_http
