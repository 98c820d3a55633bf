/*
 * Checks the shared siphash template against fixed vectors, then that entropy_u64 gives distinct
 * values when its arguments repeat.
 */
#include "gateway/file_selection_broker/entropy.h"
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace entropy_test {

using base::siphash;

// The published SipHash-2-4 vectors: key 00..0f, message 00..(n-1). The 1-3
// variant differs only in its round counts, so the shared code is checked here.
TEST(Siphash, matches_the_published_2_4_vectors)
{
    // Key bytes 00..07 and 08..0f read as little-endian words, hence the descending digits.
    std::uint64_t const k0 = 0x0706050403020100ULL;
    std::uint64_t const k1 = 0x0f0e0d0c0b0a0908ULL;
    std::array<unsigned char, 15> message {};
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i);
    // Lengths 0, 1 and 15 cover an empty message, a lone tail byte, and one full 8-byte block with
    // a 7-byte tail.
    EXPECT_EQ((siphash<2, 4>(k0, k1, std::span(message).first(0))), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((siphash<2, 4>(k0, k1, std::span(message).first(1))), 0x74f839c593dc67fdULL);
    EXPECT_EQ((siphash<2, 4>(k0, k1, message)), 0xa129ca6149be45e5ULL);
}

TEST(Entropy, two_calls_with_the_same_inputs_differ_and_the_domains_differ)
{
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 100; ++i) {
        seen.insert(file_selection_broker::entropy_u64(7, file_selection_broker::SOURCE_REF_HIGH_DOMAIN));
        seen.insert(file_selection_broker::entropy_u64(7, file_selection_broker::SOURCE_REF_LOW_DOMAIN));
    }
    // 100 rounds of two domains make 200 values; one repeat would shrink the set.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_NE(file_selection_broker::SOURCE_REF_HIGH_DOMAIN, file_selection_broker::SOURCE_REF_LOW_DOMAIN);
}

} // namespace entropy_test
