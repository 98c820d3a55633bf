/*
 * Computes a 64-bit keyed hash. Four state words start from the two key halves, take in the input
 * eight bytes at a time, then a closing word with the leftover bytes and the length. The text
 * overload hashes the same bytes to the same value.
 */
#pragma once

// SipHash with its standard initialisation constants, C compression rounds
// and D finalisation rounds (2-4 is the published reference; the references
// use 1-3).

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<unsigned char const> bytes)
{
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    // Builds the word with the first byte lowest, whatever the machine's byte order or the data's
    // alignment.
    auto word_at = [&](std::size_t at, std::size_t count) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < count; ++i)
            word |= std::uint64_t(bytes[at + i]) << (8 * i);
        return word;
    };
    std::size_t const whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t const m = word_at(at, 8);
        v3 ^= m;
        for (int i = 0; i < C; ++i)
            round();
        v0 ^= m;
    }
    // At most seven bytes remain, which leaves the top byte for the length modulo 256. For 13
    // bytes, five fill bits 0 to 39 and 13 goes into bits 56 to 63. Empty input still gets this
    // word.
    std::uint64_t const last = word_at(whole, bytes.size() - whole) | (std::uint64_t(bytes.size() & 0xff) << 56);
    v3 ^= last;
    for (int i = 0; i < C; ++i)
        round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view text)
{
    return siphash<C, D>(k0, k1, std::span(reinterpret_cast<unsigned char const*>(text.data()), text.size()));
}

} // namespace base
