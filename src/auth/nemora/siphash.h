#pragma once

// SipHash with a chosen number of compression and finalisation rounds
// (SipHash-1-3 for the retry jitter), over a 128-bit key given as two
// little-endian halves. Pure and thread-safe.

#include <cstdint>
#include <string_view>

namespace auth_nemora {

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c_rounds, int d_rounds);

inline std::uint64_t siphash_1_3(std::string_view bytes)
{
    return siphash(0, 0, bytes, 1, 3);
}

} // namespace auth_nemora
