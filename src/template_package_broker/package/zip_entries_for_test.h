/*
 * Reads a whole archive into memory so that tests can compare names, methods, modes and contents
 * in order.
 */
#pragma once

// Every entry of a written package zip, read back with the package reader.

#include "template_package_broker/package/package_zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zip_entries_for_test {

struct Written {
    std::string name;
    std::uint16_t method;
    std::optional<std::uint32_t> mode;
    std::string data;
};

inline std::vector<Written> read_back(std::filesystem::path const& archive)
{
    namespace package_zip = template_package_broker::package_zip;
    int const fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto zip = package_zip::Archive::open_fd(fd);
    ::close(fd);
    std::vector<Written> out;
    // If the archive cannot be opened the loop does not run and the result is empty, the same as
    // for an archive without entries. Each read passes 1u << 24, which is 16 MiB, as its last
    // argument.
    for (std::uint64_t i = 0; zip && i < zip->entry_count(); ++i) {
        auto const info = *zip->entry(i);
        auto entry = *zip->open(i);
        out.push_back({ info.raw_name, info.method, info.unix_mode, *package_zip::read_at_most(entry, info.size, 1u << 24) });
    }
    return out;
}

} // namespace zip_entries_for_test
