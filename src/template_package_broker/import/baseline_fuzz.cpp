// libFuzzer target: the input read as a stored import baseline and, when it
// reads, held to the value checks of its verification. Neither may crash;
// files that pass are strictly increasing with well-formed digests, and the
// canonical bytes of what was read read back to the same bytes, so the
// digest a verification compares is stable.

#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/store/digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    using import_baseline::read_import_baseline;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const baseline = read_import_baseline(text);
    if (!baseline)
        return 0;
    if (import_baseline::check_baseline_files(baseline->files)) {
        for (std::size_t i = 0; i < baseline->files.size(); ++i) {
            if (!is_sha256_digest(baseline->files[i].sha256))
                std::abort();
            if (i > 0 && !(baseline->files[i - 1].path < baseline->files[i].path))
                std::abort();
        }
    }
    auto const bytes = import_baseline::canonical_bytes(*baseline);
    if (!bytes)
        return 0;
    auto const again = read_import_baseline(*bytes);
    if (!again || import_baseline::canonical_bytes(*again) != bytes)
        std::abort();
    return 0;
}
