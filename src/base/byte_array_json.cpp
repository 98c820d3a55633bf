#include "base/byte_array_json.h"

#include <array>
#include <cstring>
#include <string_view>

namespace base {

namespace {

// Each value's decimal text with the comma that follows it, so one append
// writes one element.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text {};
    std::array<std::uint8_t, 256> length {};
};

constexpr ByteTexts make_byte_texts()
{
    ByteTexts table;
    for (int value = 0; value < 256; ++value) {
        auto& text = table.text[static_cast<std::size_t>(value)];
        std::size_t n = 0;
        if (value >= 100)
            text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10)
            text[n++] = static_cast<char>('0' + value / 10 % 10);
        text[n++] = static_cast<char>('0' + value % 10);
        text[n++] = ',';
        table.length[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(n);
    }
    return table;
}

constexpr ByteTexts BYTE_TEXTS = make_byte_texts();

} // namespace

void append_byte_array_json(std::string& out, std::span<std::uint8_t const> bytes)
{
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    std::size_t total = 1;
    for (std::uint8_t byte : bytes)
        total += BYTE_TEXTS.length[byte];
    std::size_t at = out.size();
    // Three spare bytes let every element be copied as four.
    out.resize(at + total + 3);
    char* cursor = out.data() + at;
    *cursor++ = '[';
    for (std::uint8_t byte : bytes) {
        std::memcpy(cursor, BYTE_TEXTS.text[byte].data(), 4);
        cursor += BYTE_TEXTS.length[byte];
    }
    cursor[-1] = ']'; // the last element's comma
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

} // namespace base
