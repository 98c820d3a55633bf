#pragma once

// The figures the download's progress lines and records share: saturating
// counts, the decile that paces the reports and the texts of megabytes and
// percent. Pure; any thread.

#include <cstdint>
#include <string>

namespace updates {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// min(received × 100 ÷ total, 100) ÷ 10; total must not be 0.
std::uint64_t progress_decile(std::uint64_t received, std::uint64_t total);

// Two decimals of MiB ("12.50").
std::string megabytes_text(std::uint64_t bytes);

// One decimal of min(received ÷ total × 100, 100) ("42.0").
std::string percent_text(std::uint64_t received, std::uint64_t total);

// "<p.p>% (<x.xx>MB/<y.yy>MB)".
std::string progress_figures(std::uint64_t received, std::uint64_t total);

} // namespace updates
