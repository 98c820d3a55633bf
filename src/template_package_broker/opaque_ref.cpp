/*
 * Builds a reference from the prefix, an underscore and 32 lower-case hex digits, made by passing
 * one counter value through two entropy domains.
 */
#include "template_package_broker/opaque_ref.h"

#include "gateway/file_selection_broker/entropy.h"

#include <cstdio>

namespace template_package_broker {

std::string opaque_ref(std::string_view prefix)
{
    namespace broker = file_selection_broker;
    // Relaxed order is enough: only the atomic increment matters, so concurrent calls get
    // different counter values.
    std::uint64_t const counter = broker::SOURCE_FILE_REF_COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t const high = broker::entropy_u64(counter, broker::SOURCE_REF_HIGH_DOMAIN);
    std::uint64_t const low = broker::entropy_u64(counter, broker::SOURCE_REF_LOW_DOMAIN);
    // 32 digits plus the terminating NUL, which the append below leaves out.
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(high),
        static_cast<unsigned long long>(low));
    std::string ref;
    ref.reserve(prefix.size() + 33);
    ref.append(prefix).append("_").append(digits, 32);
    return ref;
}

} // namespace template_package_broker
