#pragma once

// The preflight of a package archive's end-of-central-directory metadata,
// run before any ZIP reader sees the archive: with a few bounded reads it
// proves the central directory lies where the end record says, is well
// formed and holds exactly the declared number of headers, at most 200,000.
// It reads nothing but the raw records: no decompression, no local headers,
// no names. One form over an open file, one over bytes in memory; both
// answer alike. No state beyond the call.

#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace template_package_broker::zip_metadata {

inline constexpr std::string_view INVALID_ZIP = "template.package.invalid_zip";
inline constexpr std::uint64_t TAIL_WINDOW = 65'557;
inline constexpr std::uint64_t MAX_CENTRAL_HEADERS = 200'000;

// "template.package.invalid_zip".
std::string invalid();

// The open file `fd`, left at offset 0 on success. INVALID_ZIP, or
// "template.package.metadata_entry_count_exceeded:200001:200000".
[[nodiscard]] Result<void> validate(int fd);

// The same over an archive held in memory.
[[nodiscard]] Result<void> validate(std::span<char const> bytes);

} // namespace template_package_broker::zip_metadata
