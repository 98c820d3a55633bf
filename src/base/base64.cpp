/*
 * Turns bytes into Base64 text and back, with one alphabet and one decoding table for each form.
 * Encoding writes whole groups of three bytes, then a tail of one or two. Both decoders share one
 * routine that checks the length, sets the padding aside, decodes whole groups and then the tail.
 * It writes through a bare pointer, so its callers must provide the room and afterwards cut their
 * buffer to the size it returns.
 */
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
    // -1 marks a byte outside the alphabet; zero could not, being the value of "A".
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto STANDARD_DECODING = decoding_table(STANDARD);
constexpr auto URL_SAFE_DECODING = decoding_table(URL_SAFE);

} // namespace

void append_base64(std::string& out, std::string_view bytes, Base64Form form)
{
    bool const padded = form == Base64Form::StandardPadded;
    char const* alphabet = (padded ? STANDARD : URL_SAFE).data();
    auto const* in = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const groups = bytes.size() / 3;
    std::size_t const rest = bytes.size() % 3;
    std::size_t const start = out.size();
    // A tail of one or two bytes takes four characters padded, or one more than its bytes
    // unpadded: 4 bytes give 8 or 6. `bytes` must not view `out`, because `in` is already set and
    // this resize may move the buffer.
    out.resize(start + groups * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1));
    char* o = out.data() + start;
    for (std::size_t i = 0; i < groups; ++i, in += 3, o += 4) {
        std::uint32_t const v = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 0x3f];
        o[2] = alphabet[(v >> 6) & 0x3f];
        o[3] = alphabet[v & 0x3f];
    }
    if (rest == 0)
        return;
    // Missing bytes count as zero, which leaves the spare bits zero as the decoder demands.
    std::uint32_t const v = std::uint32_t(in[0]) << 16 | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 0x3f];
    if (rest == 2)
        o[2] = alphabet[(v >> 6) & 0x3f];
    else if (padded)
        o[2] = '=';
    if (padded)
        o[3] = '=';
}

std::string base64_encode(std::string_view bytes, Base64Form form)
{
    std::string out;
    append_base64(out, bytes, form);
    return out;
}

namespace {

// A tail of two or three characters holds one or two bytes: 7 characters give 3 + 2 = 5.
std::size_t decoded_size(std::size_t body)
{
    return body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1);
}

// Writes the bytes at `o`, which may be the text's own start: each group is
// read before its bytes are written, and they never pass the reading point.
std::expected<std::size_t, std::string> decode_into(std::string_view text, Base64Form form, char* o)
{
    bool const padded = form == Base64Form::StandardPadded;
    auto const& decoding = padded ? STANDARD_DECODING : URL_SAFE_DECODING;
    // Unpadded text cannot leave a single character over, as its six bits are less than a byte.
    if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1)
        return std::unexpected("invalid Base64 length " + std::to_string(text.size()));
    std::size_t body = text.size();
    // A third "=" stays in the body, where the table refuses it: "Q===" keeps "Q=" and fails at
    // offset 1.
    if (padded) {
        // At most two "=", and only as the last characters.
        while (body > 0 && text.size() - body < 2 && text[body - 1] == '=')
            --body;
    }
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    // The scan has no bound of its own, so a character outside the alphabet must lie at or after
    // `from`. In place it still reads the original text, because a group is written only after it
    // has passed.
    auto invalid_at = [&](std::size_t from) {
        while (decoding[in[from]] >= 0)
            ++from;
        return std::unexpected("invalid Base64 character at offset " + std::to_string(from));
    };
    std::size_t const groups = body / 4;
    std::size_t const rest = body % 4;
    if (rest == 1)
        return invalid_at(groups * 4);
    for (std::size_t i = 0; i < groups; ++i, o += 3) {
        std::size_t const at = i * 4;
        int const a = decoding[in[at]], b = decoding[in[at + 1]], c = decoding[in[at + 2]], d = decoding[in[at + 3]];
        // Valid values are 0 to 63, so the OR is negative exactly when one of the four is -1.
        if ((a | b | c | d) < 0)
            return invalid_at(at);
        std::uint32_t const v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>((v >> 8) & 0xff);
        o[2] = static_cast<char>(v & 0xff);
    }
    if (rest == 0)
        return decoded_size(body);
    std::size_t const at = groups * 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
        int const value = decoding[in[at + k]];
        if (value < 0)
            return invalid_at(at);
        v = v << 6 | std::uint32_t(value);
    }
    // 12 bits hold one byte, 18 bits two; what is left over must be zero.
    int const spare = rest == 2 ? 4 : 2;
    // "QQ" gives 16 << 6 | 16 = 1040, whose low four bits are zero, and shifting by four leaves
    // 65, "A". "QR" gives 1041 and is refused, so two texts of one form never decode to the same
    // bytes.
    if ((v & ((1u << spare) - 1)) != 0)
        return std::unexpected(std::string("invalid Base64 trailing bits"));
    v >>= spare;
    if (rest == 2) {
        o[0] = static_cast<char>(v & 0xff);
    } else {
        o[0] = static_cast<char>(v >> 8);
        o[1] = static_cast<char>(v & 0xff);
    }
    return decoded_size(body);
}

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Form form)
{
    // Sized for the unpadded length at most; trimmed once the real one is known.
    std::string out(decoded_size(text.size()), '\0');
    auto size = decode_into(text, form, out.data());
    if (!size)
        return std::unexpected(std::move(size.error()));
    out.resize(*size);
    return out;
}

std::expected<void, std::string> base64_decode_in_place(std::string& text, std::size_t offset, std::size_t length,
    Base64Form form)
{
    // Output starts at the front of `text` and gains three bytes for every four read, so it stays
    // behind the reading point for any offset. An offset past the end makes substr throw.
    auto size = decode_into(std::string_view(text).substr(offset, length), form, text.data());
    if (!size)
        return std::unexpected(std::move(size.error()));
    text.resize(*size);
    return {};
}

} // namespace base
