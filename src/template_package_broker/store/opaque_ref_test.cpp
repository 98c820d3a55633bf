/*
 * Checks the shape of opaque references and that they stay unique when many threads make them at
 * once.
 */
#include "template_package_broker/store/opaque_ref.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace opaque_ref_test {

using template_package_broker::opaque_ref;

bool is_reference(std::string const& ref, std::string_view prefix)
{
    // 33 is the underscore plus 32 digits, so "mpr" gives 36 characters. The size is compared
    // first, which keeps the index at prefix.size() in range.
    if (ref.size() != prefix.size() + 33 || !ref.starts_with(prefix) || ref[prefix.size()] != '_')
        return false;
    for (char c : std::string_view(ref).substr(prefix.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

TEST(OpaqueRef, is_the_prefix_an_underscore_and_32_lowercase_hex_digits)
{
    // Over many references some half has leading zeros; the length must hold.
    for (std::string_view prefix : { "mpr", "import", "native_template_maintenance", "" }) {
        for (int i = 0; i < 2'000; ++i) {
            auto const ref = opaque_ref(prefix);
            ASSERT_TRUE(is_reference(ref, prefix)) << ref;
        }
    }
    EXPECT_NE(opaque_ref("mpr"), opaque_ref("mpr"));
}

TEST(OpaqueRef, a_million_made_on_eight_threads_never_repeat)
{
    constexpr int THREADS = 8;
    constexpr int EACH = 125'000;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&made, t] {
            made[t].reserve(EACH);
            for (int i = 0; i < EACH; ++i)
                made[t].push_back(opaque_ref("mpr"));
        });
    for (auto& thread : threads)
        thread.join();
    // Filled after the joins, on one thread; 8 times 125,000 references must leave 1,000,000
    // distinct entries.
    std::unordered_set<std::string> seen;
    seen.reserve(THREADS * EACH);
    for (auto const& refs : made)
        for (auto const& ref : refs)
            ASSERT_TRUE(seen.insert(ref).second) << "repeated " << ref;
    EXPECT_EQ(seen.size(), std::size_t(THREADS * EACH));
}

} // namespace opaque_ref_test
