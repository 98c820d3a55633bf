/*
 * Overflow-safe arithmetic and text formatting behind the download progress: sums and products
 * stop at the largest 64-bit value instead of wrapping, and the percentage and its decile are
 * built on top of them.
 */
#include "updates/download_figures.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace updates {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Comparing against max - b finds the overflow without first computing the sum that would
    // wrap.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

std::uint64_t progress_decile(std::uint64_t received, std::uint64_t total)
{
    // For 3 of 4 bytes this is 75, then 7; a finished download gives 10.
    return std::min<std::uint64_t>(saturating_mul(received, 100) / total, 100) / 10;
}

std::string megabytes_text(std::uint64_t bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1'048'576.0);
    return text;
}

std::string percent_text(std::uint64_t received, std::uint64_t total)
{
    double const percent = std::min(static_cast<double>(received) / static_cast<double>(total) * 100.0, 100.0);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", percent);
    return text;
}

std::string progress_figures(std::uint64_t received, std::uint64_t total)
{
    return percent_text(received, total) + "% (" + megabytes_text(received) + "MB/" + megabytes_text(total) + "MB)";
}

} // namespace updates
