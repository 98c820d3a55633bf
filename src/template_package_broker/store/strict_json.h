#pragma once

// The one strict JSON reader behind every record of the template store and
// every template payload of the Gateway core. A record is read against its
// schema, in the object form (keys in any order) or the array form (values in
// the schema's order): a key not in the schema, a key given twice in one
// record, a missing required key, a value of the wrong type, an array form of
// the wrong length, more than 127 levels of nesting, a byte-order mark, bad
// UTF-8 or anything but white space around the one value refuses the whole
// document. The reader checks shape and types only. Its messages are for
// tests and never leave it: each caller turns a refusal into its own code.
//
// Parsing runs on nlohmann's SAX interface, which keeps its own stack, so a
// deep document never recurses on the C++ stack. Stateless; any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace template_package_broker::strict_json {

enum class Type : std::uint8_t {
    String,
    U8,  // a number without sign, fraction or exponent, 0–255
    U32, // the same, 0–4,294,967,295
    U64, // the same, 0–18,446,744,073,709,551,615
    Boolean,
    AnyValue,   // taken unchanged, null included; a repeated key keeps the later value
    Record,     // the nested schema, in either form
    RecordList, // an array (never null) of the nested schema
    U64Map,     // an object (never null) of U64 values under free keys; a repeated key keeps the later
    Word,       // a string that is one of `words`, or an object holding only that word with null
};

enum class Presence : std::uint8_t {
    Required,    // must be there; null refused (AnyValue reads it as null)
    Optional,    // missing or null reads absent; its place in the array form must be filled
    MayEndEarly, // as Optional, and the array form may stop before it
    NullRefused, // may be missing, never null; the array form may stop before it
    Defaulted,   // missing reads as the type's zero value (false); null refused; place required
};

struct Schema;

struct Field {
    std::string_view key;
    Type type;
    Presence presence = Presence::Required;
    Schema const* nested = nullptr;            // Record and RecordList
    std::span<std::string_view const> words {}; // Word
};

// At most 64 fields.
struct Schema {
    std::string_view name;
    std::span<Field const> fields;
};

struct Refusal {
    std::string message;
};

// What a read yields: the record as an array of its places in the schema's
// order, whichever form it came in, nested records alike; an absent value is
// a discarded value (is_discarded()), a defaulted one is filled in. Arrays
// rather than objects, so reading costs no key lookups.
using Read = std::expected<nlohmann::json, Refusal>;

// The place of `key` in `schema`; the field count when there is none.
std::size_t place_of(Schema const& schema, std::string_view key);

// Reads a whole document (a file's content).
Read read_text(std::string_view text, Schema const& schema);

// One JSON value under the same rules of syntax, depth and white space, for
// callers that look at a document before (or instead of) reading a record.
std::expected<nlohmann::json, Refusal> parse_value(std::string_view text);

// Reads a value already parsed, such as a Gateway payload; a parsed value has
// no repeated key to find.
Read read_value(nlohmann::json const& value, Schema const& schema);

} // namespace template_package_broker::strict_json
