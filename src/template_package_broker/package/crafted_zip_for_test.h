/*
 * Turns a list of entries into the bytes of a ZIP archive: an optional stub, the local headers
 * with their data, the central directory and the end record. archive() fills the archive body and
 * the central directory side by side in one pass, so both headers of an entry take the same flags,
 * CRC and sizes, while names and offsets can be made to differ. package_entries() supplies such a
 * list for a whole package, with a manifest computed from the files by manifest_of().
 */
#pragma once

// Crafted ZIP archives for the package reader tests, built byte by byte at
// test time so each field can lie: sizes, CRCs, methods, flags, modes, names
// in the local and central headers, shared local headers and a stub before
// the archive. Deflate through zlib; nothing read from disk.

#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/digest.h"

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crafted_zip {

struct Entry {
    std::string name;
    std::string data;
    std::uint16_t method = 8; // 0 stored, 8 deflate, anything else copied as is
    // Replaces only the uncompressed size written in the headers; the data and its compressed size
    // stay true.
    std::optional<std::uint64_t> declared_size;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> unix_mode; // made on Unix with this mode
    bool encrypted = false;
    std::optional<std::string> local_name;
    // Points its central header at the local header of this earlier entry.
    std::optional<std::size_t> shares_local_of;
};

// Appends the lowest `bytes` bytes of value, least significant first, as ZIP fields need:
// 0x04034b50 in 4 bytes becomes 50 4B 03 04. Higher bytes are dropped silently.
inline void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

inline std::string raw_deflate(std::string const& data, int level = 6)
{
    z_stream stream {};
    // Negative window bits give a bare deflate stream without zlib header and checksum, which is
    // the form ZIP method 8 holds.
    deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound so that the single Z_FINISH call below has room for the whole
    // stream; the unused tail is cut off by total_out.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string archive(std::vector<Entry> const& entries, std::string const& stub = {})
{
    std::string out = stub;
    std::string central;
    std::vector<std::uint64_t> offsets;
    for (auto const& entry : entries) {
        std::string const stored = entry.method == 8 ? raw_deflate(entry.data) : entry.data;
        // ZIP defines the CRC over the uncompressed bytes, so it comes from entry.data and not
        // from `stored`.
        std::uint32_t const crc = entry.crc.value_or(
            static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<Bytef const*>(entry.data.data()), static_cast<uInt>(entry.data.size()))));
        std::uint64_t const size = entry.declared_size.value_or(entry.data.size());
        std::uint16_t const flags = entry.encrypted ? 1 : 0;
        std::uint64_t offset = out.size();
        // A sharing entry writes no local header or data of its own. `offsets` holds earlier
        // entries only, so an index to itself or a later entry throws std::out_of_range.
        if (entry.shares_local_of) {
            offset = offsets.at(*entry.shares_local_of);
        } else {
            std::string const& local_name = entry.local_name.value_or(entry.name);
            put(out, 0x04034b50, 4);
            put(out, 20, 2);
            put(out, flags, 2);
            put(out, entry.method, 2);
            put(out, 0, 2);
            // DOS date 0x0021 is 1 January 1980: year 0, month 1 in bits 5 to 8, day 1. A fixed
            // date keeps the output the same on each run.
            put(out, 0x0021, 2);
            put(out, crc, 4);
            put(out, stored.size(), 4);
            put(out, size, 4);
            put(out, local_name.size(), 2);
            put(out, 0, 2);
            out += local_name;
            out += stored;
        }
        // Pushed for sharing entries too, so that positions in `offsets` match positions in
        // `entries`.
        offsets.push_back(offset);
        put(central, 0x02014b50, 4);
        // The high byte names the host system, 3 for Unix, and the low byte is ZIP version 2.0.
        // Readers take the mode below as a Unix one only with that host.
        put(central, entry.unix_mode ? (3 << 8 | 20) : 20, 2);
        put(central, 20, 2);
        put(central, flags, 2);
        put(central, entry.method, 2);
        put(central, 0, 2);
        put(central, 0x0021, 2);
        put(central, crc, 4);
        put(central, stored.size(), 4);
        put(central, size, 4);
        put(central, entry.name.size(), 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        // The Unix mode sits in the upper 16 bits of the external attributes: a symlink mode of
        // 0120777 (0xA1FF) is written as 0xA1FF0000.
        put(central, entry.unix_mode ? static_cast<std::uint64_t>(*entry.unix_mode) << 16 : 0, 4);
        put(central, offset, 4);
        central += entry.name;
    }
    // Counted from the start of the string, stub included, just like the local header offsets.
    std::uint64_t const directory_at = out.size();
    out += central;
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, central.size(), 4);
    put(out, directory_at, 4);
    put(out, 0, 2);
    return out;
}

// A version 2 package of `files` (path → bytes) with its manifest first, or
// where `manifest_at` says; the manifest lists every file.
struct Package {
    std::map<std::string, std::string> files;
    std::size_t manifest_at = 0;
};

inline template_package_broker::TemplatePackageManifestV2 manifest_of(std::map<std::string, std::string> const& files)
{
    template_package_broker::TemplatePackageManifestV2 manifest;
    manifest.exported_at = 1'700'000'000'000;
    manifest.app_version = "3.14.0";
    for (auto const& [path, bytes] : files)
        manifest.files.push_back({ path, bytes.size(), template_package_broker::sha256_digest(bytes) });
    // Computed last, because the digest covers the complete file list.
    manifest.package_digest = *template_package_broker::canonical_package_digest(manifest.files, 1);
    return manifest;
}

inline std::vector<Entry> package_entries(Package const& package)
{
    std::vector<Entry> entries;
    for (auto const& [path, bytes] : package.files)
        entries.push_back({ .name = path, .data = bytes });
    Entry manifest { .name = "manifest.json", .data = *template_package_broker::write_manifest(manifest_of(package.files)) };
    // A position past the end is clamped: with two files, manifest_at 9 puts the manifest last, at
    // index 2.
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(package.manifest_at, entries.size())), manifest);
    return entries;
}

} // namespace crafted_zip
