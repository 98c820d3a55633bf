/*
 * Turns JSON text or an already parsed value into an array laid out in a schema's field order, or
 * into a refusal message. Text first goes to a quick reader for flat, compact objects, which
 * yields the whole record or gives up without a reason; in that case a SAX consumer starts over
 * from the first byte. A parsed value is walked and fed to that same consumer as events, so both
 * roads share its rules. The consumer keeps a stack with one frame per open container, and a
 * closed container is delivered into its parent's frame. Parsing without a schema keeps the same
 * depth limit.
 */
#include "template_package_broker/store/strict_json.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace template_package_broker::strict_json {

namespace {

// Counts open containers with the outermost included, so 127 nested arrays pass and the 128th
// opening is refused. The messages in Reader::open and parse_value spell the number out and have
// to change with it.
constexpr std::size_t MAX_DEPTH = 127;

using json = nlohmann::json;

std::string_view type_name(Type type)
{
    switch (type) {
    case Type::String:
        return "a string";
    case Type::U8:
        return "u8";
    case Type::U32:
        return "u32";
    case Type::U64:
        return "u64";
    case Type::Boolean:
        return "a boolean";
    case Type::AnyValue:
        return "any value";
    case Type::Record:
        return "a record";
    case Type::RecordList:
        return "a sequence of records";
    case Type::U64Map:
        return "a map of u64";
    case Type::Word:
        return "a word";
    }
    return "a value";
}

// Fills a Defaulted field that the object form leaves out. The number is built unsigned so that it
// has the same JSON number kind as a 0 parsed from text. Types not listed, records and maps among
// them, get false.
json zero_of(Type type)
{
    switch (type) {
    case Type::String:
        return "";
    case Type::U8:
    case Type::U32:
    case Type::U64:
        return std::uint64_t(0);
    default:
        return false;
    }
}

// Asked when the array form stops before the last field. Optional is not included: with a U8 field
// followed by an Optional and a MayEndEarly one, [1,null] is accepted but [1] is refused.
bool may_be_left_off(Presence presence) { return presence == Presence::MayEndEarly || presence == Presence::NullRefused; }

bool null_is_absent(Presence presence) { return presence == Presence::Optional || presence == Presence::MayEndEarly; }

// The schema-driven SAX consumer: one frame per open object or array.
class Reader {
public:
    // Frames hold pointers into the schema and its fields, so the schema must outlive the reader.
    // One Reader serves one document, since its state is never reset and outcome moves the result
    // out.
    explicit Reader(Schema const& root)
        : m_root(root)
    {
        m_stack.reserve(8);
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    // From text, only numbers written with a minus sign arrive here, so -1 and even -0 are signed
    // integers and fail every unsigned field.
    bool number_integer(std::int64_t value) { return scalar(json(value)); }
    bool number_unsigned(std::uint64_t value) { return scalar(json(value)); }
    // An integer too large for 64 bits, such as 18446744073709551616, also arrives here. The
    // lexeme lets the refusal quote it as written instead of as a rounded double.
    bool number_float(double value, std::string const& lexeme) { return scalar(json(value), lexeme); }
    bool string(std::string& value) { return scalar(json(std::move(value))); }
    // JSON text does not produce this event; replay uses it to refuse a value that is binary or
    // discarded.
    bool binary(json::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    // Runs before the value it names. In a record it sets top.place, which expected_here and
    // deliver then use to find that value's rule and its place.
    bool key(std::string& key)
    {
        Frame& top = m_stack.back();
        switch (top.kind) {
        case Frame::Kind::RecordObject: {
            auto const fields = top.schema->fields;
            auto const found = std::find_if(fields.begin(), fields.end(), [&](Field const& f) { return f.key == key; });
            if (found == fields.end())
                return refuse("unknown field `" + key + "` in " + std::string(top.schema->name));
            top.place = static_cast<std::size_t>(found - fields.begin());
            // The bit is set at the key, not at the value, so a field first given as null still
            // counts as seen and a second one is refused. A shift by 64 or more is undefined,
            // which is why a schema is limited to 64 fields.
            std::uint64_t const bit = std::uint64_t(1) << top.place;
            if (top.seen & bit)
                return refuse("duplicate field `" + key + "`");
            top.seen |= bit;
            return true;
        }
        case Frame::Kind::WordObject:
            if (top.has_key)
                return refuse("a word object holds more than one key");
            if (std::find(top.field->words.begin(), top.field->words.end(), key) == top.field->words.end())
                return refuse("unknown variant `" + key + "`");
            top.has_key = true;
            top.key = std::move(key);
            return true;
        default:
            top.key = std::move(key);
            return true;
        }
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        return refuse(error.what());
    }

    // The refusal is looked at before m_done because both can be set: a complete record followed
    // by a stray character delivers its result first, and only then does the parser report the
    // error.
    Read outcome()
    {
        if (m_refusal)
            return std::unexpected(Refusal { std::move(*m_refusal) });
        if (!m_done)
            return std::unexpected(Refusal { "no value" });
        return std::move(m_result);
    }

private:
    struct Frame {
        // A record may open with either bracket and so has two kinds. The kind chosen in open
        // decides how key, expected_here, deliver and close treat the frame.
        enum class Kind { RecordObject, RecordArray, List, AnyObject, AnyArray, Map, WordObject } kind;
        Schema const* schema = nullptr;
        Field const* field = nullptr;
        json value;
        std::uint64_t seen = 0; // a bit per field of the schema
        // In a RecordObject, the index of the latest key; in a RecordArray, the number of elements
        // taken so far, which is also the index of the next one.
        std::size_t place = 0;
        std::string key;
        bool has_key = false;

        json::array_t& places() { return value.get_ref<json::array_t&>(); }
    };

    // What the next value must be.
    struct Expect {
        Type type;
        Presence presence;
        Schema const* nested;
        Field const* field;
        // Set for the value inside a word object, where the type reads AnyValue but nothing except
        // null passes.
        bool null_only = false;
    };

    // Returns false so that callers can pass it straight back to the parser, which stops on it.
    // The first message is kept, so the original cause is the one reported.
    bool refuse(std::string message)
    {
        if (!m_refusal)
            m_refusal = std::move(message);
        return false;
    }

    std::optional<Expect> expected_here()
    {
        // With no open frame the value is the document itself. It has to be a record, and Required
        // makes a bare null a refusal.
        if (m_stack.empty())
            return Expect { Type::Record, Presence::Required, &m_root, nullptr };
        Frame& top = m_stack.back();
        switch (top.kind) {
        case Frame::Kind::RecordObject: {
            Field const& f = top.schema->fields[top.place];
            return Expect { f.type, f.presence, f.nested, &f };
        }
        case Frame::Kind::RecordArray: {
            // Guards the index below it: the third element of a two-field record arrives with
            // place 2 and is refused here, whatever its value is.
            if (top.place >= top.schema->fields.size()) {
                refuse("invalid length, expected " + std::string(top.schema->name) + " with "
                    + std::to_string(top.schema->fields.size()) + " elements");
                return std::nullopt;
            }
            Field const& f = top.schema->fields[top.place];
            return Expect { f.type, f.presence, f.nested, &f };
        }
        case Frame::Kind::List:
            return Expect { Type::Record, Presence::Required, top.schema, nullptr };
        case Frame::Kind::AnyObject:
        case Frame::Kind::AnyArray:
            return Expect { Type::AnyValue, Presence::Required, nullptr, nullptr };
        case Frame::Kind::Map:
            return Expect { Type::U64, Presence::Required, nullptr, nullptr };
        case Frame::Kind::WordObject:
            return Expect { Type::AnyValue, Presence::Required, nullptr, nullptr, true };
        }
        return std::nullopt;
    }

    // Stores a finished value in the innermost open frame, or as the result when none is open. An
    // absent value is not written to a record, which leaves the discarded marker that open put
    // there.
    void deliver(json value, bool absent)
    {
        if (m_stack.empty()) {
            m_result = std::move(value);
            m_done = true;
            return;
        }
        Frame& top = m_stack.back();
        switch (top.kind) {
        case Frame::Kind::RecordObject:
            if (!absent)
                top.places()[top.place] = std::move(value);
            break;
        case Frame::Kind::RecordArray:
            if (!absent)
                top.places()[top.place] = std::move(value);
            // Moves on for an absent null too, so that the next element meets the next field.
            ++top.place;
            break;
        case Frame::Kind::List:
        case Frame::Kind::AnyArray:
            top.value.push_back(std::move(value));
            break;
        case Frame::Kind::AnyObject:
        case Frame::Kind::Map:
            // Assigning through the key is what makes a repeated key keep its later value.
            top.value[top.key] = std::move(value);
            break;
        // Only a null gets this far, and the word itself is the key held in the frame, so there is
        // nothing to store.
        case Frame::Kind::WordObject:
            break;
        }
    }

    // The value as a refusal names it; made only when one is refused.
    static std::string describe(json const& value, std::string_view lexeme)
    {
        switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "string";
        case json::value_t::number_float:
            return "floating point `" + (lexeme.empty() ? value.dump() : std::string(lexeme)) + "`";
        default:
            return "integer `" + value.dump() + "`";
        }
    }

    bool mismatch(Expect const& e, std::string_view found)
    {
        return refuse("invalid type: " + std::string(found) + ", expected " + std::string(type_name(e.type))
            + (e.field ? " for `" + std::string(e.field->key) + "`" : std::string()));
    }

    bool scalar(json value, std::string_view lexeme = {})
    {
        auto const e = expected_here();
        if (!e)
            return false;
        // Null is settled before the type is looked at. An Optional AnyValue given null therefore
        // reads as absent, while a Required one stores the null itself.
        if (value.is_null()) {
            if (e->null_only || null_is_absent(e->presence)) {
                deliver(std::move(value), true);
                return true;
            }
            if (e->type == Type::AnyValue) {
                deliver(std::move(value), false);
                return true;
            }
            return mismatch(*e, describe(value, lexeme));
        }
        if (e->null_only)
            return refuse("the value under a word must be null");
        bool fits = false;
        switch (e->type) {
        case Type::String:
            fits = value.is_string();
            break;
        case Type::Word:
            fits = value.is_string()
                && std::find(e->field->words.begin(), e->field->words.end(), value.get_ref<std::string const&>())
                    != e->field->words.end();
            // A string outside the list is reported as an unknown variant; any other kind of
            // scalar falls through to the type mismatch.
            if (value.is_string() && !fits)
                return refuse("unknown variant `" + value.get<std::string>() + "`");
            break;
        case Type::Boolean:
            fits = value.is_boolean();
            break;
        case Type::U8:
            // The kind is tested before the range, so 255 passes, 256 fails on range, and 1.0
            // fails because it is a float.
            fits = value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFF;
            break;
        case Type::U32:
            fits = value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF'FFFFu;
            break;
        case Type::U64:
            fits = value.is_number_unsigned();
            break;
        case Type::AnyValue:
            fits = true;
            break;
        // Record, RecordList and U64Map need a bracket, so a scalar in their place leaves fits
        // false and is refused below.
        default:
            break;
        }
        if (!fits)
            return mismatch(*e, describe(value, lexeme));
        deliver(std::move(value), false);
        return true;
    }

    bool open(bool object)
    {
        auto const e = expected_here();
        if (!e)
            return false;
        // The size counts the containers already open: at 126 this one becomes the 127th and is
        // allowed, at 127 it is refused.
        if (m_stack.size() >= MAX_DEPTH)
            return refuse("nesting deeper than 127 levels");
        if (e->null_only)
            return refuse("the value under a word must be null");
        Frame::Kind kind;
        switch (e->type) {
        case Type::Record:
            kind = object ? Frame::Kind::RecordObject : Frame::Kind::RecordArray;
            break;
        case Type::RecordList:
            if (object)
                return mismatch(*e, "map");
            kind = Frame::Kind::List;
            break;
        case Type::AnyValue:
            kind = object ? Frame::Kind::AnyObject : Frame::Kind::AnyArray;
            break;
        case Type::U64Map:
            if (!object)
                return mismatch(*e, "sequence");
            kind = Frame::Kind::Map;
            break;
        case Type::Word:
            if (!object)
                return mismatch(*e, "sequence");
            kind = Frame::Kind::WordObject;
            break;
        default:
            return mismatch(*e, object ? "map" : "sequence");
        }
        // Adding a frame may move the older ones in memory. The expectation stays usable because
        // its pointers lead into the schema, not into the stack.
        Frame& frame = m_stack.emplace_back();
        frame.kind = kind;
        frame.schema = e->nested;
        frame.field = e->field;
        switch (kind) {
        case Frame::Kind::RecordObject:
        case Frame::Kind::RecordArray:
            frame.value = json::array();
            // Every place exists from the start and is marked discarded, so deliver can write by
            // index and a field that never comes reads as absent.
            frame.places().resize(e->nested->fields.size(), json(json::value_t::discarded));
            break;
        case Frame::Kind::List:
        case Frame::Kind::AnyArray:
            frame.value = json::array();
            break;
        case Frame::Kind::AnyObject:
        case Frame::Kind::Map:
            frame.value = json::object();
            break;
        case Frame::Kind::WordObject:
            break;
        }
        return true;
    }

    bool close()
    {
        Frame& top = m_stack.back();
        json value;
        switch (top.kind) {
        case Frame::Kind::RecordObject:
            for (std::size_t i = 0; i < top.schema->fields.size(); ++i) {
                if (top.seen & (std::uint64_t(1) << i))
                    continue;
                Field const& f = top.schema->fields[i];
                if (f.presence == Presence::Required)
                    return refuse("missing field `" + std::string(f.key) + "`");
                // The other presences that reach this point simply keep their discarded place.
                if (f.presence == Presence::Defaulted)
                    top.places()[i] = zero_of(f.type);
            }
            value = std::move(top.value);
            break;
        case Frame::Kind::RecordArray:
            // Checks every field after the last element given. A Defaulted field counts as missing
            // here, so the array form never needs a zero value filled in.
            for (std::size_t i = top.place; i < top.schema->fields.size(); ++i)
                if (!may_be_left_off(top.schema->fields[i].presence))
                    return refuse("invalid length " + std::to_string(top.place) + ", expected " + std::string(top.schema->name)
                        + " with " + std::to_string(top.schema->fields.size()) + " elements");
            value = std::move(top.value);
            break;
        case Frame::Kind::WordObject:
            if (!top.has_key)
                return refuse("a word object holds no key");
            // The object form of a word collapses to the plain string: {"a":null} and "a" give the
            // same result.
            value = std::move(top.key);
            break;
        default:
            value = std::move(top.value);
            break;
        }
        // The value has been moved out by now, since popping destroys the frame. The pop has to
        // come before deliver, which writes to the top frame and must find the parent there.
        m_stack.pop_back();
        deliver(std::move(value), false);
        return true;
    }

    Schema const& m_root;
    std::vector<Frame> m_stack;
    json m_result;
    bool m_done = false;
    std::optional<std::string> m_refusal;
};

// Replays a parsed value as SAX events, with an explicit stack.
bool replay(json const& root, Reader& reader)
{
    struct Open {
        json const* node;
        json::const_iterator next;
    };
    std::vector<Open> stack;
    // Sends the event for one value. A container is pushed only after the reader has accepted it,
    // so this stack and the reader's frames stay in step.
    auto emit = [&](json const& value) -> bool {
        switch (value.type()) {
        case json::value_t::object:
            if (!reader.start_object(value.size()))
                return false;
            stack.push_back({ &value, value.begin() });
            return true;
        case json::value_t::array:
            if (!reader.start_array(value.size()))
                return false;
            stack.push_back({ &value, value.begin() });
            return true;
        case json::value_t::null:
            return reader.null();
        case json::value_t::boolean:
            return reader.boolean(value.get<bool>());
        case json::value_t::number_integer:
            return reader.number_integer(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return reader.number_unsigned(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return reader.number_float(value.get<double>(), {});
        case json::value_t::string: {
            // Reader::string moves its argument away, so it is given a copy and the caller's value
            // stays unchanged.
            std::string text = value.get<std::string>();
            return reader.string(text);
        }
        default: {
            json::binary_t none;
            return reader.binary(none);
        }
        }
    };
    if (!emit(root))
        return false;
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.node->end()) {
            bool const object = top.node->is_object();
            stack.pop_back();
            if (!(object ? reader.end_object() : reader.end_array()))
                return false;
            continue;
        }
        // The iterator is copied and advanced before emit is called. A nested container grows the
        // stack there, which may reallocate it and leave top dangling.
        auto const item = top.next++;
        if (top.node->is_object()) {
            std::string key = item.key();
            if (!reader.key(key))
                return false;
        }
        if (!emit(*item))
            return false;
    }
    return true;
}

// Most records are read back as the store wrote them: one flat object of
// scalars, no white space, ASCII strings. Such a text is read
// here without the general parser, to the same places; anything else, and
// every refusal, is left to the SAX reader, which then decides alone.
class FlatReader {
public:
    FlatReader(std::string_view text, Schema const& schema)
        : m_text(text)
        , m_schema(schema)
    {
    }

    // An empty result means only that this reader does not decide, not that the text is refused.
    // The position is not reset, so an instance reads once.
    std::optional<json> read()
    {
        auto const fields = m_schema.fields;
        json result = json::array();
        auto& places = result.get_ref<json::array_t&>();
        places.resize(fields.size(), json(json::value_t::discarded));
        std::uint64_t seen = 0;
        if (!take('{'))
            return std::nullopt;
        if (!take('}')) {
            do {
                if (!plain_string(m_key) || !take(':'))
                    return std::nullopt;
                std::size_t const place = place_of(m_schema, m_key);
                // The test for an unknown key comes first and keeps the shift in range: with 64
                // fields an unknown key has place 64.
                if (place == fields.size() || (seen & (std::uint64_t(1) << place)))
                    return std::nullopt;
                seen |= std::uint64_t(1) << place;
                // Two kinds of nothing come back: an empty optional gives up on the whole text,
                // while a discarded value inside it is an accepted null that reads as absent.
                auto value = scalar(fields[place]);
                if (!value)
                    return std::nullopt;
                places[place] = std::move(*value);
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        // Anything after the closing brace, even a final newline, sends the text to the general
        // reader.
        if (m_at != m_text.size())
            return std::nullopt;
        // Has to follow the same rules as Reader::close for the object form; otherwise a single
        // space in the text could change the result.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (seen & (std::uint64_t(1) << i))
                continue;
            if (fields[i].presence == Presence::Required)
                return std::nullopt;
            if (fields[i].presence == Presence::Defaulted)
                places[i] = zero_of(fields[i].type);
        }
        return result;
    }

private:
    bool take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    // Matches a prefix only. In a text such as nullx the leftover x is caught by read, which then
    // finds neither a comma nor a closing brace.
    bool take_word(std::string_view word)
    {
        if (!m_text.substr(m_at).starts_with(word))
            return false;
        m_at += word.size();
        return true;
    }

    // The escapes of one character are taken; \u and bytes past ASCII are
    // left to the general reader, which checks their UTF-8.
    bool plain_string(std::string& out)
    {
        out.clear();
        if (!take('"'))
            return false;
        // Start of the stretch not yet copied. Plain characters are appended in one piece, at an
        // escape or at the closing quote.
        std::size_t run = m_at;
        for (; m_at < m_text.size(); ++m_at) {
            auto const c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                // The increment also steps over the closing quote, while the length still uses the
                // old position.
                out.append(m_text.substr(run, m_at++ - run));
                return true;
            }
            if (c < 0x20 || c >= 0x80)
                return false;
            if (c != '\\')
                continue;
            out.append(m_text.substr(run, m_at - run));
            if (++m_at == m_text.size())
                return false;
            switch (m_text[m_at]) {
            case '"':
            case '\\':
            case '/':
                out.push_back(m_text[m_at]);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            default:
                return false;
            }
            // The next stretch begins after the escaped character. For a\nb, the a is appended at
            // the backslash, then a line feed, and b at the closing quote.
            run = m_at + 1;
        }
        return false;
    }

    // At most 19 digits, so the value always fits; a longer one goes to the
    // general reader.
    std::optional<std::uint64_t> plain_unsigned()
    {
        std::size_t const start = m_at;
        std::uint64_t value = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9' && m_at - start < 19)
            value = value * 10 + static_cast<std::uint64_t>(m_text[m_at++] - '0');
        std::size_t const digits = m_at - start;
        // Refuses an empty number and leading zeros: 0 is accepted, 007 is not. The end-of-text
        // test protects the read of the next character.
        if (digits == 0 || (digits > 1 && m_text[start] == '0') || m_at == m_text.size())
            return std::nullopt;
        char const next = m_text[m_at];
        // Also catches what the loop left over: the 20th digit of a long number, or the point in
        // 1.5, is neither a comma nor a closing brace.
        if (next != ',' && next != '}')
            return std::nullopt;
        return value;
    }

    std::optional<json> scalar(Field const& field)
    {
        if (take_word("null")) {
            if (field.presence == Presence::Optional || field.presence == Presence::MayEndEarly)
                return json(json::value_t::discarded);
            return std::nullopt;
        }
        switch (field.type) {
        case Type::String: {
            std::string text;
            if (!plain_string(text))
                return std::nullopt;
            return json(std::move(text));
        }
        case Type::Word: {
            std::string text;
            if (!plain_string(text) || std::find(field.words.begin(), field.words.end(), text) == field.words.end())
                return std::nullopt;
            return json(std::move(text));
        }
        case Type::Boolean:
            if (take_word("true"))
                return json(true);
            if (take_word("false"))
                return json(false);
            return std::nullopt;
        case Type::U8:
        case Type::U32:
        case Type::U64: {
            auto const value = plain_unsigned();
            // Unsigned fields share one parser and differ only in this limit; 256 for a U8 gives
            // up here, and the general reader then words the refusal.
            std::uint64_t const limit = field.type == Type::U8 ? 0xFF
                : field.type == Type::U32                      ? 0xFFFF'FFFFu
                                                               : std::numeric_limits<std::uint64_t>::max();
            if (!value || *value > limit)
                return std::nullopt;
            return json(*value);
        }
        default:
            return std::nullopt;
        }
    }

    std::string_view m_text;
    Schema const& m_schema;
    std::size_t m_at = 0;
    std::string m_key;
};

} // namespace

// A linear search. Callers have to compare the result with the field count before using it as an
// index.
std::size_t place_of(Schema const& schema, std::string_view key)
{
    for (std::size_t i = 0; i < schema.fields.size(); ++i)
        if (schema.fields[i].key == key)
            return i;
    return schema.fields.size();
}

Read read_text(std::string_view text, Schema const& schema)
{
    // A byte-order mark cannot get through here, since the flat reader wants an opening brace
    // first, so the test for it can wait until after this attempt.
    if (auto flat = FlatReader(text, schema).read())
        return std::move(*flat);
    // nlohmann's lexer would skip a byte-order mark; the store refuses one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(Refusal { "a byte-order mark before the value" });
    Reader reader(schema);
    try {
        // The true makes the parser insist on the end of input after the value, and the false
        // makes comments a syntax error. The returned flag is not needed, because the reader keeps
        // the refusal itself.
        json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
    } catch (std::exception const& error) {
        return std::unexpected(Refusal { error.what() });
    }
    return reader.outcome();
}

std::expected<json, Refusal> parse_value(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(Refusal { "a byte-order mark before the value" });
    // The callback can drop values but cannot stop the parser, so the finding is kept in this
    // flag. Parsing runs on to the end, and a later syntax error is then the one reported.
    bool too_deep = false;
    json::parser_callback_t const depth_check = [&](int depth, json::parse_event_t event, json&) {
        // The depth passed in counts the containers already open, so the outermost start has depth
        // 0 and depth 127 is the 128th level, the same limit as in Reader::open.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
            && static_cast<std::size_t>(depth) >= MAX_DEPTH)
            too_deep = true;
        return !too_deep;
    };
    try {
        json value = json::parse(text.begin(), text.end(), depth_check, true, false);
        if (too_deep)
            return std::unexpected(Refusal { "nested deeper than 127 levels" });
        return value;
    } catch (std::exception const& error) {
        return std::unexpected(Refusal { error.what() });
    }
}

// Number kinds are taken as the value holds them: a 5 stored as a signed integer is refused where
// a U64 is expected, while a 5 parsed from text is unsigned and passes.
Read read_value(json const& value, Schema const& schema)
{
    Reader reader(schema);
    try {
        // The result can be ignored, because a replay that stops early has left its refusal in the
        // reader for outcome to return.
        replay(value, reader);
    } catch (std::exception const& error) {
        return std::unexpected(Refusal { error.what() });
    }
    return reader.outcome();
}

} // namespace template_package_broker::strict_json
