/*
 * Hashes a byte string to 64 bits under a two-word key. The key seeds four words of state, each
 * whole block of eight bytes is mixed in, and a last block carries the leftover bytes and the
 * length. Further rounds then run before the four words are folded into one.
 */
#include "auth/nemora/siphash.h"

#include <bit>

namespace auth_nemora {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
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
    }

    void absorb(std::uint64_t m, int rounds)
    {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i)
            round();
        v0 ^= m;
    }
};

// Little-endian whatever the host's byte order; n is at most 8, since a ninth byte would shift by
// 64 bits.
std::uint64_t load_le(unsigned char const* p, std::size_t n)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
        value |= std::uint64_t(p[i]) << (8 * i);
    return value;
}

} // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c_rounds, int d_rounds)
{
    State s { k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL };
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(load_le(data + i, 8), c_rounds);
    // The length sets "a" apart from "a" plus a zero byte. For 11 bytes this block is 11 << 56
    // with bytes 8 to 10 below it.
    std::uint64_t last = std::uint64_t(bytes.size() & 0xFF) << 56;
    last |= load_le(data + whole, bytes.size() - whole);
    s.absorb(last, c_rounds);
    s.v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace auth_nemora
