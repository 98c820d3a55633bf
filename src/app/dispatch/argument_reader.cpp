/*
 * Turns a call's payload and the managed states into the inputs of one command.
 * read_command_inputs walks the declared inputs in order: states are found by id, while page
 * arguments go through read_page_argument, which checks each with Validator and then converts it
 * with to_input_value. The conversion relies on the check having passed. Checking also rewrites
 * records into objects holding just their declared fields. Values are moved out of the payload, so
 * a payload serves one reading.
 */
#include "app/dispatch/argument_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "app/dispatch/state_types.h"

namespace app {

namespace {

using nlohmann::json;

// Counted in bytes before quoting and escaping, so the shown text can come out longer.
constexpr std::size_t SHOWN_STRING_BYTES = 64;

// A huge or secret text should not travel back whole in a rejection.
std::string quoted_prefix(const std::string& text)
{
    // The replace handler matters: with the default one, dump throws on invalid UTF-8, and the
    // rejection itself would fail.
    if (text.size() <= SHOWN_STRING_BYTES)
        return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::size_t cut = SHOWN_STRING_BYTES;
    // Steps back over UTF-8 continuation bytes so the cut falls between characters. If a
    // three-byte character starts at byte 63, byte 64 is a continuation byte and the cut moves
    // from 64 to 63, dropping the character whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return json(text.substr(0, cut)).dump(-1, ' ', false, json::error_handler_t::replace) + "…";
}

// Mismatch descriptions follow the wording page code has long seen from the
// JSON reader: "invalid type: integer `42`, expected a string".
std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + quoted_prefix(value.get_ref<const std::string&>());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::binary:
        return "bytes";
    case json::value_t::discarded:
        break;
    }
    return "value";
}

// For a value of the wrong kind. One of the right kind but out of range goes to invalid_value
// instead: -1 for a u32 gives "invalid value: integer `-1`, expected u32".
std::string invalid_type(const json& value, std::string_view expected)
{
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected)
{
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

// An integer as the JSON reader kept it; none for fractions and exponents.
struct Integer {
    bool negative;
    // The absolute value. Unsigned, so that it holds both the largest u64 and the 2^63 of the
    // smallest i64.
    std::uint64_t magnitude;
};

std::optional<Integer> as_integer(const json& value)
{
    // Must come before the signed test, because is_number_integer is true for unsigned values too,
    // and those above 2^63 - 1 do not fit the signed read below.
    if (value.is_number_unsigned())
        return Integer { false, value.get<std::uint64_t>() };
    if (value.is_number_integer()) {
        std::int64_t v = value.get<std::int64_t>();
        if (v >= 0)
            return Integer { false, static_cast<std::uint64_t>(v) };
        // Negating the smallest i64 directly would overflow. For v = -2^63, v + 1 negates to 2^63
        // - 1, and the final 1 is added in unsigned arithmetic, giving 2^63.
        return Integer { true, static_cast<std::uint64_t>(-(v + 1)) + 1 };
    }
    return std::nullopt;
}

// Returns the rejection reason, or none when the value fits. With a maximum of 255, 1.0 is an
// invalid type because it was read as a float, while -1 and 256 are invalid values.
std::optional<std::string> check_unsigned(const json& value, std::uint64_t max, std::string_view name)
{
    auto integer = as_integer(value);
    if (!integer)
        return invalid_type(value, name);
    if (integer->negative || integer->magnitude > max)
        return invalid_value(value, name);
    return std::nullopt;
}

std::optional<std::string> check_i64(const json& value)
{
    auto integer = as_integer(value);
    if (!integer)
        return invalid_type(value, "i64");
    // The negative side reaches one further: magnitude 2^63 is accepted with a minus sign, but
    // only 2^63 - 1 without.
    std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (integer->negative ? 1 : 0);
    if (integer->magnitude > limit)
        return invalid_value(value, "i64");
    return std::nullopt;
}

// Escapes one JSON Pointer token: "a/b~c" becomes "a~1b~0c". Working character by character keeps
// the "~" of an inserted escape from being escaped again.
std::string escape_pointer_token(std::string_view token)
{
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Checks one page argument recursively: check handles the plain types itself and sends records to
// check_record, whose fields come back to check. None means success; a text is the reason for the
// rejection, and the first failure ends the walk. Only records change the value.
class Validator {
public:
    explicit Validator(const std::vector<RepeatedKey>& repeated)
        : m_repeated(repeated)
    {
    }

    // Checks `value` against the type; normalises records in place.
    std::optional<std::string> check(json& value, ArgType type, const RecordSpec* record, const std::string& path)
    {
        switch (type) {
        case ArgType::Text:
            return value.is_string() ? std::nullopt : std::optional(invalid_type(value, "a string"));
        case ArgType::Boolean:
            return value.is_boolean() ? std::nullopt : std::optional(invalid_type(value, "a boolean"));
        case ArgType::U32:
            return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ArgType::U64:
            return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ArgType::I64:
            return check_i64(value);
        case ArgType::Number:
            // Integers pass as well as fractions.
            return value.is_number() ? std::nullopt : std::optional(invalid_type(value, "f64"));
        case ArgType::Json:
            // Any value passes, null included.
            return std::nullopt;
        case ArgType::JsonObject:
            return value.is_object() ? std::nullopt : std::optional(invalid_type(value, "a map"));
        case ArgType::JsonValues:
            return value.is_array() ? std::nullopt : std::optional(invalid_type(value, "a sequence"));
        case ArgType::Texts:
            return check_elements(value, [](const json& element) -> std::optional<std::string> {
                return element.is_string() ? std::nullopt : std::optional(invalid_type(element, "a string"));
            });
        case ArgType::Bytes:
            // Bytes come in two forms: a binary value, taken as it is, or an array whose elements
            // must each be an integer from 0 to 255.
            if (value.is_binary())
                return std::nullopt;
            return check_elements(value, [](const json& element) {
                return check_unsigned(element, std::numeric_limits<std::uint8_t>::max(), "u8");
            });
        case ArgType::TextPairs:
            return check_elements(value, [](const json& element) -> std::optional<std::string> {
                if (!element.is_array())
                    return invalid_type(element, "a tuple of size 2");
                if (element.size() != 2)
                    return "invalid length " + std::to_string(element.size()) + ", expected a tuple of size 2";
                for (const json& text : element) {
                    if (!text.is_string())
                        return invalid_type(text, "a string");
                }
                return std::nullopt;
            });
        case ArgType::TextMap:
            if (!value.is_object())
                return invalid_type(value, "a map");
            for (const auto& [key, text] : value.items()) {
                if (!text.is_string())
                    return invalid_type(text, "a string");
            }
            return std::nullopt;
        case ArgType::Record:
            // Record and Records need a non-null `record`; the other types ignore it.
            return check_record(value, *record, path);
        case ArgType::Records: {
            if (!value.is_array())
                return invalid_type(value, "a sequence");
            for (std::size_t i = 0; i < value.size(); ++i) {
                // The index serves as the path token, so the second element under "/items" is
                // checked as "/items/1".
                if (auto error = check_record(value[i], *record, child_path(path, std::to_string(i))))
                    return error;
            }
            return std::nullopt;
        }
        }
        return std::nullopt;
    }

private:
    template <class CheckElement>
    static std::optional<std::string> check_elements(const json& value, CheckElement check_element)
    {
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        for (const json& element : value) {
            if (auto error = check_element(element))
                return error;
        }
        return std::nullopt;
    }

    // Pointers are only needed to match repeated keys, which are rare.
    std::string child_path(const std::string& path, std::string_view token) const
    {
        // An empty path does no harm here, since paths are only compared with the entries of the
        // repeated-key list.
        if (m_repeated.empty())
            return {};
        return path + "/" + escape_pointer_token(token);
    }

    static std::string expected_record(const RecordSpec& record) { return "struct " + std::string(record.name); }

    // A record with choices accepts only one of its texts, and its fields are not looked at. Other
    // records may arrive as an object, matched by key, or as an array, matched by position; both
    // end up as an object.
    std::optional<std::string> check_record(json& value, const RecordSpec& record, const std::string& path)
    {
        if (!record.choices.empty())
            return check_choice(value, record);
        if (value.is_object())
            return check_record_object(value, record, path);
        if (value.is_array())
            return check_record_array(value, record, path);
        return invalid_type(value, expected_record(record));
    }

    static std::optional<std::string> check_choice(const json& value, const RecordSpec& record)
    {
        if (!value.is_string())
            return invalid_type(value, "enum " + std::string(record.name));
        const std::string& text = value.get_ref<const std::string&>();
        if (std::find(record.choices.begin(), record.choices.end(), text) != record.choices.end())
            return std::nullopt;
        std::string expected;
        for (std::size_t i = 0; i < record.choices.size(); ++i) {
            // Commas between the choices and "or" before the last: three choices read "`a`, `b` or
            // `c`", a single one stands alone.
            if (i > 0)
                expected += i + 1 == record.choices.size() ? " or " : ", ";
            expected += "`" + std::string(record.choices[i]) + "`";
        }
        return "unknown variant " + quoted_prefix(text) + ", expected " + expected;
    }

    std::optional<std::string> check_field(json& value, const RecordField& field, const std::string& path)
    {
        return check(value, field.type, field.record, child_path(path, field.key));
    }

    std::optional<std::string> check_record_object(json& value, const RecordSpec& record, const std::string& path)
    {
        // Done first and from the separate list, because the parsed object holds one value per key
        // and no longer shows the repetition. A repeated key rejects the record even if it is not
        // a declared field. Nested objects are compared when the walk reaches them.
        for (const RepeatedKey& repeated : m_repeated) {
            if (repeated.object_path == path)
                return "duplicate field `" + repeated.key + "`";
        }
        // Closed records reject undeclared keys. In other records such keys pass, but they are not
        // copied into the normalised object.
        if (record.closed) {
            for (const auto& [key, member] : value.items()) {
                bool known = std::any_of(record.fields.begin(), record.fields.end(),
                    [&](const RecordField& field) { return field.key == key; });
                if (!known)
                    return "unknown field `" + key + "`, expected one of " + field_list(record);
            }
        }
        json normalised = json::object();
        for (const RecordField& field : record.fields) {
            auto it = value.find(field.key);
            // For an optional field, null and absence mean the same, and both leave the key out of
            // the result. Null in a required field is not "missing": it goes on to check, which
            // accepts it for Json and rejects it for a type such as Text.
            if (it == value.end() || (it->is_null() && field.optional)) {
                if (!field.optional)
                    return "missing field `" + std::string(field.key) + "`";
                continue;
            }
            if (auto error = check_field(*it, field, path))
                return error;
            normalised.emplace(field.key, std::move(*it));
        }
        // Replaced only once every field has passed. Fields are moved out along the way, so after
        // an error the value is partly emptied and must not be used.
        value = std::move(normalised);
        return std::nullopt;
    }

    std::optional<std::string> check_record_array(json& value, const RecordSpec& record, const std::string& path)
    {
        std::size_t most = record.fields.size();
        // A zero min_array_length means that all fields must be present. With four fields and a
        // minimum of 2, arrays of 2 to 4 elements pass and the rejection says "2 to 4 elements".
        std::size_t least = record.min_array_length ? record.min_array_length : most;
        if (value.size() < least || value.size() > most) {
            std::string count = least == most ? std::to_string(most) : std::to_string(least) + " to " + std::to_string(most);
            return "invalid length " + std::to_string(value.size()) + ", expected " + expected_record(record) + " with "
                + count + " elements";
        }
        json normalised = json::object();
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Element i belongs to field i, so reordering a record's fields changes the meaning of
            // the arrays pages send. Fields past the end of a shorter array are left out of the
            // result.
            const RecordField& field = record.fields[i];
            json& element = value[i];
            if (element.is_null() && field.optional)
                continue;
            // The path names the element by its index rather than by the field's key, because the
            // value is an array at this point.
            if (auto error = check(element, field.type, field.record, child_path(path, std::to_string(i))))
                return error;
            normalised.emplace(field.key, std::move(element));
        }
        value = std::move(normalised);
        return std::nullopt;
    }

    static std::string field_list(const RecordSpec& record)
    {
        std::string list;
        for (const RecordField& field : record.fields) {
            if (!list.empty())
                list += ", ";
            list += "`" + std::string(field.key) + "`";
        }
        return list;
    }

    // Borrowed from the page arguments being read, which must outlive the validator.
    const std::vector<RepeatedKey>& m_repeated;
};

// Requires a value that Validator has accepted for the same type: get_ref throws on another kind,
// and the numeric reads do no range check. Strings are moved out rather than copied, leaving
// `value` gutted.
InputValue to_input_value(json&& value, ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return std::move(value.get_ref<std::string&>());
    case ArgType::Boolean:
        return value.get<bool>();
    case ArgType::U32:
        return value.get<std::uint32_t>();
    case ArgType::U64:
        return value.get<std::uint64_t>();
    case ArgType::I64:
        return value.get<std::int64_t>();
    case ArgType::Texts: {
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (json& element : value)
            texts.push_back(std::move(element.get_ref<std::string&>()));
        return texts;
    }
    case ArgType::Bytes: {
        // The binary value derives from a byte vector; the cast selects that base so the bytes can
        // be moved without copying.
        if (value.is_binary())
            return std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
        std::vector<std::uint8_t> bytes;
        bytes.reserve(value.size());
        for (const json& element : value)
            bytes.push_back(element.get<std::uint8_t>());
        return bytes;
    }
    case ArgType::TextPairs: {
        std::vector<std::pair<std::string, std::string>> pairs;
        pairs.reserve(value.size());
        for (json& element : value)
            pairs.emplace_back(std::move(element[0].get_ref<std::string&>()), std::move(element[1].get_ref<std::string&>()));
        return pairs;
    }
    case ArgType::TextMap: {
        std::map<std::string, std::string> map;
        for (auto& [key, text] : value.items())
            map.emplace(key, std::move(text.get_ref<std::string&>()));
        return map;
    }
    // These stay JSON. Records have already been normalised by the check.
    case ArgType::Number:
    case ArgType::Json:
    case ArgType::JsonObject:
    case ArgType::JsonValues:
    case ArgType::Record:
    case ArgType::Records:
        break;
    }
    return std::move(value);
}

// Reads one page argument. The order of the steps matters: payload kind, then key and null, then
// unpacking, then the check, then the conversion.
std::expected<InputValue, std::string> read_page_argument(
    const CommandSpec& spec, const InputSpec& input, CallPayload& payload)
{
    // A bytes payload has no keys to look up, so even an optional input is rejected.
    if (std::holds_alternative<BytesPayload>(payload))
        return std::unexpected(bytes_payload_message(spec.name, input.name));
    if (auto* unreadable = std::get_if<UnreadableArguments>(&payload))
        return std::unexpected(invalid_args_message(spec.name, input.name, unreadable->reason));

    auto& arguments = std::get<PageArguments>(payload);
    if (!arguments.value.is_object())
        return std::unexpected(invalid_args_message(spec.name, input.name, invalid_type(arguments.value, "a map")));
    auto it = arguments.value.find(input.name);
    if (it == arguments.value.end()) {
        // An absent optional input becomes a default InputValue, as does an explicit null below. A
        // null for a required input goes on to the check, where its type decides.
        if (input.optional)
            return InputValue {};
        return std::unexpected(missing_key_message(spec.name, input.name));
    }
    json& value = *it;
    if (value.is_null() && input.optional)
        return InputValue {};
    // Must come before the check, which takes a binary value for Bytes but rejects it for types
    // such as Texts or JsonValues that want an array.
    if (arguments.packed_bytes && input.type != ArgType::Bytes)
        unpack_byte_arrays(value);
    Validator validator(arguments.repeated_keys);
    // Starts the pointer at the argument's own key, since the arguments object is the root: an
    // input named "a/b" starts at "/a~1b". Left empty when no key was repeated, as in child_path.
    std::string path = arguments.repeated_keys.empty() ? std::string() : "/" + escape_pointer_token(input.name);
    if (auto error = validator.check(value, input.type, input.record, path))
        return std::unexpected(invalid_args_message(spec.name, input.name, *error));
    return to_input_value(std::move(value), input.type);
}

} // namespace

std::expected<CommandCall, std::string> read_command_inputs(
    const CommandSpec& spec, CallPayload& payload, ManagedStates& states)
{
    CommandCall call(spec, states);
    for (const InputSpec& input : spec.inputs) {
        switch (input.source) {
        case InputSource::State:
        case InputSource::App: {
            // The application handle is kept among the managed states under a fixed id, so only
            // ordinary states use the id of the input itself.
            const void* id = input.source == InputSource::App ? states::APP_HANDLE.id : input.state.id;
            std::shared_ptr<void> state = states.find(id);
            // A missing state rejects the call before any later input is read.
            if (!state)
                return std::unexpected(state_not_managed_message(spec.name, input.name));
            call.push(std::move(state));
            break;
        }
        case InputSource::Page: {
            auto value = read_page_argument(spec, input, payload);
            if (!value)
                return std::unexpected(std::move(value).error());
            call.push(std::move(*value));
            break;
        }
        }
    }
    return call;
}

std::string unknown_command_message(std::string_view command)
{
    return "command " + std::string(command) + " not found";
}

// The reason names the command and key again, so for key "id" of command "open" the text reads
// "invalid args `id` for command `open`: command open missing required key id".
std::string missing_key_message(std::string_view command, std::string_view key)
{
    return invalid_args_message(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string bytes_payload_message(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " expected a value for key " + std::string(key)
        + " but the call carried a bytes payload";
}

std::string state_not_managed_message(std::string_view command, std::string_view param)
{
    return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) + "`";
}

std::string not_built_message(std::string_view command)
{
    return std::string(command) + " is not available in this build yet";
}

} // namespace app
