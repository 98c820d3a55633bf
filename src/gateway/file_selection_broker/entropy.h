#pragma once

// The randomness behind every short-lived reference the native side hands
// out: source-file references, and through them the template store's opaque
// identifiers. One process-wide counter and two fixed domain words; each hash
// is keyed per thread from the operating system's random source, so no lock
// is taken and two calls never share a key.

#include <atomic>
#include <cstdint>

namespace file_selection_broker {

// Each reference takes the value before one relaxed increment; starts at 0.
inline std::atomic<std::uint64_t> SOURCE_FILE_REF_COUNTER { 0 };

// The "high" and "low" words of a reference; fixed for the program's life.
inline constexpr std::uint64_t SOURCE_REF_HIGH_DOMAIN = 0x6f72766578736672; // "orvexsfr"
inline constexpr std::uint64_t SOURCE_REF_LOW_DOMAIN = 0x7265662d6c6f7721;  // "ref-low!"

// SipHash-1-3 over the domain word, the counter value, the wall-clock time in
// nanoseconds (128 bits), the process id and the thread id, little-endian,
// keyed by this thread's key; the key's first half is stepped after each use.
// Thread-safe; cannot fail.
std::uint64_t entropy_u64(std::uint64_t counter, std::uint64_t domain);

} // namespace file_selection_broker
