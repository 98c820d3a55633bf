/*
 * Turns text into a JSON value and picks typed fields out of it, with refusals returned as text.
 * parse_document runs first: it checks the whole text and catches the parser's exceptions, so
 * callers get either a value or a message. The field readers then look a key up through field and
 * build their refusals with wrong_type, which names the kind found by kind_of. An absent field is
 * a success holding no value, apart from a field of the wrong type, which is an error.
 */
#include "updates/update_json.h"

#include <set>
#include <vector>

namespace updates::update_json {

namespace {

// nlohmann's texts open with "[json.exception.parse_error.101] "; the rest
// says what and where.
std::string without_exception_tag(std::string text)
{
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string::npos)
            text.erase(0, end + 2);
    }
    return text;
}

} // namespace

std::expected<nlohmann::json, std::string> parse_document(std::string_view text)
{
    // nlohmann's parser skips a leading byte-order mark by itself, so it has to be refused before
    // parsing.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected value at line 1 column 1 (byte-order mark)"));
    // One set of key names for each object still open, innermost last. {"a":{"a":1}} passes
    // because the inner object has its own set; {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
        case nlohmann::json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case nlohmann::json::parse_event_t::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !repeated)
                repeated = parsed.get<std::string>();
            break;
        default:
            break;
        }
        // True keeps the parsed value; false would drop it from the result.
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), watch, true, false);
        // Looked at only after the parse, so a syntax error anywhere in the text is reported ahead
        // of a repeated key.
        if (repeated)
            return std::unexpected("duplicate field `" + *repeated + "`");
        return value;
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(without_exception_tag(error.what()));
    }
}

std::string_view kind_of(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "an unknown value";
    }
}

std::string wrong_type(nlohmann::json const& value, std::string_view expected, std::string_view key)
{
    return "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected) + " at `" + std::string(key)
        + "`";
}

nlohmann::json const* field(nlohmann::json const& object, std::string_view key)
{
    // On a value that is not an object, find answers end, so the key counts as missing. The
    // pointer returned leads into `object` and lasts no longer than it.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::expected<std::optional<std::string>, std::string> text_field(nlohmann::json const& object, std::string_view key,
    bool nullable)
{
    nlohmann::json const* value = field(object, key);
    if (!value || (nullable && value->is_null()))
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(wrong_type(*value, nullable ? "a string or null" : "a string", key));
    return value->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> number_field(nlohmann::json const& object, std::string_view key)
{
    nlohmann::json const* value = field(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    // The parser stores integers without a sign as unsigned. The signed branch below serves values
    // built in code; -5 fails both and is reported as "an integer". 18446744073709551616 is past
    // 64 bits, is parsed as a float and is refused as "a number".
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::unexpected(wrong_type(*value, "an unsigned 64-bit integer or null", key));
}

} // namespace updates::update_json
