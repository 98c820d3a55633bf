#include "platform/page_message.h"

#include "base/bounded_json.h"

#include <optional>

namespace platform {

namespace {

using Json = nlohmann::json;

// Reads the message's fields as they go by, without a tree for the envelope;
// only "args" is built as a value. A key given twice keeps its last value,
// as a parsed object would, and nesting is bounded as for any outside JSON.
class MessageReader {
public:
    bool null() { return m_in_args ? m_args->null() : field_value(); }
    bool boolean(bool value)
    {
        if (m_in_args)
            return m_args->boolean(value);
        if (m_depth == 1 && m_field == Field::Top)
            m_top = value;
        return field_value(Json(value));
    }
    bool number_integer(Json::number_integer_t value)
    {
        return m_in_args ? m_args->number_integer(value) : field_value(Json(value));
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        return m_in_args ? m_args->number_unsigned(value) : field_value(Json(value));
    }
    bool number_float(Json::number_float_t value, Json::string_t const& text)
    {
        return m_in_args ? m_args->number_float(value, text) : field_value(Json(value));
    }
    bool binary(Json::binary_t&) { return false; }
    bool string(Json::string_t& value)
    {
        if (m_in_args)
            return m_args->string(value);
        if (auto* slot = m_depth == 1 ? text_slot() : nullptr) {
            *slot = std::move(value);
            return true;
        }
        return field_value(Json(std::move(value)));
    }

    bool start_object(std::size_t size)
    {
        if (++m_depth > base::MAX_JSON_DEPTH) {
            m_too_deep = true;
            return false;
        }
        if (m_depth == 1) {
            m_is_object = true;
            return true;
        }
        return m_in_args ? m_args->start_object(size) : enter_args(size, true);
    }
    bool start_array(std::size_t size)
    {
        if (++m_depth > base::MAX_JSON_DEPTH) {
            m_too_deep = true;
            return false;
        }
        return m_in_args ? m_args->start_array(size) : enter_args(size, false);
    }
    bool end_object() { return leave(true); }
    bool end_array() { return leave(false); }

    bool key(Json::string_t& name)
    {
        if (m_depth != 1)
            return !m_in_args || m_args->key(name);
        m_field = name == "kind" ? Field::Kind
            : name == "name"     ? Field::Name
            : name == "args"     ? Field::Args
            : name == "key"      ? Field::Key
            : name == "origin"   ? Field::Origin
            : name == "top"      ? Field::Top
                                 : Field::Other;
        // A later occurrence replaces an earlier one, whatever its type.
        if (auto* slot = text_slot())
            slot->reset();
        if (m_field == Field::Top)
            m_top.reset();
        if (m_field == Field::Args) {
            m_has_args = true;
            m_args_value = Json();
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, std::string const&, Exception const&)
    {
        return false;
    }

    bool too_deep() const { return m_too_deep; }
    bool is_object() const { return m_is_object; }
    std::optional<std::string> kind, name, key_text, origin;
    std::optional<bool> const& top() const { return m_top; }
    bool has_args() const { return m_has_args; }
    Json& args() { return m_args_value; }

private:
    enum class Field { None, Kind, Name, Args, Key, Origin, Top, Other };

    std::optional<std::string>* text_slot()
    {
        switch (m_field) {
        case Field::Kind: return &kind;
        case Field::Name: return &name;
        case Field::Key: return &key_text;
        case Field::Origin: return &origin;
        default: return nullptr;
        }
    }

    // A plain value outside the arguments: kept only when it is theirs.
    bool field_value(Json value = nullptr)
    {
        if (m_depth == 1 && m_field == Field::Args)
            m_args_value = std::move(value);
        return true;
    }

    // A structure one level below the top: the arguments are built, any
    // other field's is only walked through.
    bool enter_args(std::size_t size, bool object)
    {
        if (m_depth != 2 || m_field != Field::Args)
            return true;
        m_in_args = true;
        m_args_value = Json();
        m_args.emplace(m_args_value, false);
        return object ? m_args->start_object(size) : m_args->start_array(size);
    }

    bool leave(bool object)
    {
        --m_depth;
        if (!m_in_args)
            return true;
        bool const ok = object ? m_args->end_object() : m_args->end_array();
        if (m_depth == 1) {
            m_in_args = false;
            m_args.reset();
        }
        return ok;
    }

    std::size_t m_depth = 0;
    bool m_too_deep = false;
    bool m_is_object = false;
    Field m_field = Field::None;
    std::optional<bool> m_top;
    bool m_has_args = false;
    bool m_in_args = false;
    Json m_args_value;
    std::optional<nlohmann::detail::json_sax_dom_parser<Json>> m_args;
};

} // namespace

std::expected<PageMessage, std::string> decode_page_message(std::string_view text)
{
    MessageReader reader;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &reader);
    } catch (std::exception const&) {
        // Only allocation can throw here.
        parsed = false;
    }
    if (!parsed && reader.too_deep())
        return std::unexpected("the page message has " + base::json_too_deep_text());
    if (!parsed || !reader.is_object())
        return std::unexpected("the page message is not a JSON object");

    auto text_field = [](std::optional<std::string>& field, char const* name) -> std::expected<std::string, std::string> {
        if (!field)
            return std::unexpected(std::string("the page message has no text \"") + name + "\"");
        return std::move(*field);
    };

    PageMessage decoded;
    auto kind = text_field(reader.kind, "kind");
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == "command")
        decoded.kind = MessageKind::Command;
    else if (*kind == "platform")
        decoded.kind = MessageKind::Platform;
    else
        return std::unexpected("the page message has an unknown kind \"" + *kind + "\"");

    auto name = text_field(reader.name, "name");
    if (!name)
        return std::unexpected(name.error());
    if (name->empty())
        return std::unexpected("the page message has an empty name");
    decoded.name = std::move(*name);

    if (reader.has_args()) {
        if (!reader.args().is_object())
            return std::unexpected("the arguments of \"" + decoded.name + "\" are not a JSON object");
        decoded.args = std::move(reader.args());
    }

    auto key = text_field(reader.key_text, "key");
    if (!key)
        return std::unexpected(key.error());
    decoded.key = std::move(*key);
    auto origin = text_field(reader.origin, "origin");
    if (!origin)
        return std::unexpected(origin.error());
    decoded.origin = std::move(*origin);

    if (!reader.top())
        return std::unexpected("the page message has no boolean \"top\"");
    decoded.is_top_frame = *reader.top();
    return decoded;
}

nlohmann::json reply_envelope(bool ok, nlohmann::json value)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = std::move(value);
    return reply;
}

} // namespace platform
