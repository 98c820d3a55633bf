#include "open_paths/base64url.h"

#include <array>
#include <cstdint>

namespace open_paths {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> decoding_table()
{
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto DECODING = decoding_table();

} // namespace

std::string base64url_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (char byte : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(byte);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += ALPHABET[(bits >> count) & 0x3f];
        }
    }
    if (count > 0)
        out += ALPHABET[(bits << (6 - count)) & 0x3f];
    return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text)
{
    if (text.size() % 4 == 1)
        return std::unexpected("invalid Base64 length " + std::to_string(text.size()));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const value = DECODING[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return std::unexpected("invalid Base64 character at offset " + std::to_string(i));
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    if ((bits & ((1u << count) - 1)) != 0)
        return std::unexpected(std::string("invalid Base64 trailing bits"));
    return out;
}

} // namespace open_paths
