/*
 * Turns the JSON text a page posts into a checked PageMessage, and builds the reply that goes
 * back. A text in the bridge's exact form is cut up directly; anything else goes through a
 * streaming reader that builds a JSON value for the arguments alone. Both ways fill the same
 * Envelope, so decode_page_message checks the fields in one place and in a fixed order, and the
 * first bad field decides the refusal text.
 */
#include "platform/page_message.h"

#include "base/bounded_json.h"

#include <optional>

namespace platform {

namespace {

using Json = nlohmann::json;

// The envelope's fields as read, before they are checked.
struct Envelope {
    // Empty means the field was missing or its last value was not a text; both get the same
    // refusal.
    std::optional<std::string> kind, name, key_text, origin;
    std::optional<bool> top;
    // Tells a missing "args", which is allowed, from "args":null, which is refused.
    bool has_args = false;
    Json args;
};

// Reads the message's fields as they go by, without a tree for the envelope;
// only "args" is built as a value. A key given twice keeps its last value,
// as a parsed object would, and nesting is bounded as for any outside JSON.
class MessageReader {
public:
    // While m_in_args is set, each event goes on to the builder of the arguments; otherwise
    // field_value decides whether the value is kept.
    bool null() { return m_in_args ? m_args->null() : field_value(); }
    bool boolean(bool value)
    {
        if (m_in_args)
            return m_args->boolean(value);
        // Depth 1 means directly inside the envelope, so a "top" nested deeper never counts.
        if (m_depth == 1 && m_field == Field::Top)
            fields.top = value;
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
        // Only a text directly in the envelope and under a text field is taken; a number there
        // leaves the slot empty as key() left it.
        if (auto* slot = m_depth == 1 ? text_slot() : nullptr) {
            *slot = std::move(value);
            return true;
        }
        return field_value(Json(std::move(value)));
    }

    bool start_object(std::size_t size)
    {
        // Depth counts the envelope and ignored fields too, not just the arguments. Returning
        // false stops the parse, and the flag lets read_envelope tell this stop from a syntax
        // error.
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
        // A top-level array also comes here, at depth 1; it is walked through without storing
        // anything and refused later because m_is_object stays false.
        return m_in_args ? m_args->start_array(size) : enter_args(size, false);
    }
    bool end_object() { return leave(true); }
    bool end_array() { return leave(false); }

    bool key(Json::string_t& name)
    {
        // Keys below the envelope belong to the arguments or to an ignored field, so they must not
        // change m_field.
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
            fields.top.reset();
        if (m_field == Field::Args) {
            fields.has_args = true;
            fields.args = Json();
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, std::string const&, Exception const&)
    {
        // Ends the parse without throwing; read_envelope words the refusal itself.
        return false;
    }

    bool too_deep() const { return m_too_deep; }
    bool is_object() const { return m_is_object; }
    Envelope fields;

private:
    // None holds until the first envelope key, so a top-level array or plain value finds no field
    // to fill.
    enum class Field { None, Kind, Name, Args, Key, Origin, Top, Other };

    std::optional<std::string>* text_slot()
    {
        switch (m_field) {
        case Field::Kind: return &fields.kind;
        case Field::Name: return &fields.name;
        case Field::Key: return &fields.key_text;
        case Field::Origin: return &fields.origin;
        default: return nullptr;
        }
    }

    // A plain value outside the arguments: kept only when it is theirs.
    bool field_value(Json value = nullptr)
    {
        // Keeps even a wrong value such as "args":5, so that decode_page_message can refuse it as
        // not an object.
        if (m_depth == 1 && m_field == Field::Args)
            fields.args = std::move(value);
        return true;
    }

    // A structure one level below the top: the arguments are built, any
    // other field's is only walked through.
    bool enter_args(std::size_t size, bool object)
    {
        // At depth 2 the structure is the field's own value.
        if (m_depth != 2 || m_field != Field::Args)
            return true;
        m_in_args = true;
        fields.args = Json();
        // The builder writes into fields.args through a reference, and false keeps it from
        // throwing on errors.
        m_args.emplace(fields.args, false);
        return object ? m_args->start_object(size) : m_args->start_array(size);
    }

    bool leave(bool object)
    {
        // Lowered first, so that depth 1 below means the arguments' own bracket has closed. In
        // {"args":{"a":[1]}} the "]" goes from 3 to 2 and the builder stays; the next "}" goes
        // from 2 to 1 and drops it.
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
    bool m_in_args = false;
    std::optional<nlohmann::detail::json_sax_dom_parser<Json>> m_args;
};

// The text exactly as the shell's bridge writes a call without arguments:
// its fields in their order, no white space, each text printable ASCII with
// nothing escaped. Such a text holds no repeated key and reads as the parser
// would read it; anything else is left to the parser.
bool read_bridge_form(std::string_view text, Envelope& fields)
{
    // Takes the expected characters off the front only when they match. The view is this
    // function's own copy, so the caller still has the whole text for the parser after a failed
    // try.
    auto literal = [&](std::string_view expected) {
        if (!text.starts_with(expected))
            return false;
        text.remove_prefix(expected.size());
        return true;
    };
    // Takes a value together with its closing quote, so the next literal starts at the comma: from
    // ping","args" it gives ping and leaves ,"args".
    auto plain_text = [&](std::string_view& value) {
        std::size_t end = 0;
        for (; end < text.size() && text[end] != '"'; ++end) {
            auto const c = static_cast<unsigned char>(text[end]);
            // Escapes, control characters and bytes beyond ASCII need decoding or refusing, which
            // is the parser's work.
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
        }
        if (end == text.size())
            return false;
        value = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view kind, name, key, origin;
    // Each step consumes text, so the left-to-right order of && is what fixes the order of the
    // fields.
    if (!(literal(R"({"kind":")") && plain_text(kind) && literal(R"(,"name":")") && plain_text(name)
            && literal(R"(,"args":{},"key":")") && plain_text(key) && literal(R"(,"origin":")") && plain_text(origin)
            && literal(R"(,"top":)")))
        return false;
    bool top = false;
    if (literal("true"))
        top = true;
    else if (!literal("false"))
        return false;
    // Nothing may follow the brace. Trailing white space is valid JSON but goes to the parser, and
    // "truex" fails here with "x}" left over.
    if (text != "}")
        return false;
    // The fields are written only after the whole text has matched, so a failed try leaves none
    // half filled.
    fields.kind.emplace(kind);
    fields.name.emplace(name);
    fields.key_text.emplace(key);
    fields.origin.emplace(origin);
    fields.top = top;
    // Its empty "args" reads as a missing one: the message's own empty object.
    return true;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text)
{
    if (Envelope fields; read_bridge_form(text, fields))
        return fields;
    MessageReader reader;
    bool parsed = false;
    try {
        // The parse is strict about the end of the text, so anything but white space after the
        // closing brace fails it.
        parsed = Json::sax_parse(text, &reader);
    } catch (std::exception const&) {
        // Only allocation can throw here.
        parsed = false;
    }
    // Asked before the general refusal, which would otherwise hide the depth as the cause.
    if (!parsed && reader.too_deep())
        return std::unexpected("the page message has " + base::json_too_deep_text());
    if (!parsed || !reader.is_object())
        return std::unexpected("the page message is not a JSON object");
    // A member is not moved implicitly on return, so without std::move the argument tree would be
    // copied.
    return std::move(reader.fields);
}

} // namespace

std::expected<PageMessage, std::string> decode_page_message(std::string_view text)
{
    auto read = read_envelope(text);
    if (!read)
        return std::unexpected(std::move(read.error()));
    Envelope& fields = *read;

    // Moves the text out of the envelope, so each field can be asked for only once.
    auto text_field = [](std::optional<std::string>& field, char const* name) -> std::expected<std::string, std::string> {
        if (!field)
            return std::unexpected(std::string("the page message has no text \"") + name + "\"");
        return std::move(*field);
    };

    PageMessage decoded;
    auto kind = text_field(fields.kind, "kind");
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == "command")
        decoded.kind = MessageKind::Command;
    else if (*kind == "platform")
        decoded.kind = MessageKind::Platform;
    else
        return std::unexpected("the page message has an unknown kind \"" + *kind + "\"");

    auto name = text_field(fields.name, "name");
    if (!name)
        return std::unexpected(name.error());
    if (name->empty())
        return std::unexpected("the page message has an empty name");
    decoded.name = std::move(*name);

    // When "args" was missing, decoded.args keeps its default, an empty object.
    if (fields.has_args) {
        if (!fields.args.is_object())
            return std::unexpected("the arguments of \"" + decoded.name + "\" are not a JSON object");
        decoded.args = std::move(fields.args);
    }

    // Key and origin only have to be texts here, even empty ones; is_trusted_caller compares them.
    auto key = text_field(fields.key_text, "key");
    if (!key)
        return std::unexpected(key.error());
    decoded.key = std::move(*key);
    auto origin = text_field(fields.origin, "origin");
    if (!origin)
        return std::unexpected(origin.error());
    decoded.origin = std::move(*origin);

    // Tests whether a boolean was read, not its value: "top":false passes and gives is_top_frame
    // false.
    if (!fields.top)
        return std::unexpected("the page message has no boolean \"top\"");
    decoded.is_top_frame = *fields.top;
    return decoded;
}

// The reply holds "ok" and exactly one of "value" and "error"; a null value is still written, as
// {"ok":true,"value":null}.
nlohmann::json reply_envelope(bool ok, nlohmann::json value)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = std::move(value);
    return reply;
}

} // namespace platform
