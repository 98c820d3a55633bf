/*
 * Reads typed arguments out of the JSON values of an operation, returning either the value or an
 * error text that names the operation and the argument. The public readers fetch the value through
 * given(), check its type and range, and build the error with needs() or takes(). Readers of
 * required arguments answer "needs" for a missing value and a wrong type alike; the optional ones
 * accept a missing value and answer "takes" for a wrong one. Nothing is converted between JSON
 * types: the text "5" is not a number here.
 */
#include "platform/operation_args.h"

#include <cmath>

namespace platform {

namespace {

// Counted in bytes. The error text in event_name_argument() spells out 256 itself, so the two have
// to change together.
constexpr std::size_t MAX_EVENT_NAME = 256;

// For an operation "open" and an argument "path" this gives: open needs a text "path". Callers may
// append more, such as a range.
std::string needs(Arguments const& in, std::string_view what, char const* name)
{
    return std::string(in.operation) + " needs " + std::string(what) + " \"" + name + "\"";
}

std::string takes(Arguments const& in, std::string_view what, char const* name)
{
    return std::string(in.operation) + " takes " + std::string(what) + " \"" + name + "\"";
}

// Absent and null both mean "not given".
nlohmann::json const* given(Arguments const& in, char const* name)
{
    // The pointer leads into in.values, so it holds only as long as that is neither changed nor
    // destroyed.
    auto it = in.values.find(name);
    return it == in.values.end() || it->is_null() ? nullptr : &*it;
}

// Writes whole bounds without decimals: 100 becomes "100", where std::to_string on the double
// would give "100.000000". The 1e15 limit keeps the cast within the range of int64; infinities and
// fractions take the second path, so 0.5 reads "0.500000".
std::string number_text(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<std::int64_t>(value));
    return std::to_string(value);
}

// Accepts whole numbers from 1 to 4294967295, so 0 and 4294967296 are refused, and so is 1.0,
// which JSON holds as a floating value. An unsigned value above the int64 range turns negative in
// the conversion and fails the lower bound.
std::optional<ResourceId> as_resource(nlohmann::json const& value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    auto const number = value.get<std::int64_t>();
    if (number < 1 || number > std::int64_t(UINT32_MAX))
        return std::nullopt;
    return static_cast<ResourceId>(number);
}

} // namespace

Argument<std::string> text_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value || !value->is_string())
        return std::unexpected(needs(in, "a text", name));
    return value->get<std::string>();
}

Argument<std::optional<std::string>> optional_text_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(takes(in, "a text", name));
    return value->get<std::string>();
}

// A missing value selects the first choice, so choices must not be empty and its order matters:
// the default goes first. The comparison is exact, including case.
Argument<std::string> choice_argument(Arguments const& in, char const* name, std::span<char const* const> choices)
{
    std::string list;
    // Builds the list for the error text, for example "a", "b"; the separator is left out before
    // the first entry.
    for (char const* choice : choices)
        list += std::string(list.empty() ? "" : ", ") + "\"" + choice + "\"";
    auto const* value = given(in, name);
    if (!value)
        return std::string(choices.front());
    if (value->is_string()) {
        for (char const* choice : choices) {
            if (value->get_ref<std::string const&>() == choice)
                return std::string(choice);
        }
    }
    // Reached by an unknown text and by a value that is no text at all.
    return std::unexpected(takes(in, "one of " + list + " as", name));
}

// The fallback stands in for a missing or null value. A 0 or the text "true" is an error and does
// not fall back.
Argument<bool> optional_flag_argument(Arguments const& in, char const* name, bool fallback)
{
    auto const* value = given(in, name);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        return std::unexpected(takes(in, "a boolean", name));
    return value->get<bool>();
}

Argument<bool> flag_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value || !value->is_boolean())
        return std::unexpected(needs(in, "a boolean", name));
    return value->get<bool>();
}

Argument<double> number_argument(Arguments const& in, char const* name, double min, double max)
{
    auto const* value = given(in, name);
    if (value && value->is_number()) {
        // Whole numbers are accepted too and widened to double. Both bounds are inclusive, and a
        // NaN would fail the comparisons and end in the error.
        double const number = value->get<double>();
        if (number >= min && number <= max)
            return number;
    }
    return std::unexpected(needs(in, "a number", name) + " from " + number_text(min) + " to " + number_text(max));
}

Argument<std::int64_t> integer_argument(Arguments const& in, char const* name, std::int64_t min, std::int64_t max)
{
    auto const* value = given(in, name);
    if (value && value->is_number_integer()) {
        // Unsigned values above the signed range are out of every range asked for.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::unexpected(needs(in, "a whole number", name) + " from " + std::to_string(min) + " to " + std::to_string(max));
        // The check above must come first: 18446744073709551615 would be read here as -1 and could
        // pass a range that reaches below zero.
        auto const number = value->get<std::int64_t>();
        if (number >= min && number <= max)
            return number;
    }
    return std::unexpected(needs(in, "a whole number", name) + " from " + std::to_string(min) + " to " + std::to_string(max));
}

Argument<ResourceId> resource_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (auto id = value ? as_resource(*value) : std::nullopt)
        return *id;
    return std::unexpected(needs(in, "a resource id", name));
}

// Separates three outcomes: an empty optional for a missing value, the id for a valid one, and an
// error for everything else, 0 included.
Argument<std::optional<ResourceId>> optional_resource_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value)
        return std::nullopt;
    if (auto id = as_resource(*value))
        return id;
    return std::unexpected(takes(in, "a resource id", name));
}

// One bad element refuses the whole list, so no partial result comes back. An empty array gives an
// empty list, and duplicates and order are kept.
Argument<std::vector<ResourceId>> resource_list_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value || !value->is_array())
        return std::unexpected(needs(in, "a list of resource ids", name));
    std::vector<ResourceId> ids;
    for (auto const& element : *value) {
        auto id = as_resource(element);
        if (!id)
            return std::unexpected(needs(in, "a list of resource ids", name));
        ids.push_back(*id);
    }
    return ids;
}

Argument<std::vector<std::string>> text_list_argument(Arguments const& in, char const* name)
{
    auto const* value = given(in, name);
    if (!value || !value->is_array())
        return std::unexpected(needs(in, "a list of texts", name));
    std::vector<std::string> texts;
    for (auto const& element : *value) {
        if (!element.is_string())
            return std::unexpected(needs(in, "a list of texts", name));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Argument<std::string> bytes_argument(Arguments const& in, char const* name, std::size_t max_size)
{
    auto const* value = given(in, name);
    if (!value || !value->is_array())
        return std::unexpected(needs(in, "a byte list", name));
    // The size is checked before memory is reserved and elements are read, so an oversized list
    // costs no copy.
    if (value->size() > max_size)
        return std::unexpected(std::string(in.operation) + ": \"" + name + "\" holds " + std::to_string(value->size())
            + " bytes; at most " + std::to_string(max_size) + " are taken");
    std::string bytes;
    bytes.reserve(value->size());
    for (auto const& element : *value) {
        // The type test has to stand first, as get would throw on an element that is no number.
        // The list [72, 105] becomes "Hi"; a 0 is kept as a byte within the string, so callers
        // must go by its size.
        if (!element.is_number_integer() || element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255)
            return std::unexpected(needs(in, "a byte list (numbers from 0 to 255)", name));
        bytes.push_back(static_cast<char>(element.get<std::int64_t>()));
    }
    return bytes;
}

// Builds on text_argument(), whose error for a missing or non-text value is passed on unchanged.
Argument<std::string> event_name_argument(Arguments const& in, char const* name)
{
    auto text = text_argument(in, name);
    if (!text)
        return text;
    // Takes an unsigned char so that the bytes of non-ASCII text stay above 127 and match none of
    // the ranges.
    auto const allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':'
            || c == '_' || c == '.';
    };
    // The empty text is ruled out here because the loop below would find nothing wrong with it.
    bool valid = !text->empty() && text->size() <= MAX_EVENT_NAME;
    for (unsigned char c : *text)
        valid = valid && allowed(c);
    if (!valid)
        return std::unexpected(needs(in, "an event name of 1 to 256 letters, digits, \"-\", \"/\", \":\", \"_\" or \".\" as", name));
    return text;
}

} // namespace platform
