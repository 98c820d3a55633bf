#include "base/bounded_json.h"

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

} // namespace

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
