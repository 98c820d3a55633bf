/*
 * Turns a parsed JSON value into a LogInput, or into an error text saying what was wrong with it.
 * The object and array forms share one reader, read_fields, which asks a slot callback for the
 * value of field i, so the forms differ only in that lookup. Positions 0 to 13 are texts and 14 is
 * `data`, which ties LOG_INPUT_FIELDS and the tables in read_fields to one order. Reading stops at
 * the first bad field in that order.
 */
#include "logging/log_input.h"

namespace logging {

namespace {

using Text = std::expected<std::optional<std::string>, std::string>;

std::string wrong_type(std::size_t field, nlohmann::json const& value, std::string_view expected)
{
    return "invalid log entry: field `" + std::string(LOG_INPUT_FIELDS[field]) + "` is " + value.type_name()
        + ", expected " + std::string(expected);
}

// The outer layer carries the error, the inner one absence. A missing key and an explicit null
// both give nullopt, while "" stays a present, empty text.
Text optional_text(nlohmann::json const* value, std::size_t field)
{
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(wrong_type(field, *value, "a string or null"));
    return value->get<std::string>();
}

std::expected<std::string, std::string> required_text(nlohmann::json const* value, std::size_t field)
{
    // Only a missing key of the object form ends here; a JSON null goes on to the type check and
    // is reported as null where a string was expected.
    if (!value)
        return std::unexpected("invalid log entry: missing field `" + std::string(LOG_INPUT_FIELDS[field]) + "`");
    if (!value->is_string())
        return std::unexpected(wrong_type(field, *value, "a string"));
    return value->get<std::string>();
}

// `slot(i)` is the value given for field i, or null when it is not given.
template <typename Slot>
std::expected<LogInput, std::string> read_fields(Slot slot)
{
    LogInput entry;
    // Texts in field order; `source` and `event` are the required ones.
    std::optional<std::string>* const optional_fields[] = {
        &entry.level, nullptr, &entry.component, nullptr, &entry.message, &entry.category, &entry.outcome,
        &entry.traceId, &entry.sessionId, &entry.requestId, &entry.mode, &entry.workspace, &entry.actor,
        &entry.target,
    };
    // Indexed only where optional_fields holds nullptr, at 1 and 3, so four entries are enough.
    // The two tables must change together.
    std::string* const required_fields[] = { nullptr, &entry.source, nullptr, &entry.event };
    for (std::size_t field = 0; field < std::size(optional_fields); ++field) {
        if (optional_fields[field]) {
            auto text = optional_text(slot(field), field);
            if (!text)
                return std::unexpected(std::move(text).error());
            *optional_fields[field] = std::move(*text);
        } else {
            auto text = required_text(slot(field), field);
            if (!text)
                return std::unexpected(std::move(text).error());
            *required_fields[field] = std::move(*text);
        }
    }
    if (auto const* data = slot(14))
        entry.data = *data;
    return entry;
}

} // namespace

std::expected<LogInput, std::string> log_input_from_json(nlohmann::json const& value)
{
    if (value.is_object()) {
        return read_fields([&](std::size_t field) -> nlohmann::json const* {
            // find neither inserts nor throws for a missing key, and it matches case exactly.
            auto found = value.find(LOG_INPUT_FIELDS[field]);
            return found == value.end() ? nullptr : &*found;
        });
    }
    if (value.is_array()) {
        // Must come before the read: operator[] on a const array does not check bounds, and
        // read_fields asks for positions up to 14.
        if (value.size() != LOG_INPUT_FIELDS.size())
            return std::unexpected("invalid log entry: an array entry needs 15 elements, got "
                + std::to_string(value.size()));
        return read_fields([&](std::size_t field) { return &value[field]; });
    }
    return std::unexpected(std::string("invalid log entry: expected an object or an array, got ") + value.type_name());
}

} // namespace logging
