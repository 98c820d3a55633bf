#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> decoding_table(std::string_view alphabet)
{
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto STANDARD_DECODING = decoding_table(STANDARD);
constexpr auto URL_SAFE_DECODING = decoding_table(URL_SAFE);

} // namespace

std::string base64_encode(std::string_view bytes, Base64Form form)
{
    std::string out;
    base64_append(out, bytes, form);
    return out;
}

void base64_append(std::string& out, std::string_view bytes, Base64Form form)
{
    std::string_view const alphabet = form == Base64Form::StandardPadded ? STANDARD : URL_SAFE;
    std::size_t const start = out.size();
    out.reserve(start + (bytes.size() + 2) / 3 * 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char byte : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(byte);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3f];
        }
    }
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 0x3f];
    if (form == Base64Form::StandardPadded)
        out.append((4 - (out.size() - start) % 4) % 4, '=');
}

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Form form)
{
    bool const padded = form == Base64Form::StandardPadded;
    auto const& decoding = padded ? STANDARD_DECODING : URL_SAFE_DECODING;
    if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1)
        return std::unexpected("invalid Base64 length " + std::to_string(text.size()));
    std::size_t body = text.size();
    if (padded) {
        // At most two "=", and only as the last characters.
        while (body > 0 && text.size() - body < 2 && text[body - 1] == '=')
            --body;
    }
    std::string out;
    out.reserve(body * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < body; ++i) {
        auto const value = decoding[static_cast<unsigned char>(text[i])];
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

} // namespace base
