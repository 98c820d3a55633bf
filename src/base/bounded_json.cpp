#include "base/bounded_json.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace base {

namespace {

// nlohmann's own DOM builder, stopped by depth: returning false from a SAX
// callback ends the parse at once.
template <typename Json>
class DepthBoundDom : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    explicit DepthBoundDom(Json& root)
        : Dom(root, false)
    {
    }

    bool start_object(std::size_t length) { return deeper() && Dom::start_object(length); }
    bool start_array(std::size_t length) { return deeper() && Dom::start_array(length); }
    bool end_object()
    {
        --m_depth;
        return Dom::end_object();
    }
    bool end_array()
    {
        --m_depth;
        return Dom::end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, std::string const& token, Exception const& error)
    {
        m_error = error.what();
        return Dom::parse_error(position, token, error);
    }

    std::string error() const { return m_too_deep ? json_too_deep_text() : m_error; }

private:
    bool deeper()
    {
        if (++m_depth <= MAX_JSON_DEPTH)
            return true;
        m_too_deep = true;
        return false;
    }

    std::size_t m_depth = 0;
    bool m_too_deep = false;
    std::string m_error;
};

template <typename Json>
std::expected<Json, std::string> parse_bounded(std::string_view text)
{
    Json root;
    DepthBoundDom<Json> dom(root);
    try {
        if (!Json::sax_parse(text, &dom))
            return std::unexpected(dom.error());
    } catch (std::exception const& error) {
        // Only allocation can throw here; the value is lost either way.
        return std::unexpected(std::string(error.what()));
    }
    return root;
}

// A string of at least this many bytes is taken whole when it is plain.
constexpr std::size_t LONG_STRING_BYTES = 64 * 1024;

struct LongString {
    std::size_t ordinal; // among all strings of the text, keys included
    std::size_t offset;  // of its first byte after the quote
    std::size_t length;
};

// True when none of the eight bytes is '"', '\\', a control character or
// above 0x7F: such a run is the string's own text as the parser would read it.
bool plain_word(std::uint64_t word)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
    return (word & HIGH) == 0 && !has_zero(word ^ (ONES * '"')) && !has_zero(word ^ (ONES * '\\'))
        && ((word - ONES * 0x20) & ~word & HIGH) == 0;
}

bool plain_byte(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The long plain strings of the text, in order. Quotes are followed as the
// parser would in a valid text; in an invalid one the parse fails anyway.
std::vector<LongString> find_long_strings(std::string_view text)
{
    std::vector<LongString> found;
    std::size_t ordinal = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const quote = text.find('"', i);
        if (quote == std::string_view::npos)
            break;
        std::size_t const start = quote + 1;
        std::size_t j = start;
        bool plain = true;
        for (;;) {
            while (plain && j + 8 <= text.size()) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + j, 8);
                if (!plain_word(word))
                    break;
                j += 8;
            }
            if (j >= text.size())
                return found;
            auto const c = static_cast<unsigned char>(text[j]);
            if (c == '"')
                break;
            if (c == '\\') {
                plain = false;
                j += 2;
                continue;
            }
            plain = plain && plain_byte(c);
            ++j;
        }
        if (plain && j - start >= LONG_STRING_BYTES)
            found.push_back({ ordinal, start, j - start });
        ++ordinal;
        i = j + 1;
    }
    return found;
}

// nlohmann's DOM building, with strings moved in rather than copied and the
// long ones put back in place of the empty strings that stood for them.
class TakingDom {
    using Json = nlohmann::ordered_json;

public:
    TakingDom(Json& root, std::vector<LongString> const& longs, std::vector<std::string>& taken)
        : m_root(root)
        , m_longs(longs)
        , m_taken(taken)
    {
    }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, Json::string_t const&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(next_string(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return deeper() && open(Json::object()); }
    bool start_array(std::size_t) { return deeper() && open(Json::array()); }
    bool key(Json::string_t& value)
    {
        m_key = next_string(value);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, std::string const&, Exception const& error)
    {
        m_error = error.what();
        return false;
    }

    std::string error() const { return m_too_deep ? json_too_deep_text() : m_error; }

private:
    std::string next_string(std::string& lexed)
    {
        std::size_t const ordinal = m_ordinal++;
        if (m_next_long < m_longs.size() && m_longs[m_next_long].ordinal == ordinal)
            return std::move(m_taken[m_next_long++]);
        return std::move(lexed);
    }

    bool place(Json&& value)
    {
        insert(std::move(value));
        return true;
    }

    Json* insert(Json&& value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool open(Json&& container)
    {
        m_stack.push_back(insert(std::move(container)));
        return true;
    }

    bool close()
    {
        --m_depth;
        m_stack.pop_back();
        return true;
    }

    bool deeper()
    {
        if (++m_depth <= MAX_JSON_DEPTH)
            return true;
        m_too_deep = true;
        return false;
    }

    Json& m_root;
    std::vector<LongString> const& m_longs;
    std::vector<std::string>& m_taken;
    std::vector<Json*> m_stack;
    std::string m_key;
    std::size_t m_ordinal = 0;
    std::size_t m_next_long = 0;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
    std::string m_error;
};

} // namespace

std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json_taking(std::string text)
{
    auto const longs = find_long_strings(text);
    if (longs.empty())
        return parse_bounded_ordered_json(text);
    // The text without the long strings' bytes, which the parser then reads
    // as empty strings.
    std::string rest;
    std::size_t from = 0;
    for (auto const& piece : longs) {
        rest.append(text, from, piece.offset - from);
        from = piece.offset + piece.length;
    }
    rest.append(text, from);
    std::size_t longest = 0;
    for (std::size_t k = 1; k < longs.size(); ++k) {
        if (longs[k].length > longs[longest].length)
            longest = k;
    }
    std::vector<std::string> taken(longs.size());
    for (std::size_t k = 0; k < longs.size(); ++k) {
        if (k != longest)
            taken[k] = text.substr(longs[k].offset, longs[k].length);
    }
    taken[longest] = std::move(text);
    taken[longest].erase(0, longs[longest].offset);
    taken[longest].resize(longs[longest].length);

    nlohmann::ordered_json root;
    TakingDom dom(root, longs, taken);
    try {
        if (!nlohmann::ordered_json::sax_parse(rest, &dom))
            return std::unexpected(dom.error());
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    return root;
}

std::string json_too_deep_text()
{
    return "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text)
{
    return parse_bounded<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text)
{
    return parse_bounded<nlohmann::ordered_json>(text);
}

} // namespace base
