/*
 * Checks the byte array writer in two ways: a JSON parser must read back all 256 byte values, and
 * short arrays must match their expected text exactly, so that stray spaces or separators show.
 */
#include "base/byte_array_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

TEST(ByteArrayJson, every_value_reads_back_as_the_same_number)
{
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto const parsed = nlohmann::json::parse(base::byte_array_json(all));
    EXPECT_EQ(parsed.get<std::vector<int>>(), std::vector<int>(all.begin(), all.end()));
}

TEST(ByteArrayJson, arrays_are_exact_and_appended)
{
    struct Row {
        std::vector<std::uint8_t> bytes;
        char const* text;
    } const rows[] = {
        { {}, "[]" },
        { { 0 }, "[0]" },
        { { 9, 10, 99, 100, 255 }, "[9,10,99,100,255]" },
        { { 7, 7 }, "[7,7]" },
    };
    for (auto const& row : rows) {
        // Text already in the buffer must still stand before the array after the call.
        std::string out = "x:";
        base::append_byte_array_json(out, row.bytes);
        EXPECT_EQ(out, std::string("x:") + row.text);
    }
}

} // namespace
