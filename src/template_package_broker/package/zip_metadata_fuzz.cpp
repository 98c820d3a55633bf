// libFuzzer target for the archive preflight: whatever the bytes claim, it
// answers success, "template.package.invalid_zip" or the header-count text,
// and the buffer form never reads outside the bytes (the sanitizer checks).

#include "template_package_broker/package/zip_metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    auto const outcome = zip_metadata::validate(std::span<char const>(reinterpret_cast<char const*>(data), size));
    if (!outcome && outcome.error() != zip_metadata::INVALID_ZIP
        && outcome.error() != "template.package.metadata_entry_count_exceeded:200001:200000")
        std::abort();
    return 0;
}
