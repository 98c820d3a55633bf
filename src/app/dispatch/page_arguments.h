#pragma once

// The arguments of one page call as the dispatcher receives them. The shell
// turns the page's JSON text into a payload with `read_call_payload`, which
// never throws and bounds nesting, so no input can exhaust the stack later.

#include "base/bounded_json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// A key that occurred more than once in one object; the later value won.
// Record readers refuse such objects.
struct RepeatedKey {
    std::string object_path; // JSON pointer of the object, "" for the top level
    std::string key;
};

// A long array of integers 0..255 (a file, a chunk) is held as one JSON
// binary value rather than a node per byte; `packed_bytes` says some array
// was, and `unpack_byte_arrays` turns them back for readers of plain JSON.
inline constexpr std::size_t MIN_PACKED_BYTES = 1024;

struct PageArguments {
    nlohmann::json value = nlohmann::json::object();
    std::vector<RepeatedKey> repeated_keys;
    bool packed_bytes = false;
};

// The call carried a raw byte body; no command accepts one.
struct BytesPayload { };

// The page's JSON text could not be read; `reason` says why.
struct UnreadableArguments {
    std::string reason;
};

using CallPayload = std::variant<PageArguments, BytesPayload, UnreadableArguments>;

// Deeper JSON is refused when the text is read: the limit of every JSON
// value read from outside.
inline constexpr std::size_t MAX_ARGUMENT_DEPTH = base::MAX_JSON_DEPTH;

// Empty text or null reads as no arguments. Invalid JSON, invalid UTF-8 and
// nesting beyond MAX_ARGUMENT_DEPTH give UnreadableArguments.
CallPayload read_call_payload(std::string_view json_text);

// Replaces every packed byte array inside `value` by its array of numbers.
void unpack_byte_arrays(nlohmann::json& value);

} // namespace app
