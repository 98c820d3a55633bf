#pragma once

// Bytes as the JSON array of their values ("[0,255,7]"), the form byte
// payloads take in page replies, written straight into the reply text.

#include <cstdint>
#include <span>
#include <string>

namespace base {

// Appends the array to `out`, reserving its full length first.
void append_byte_array_json(std::string& out, std::span<std::uint8_t const> bytes);

inline std::string byte_array_json(std::span<std::uint8_t const> bytes)
{
    std::string out;
    append_byte_array_json(out, bytes);
    return out;
}

} // namespace base
