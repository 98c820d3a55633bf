#pragma once

// The two process-wide maps of issued references. Each lock is held for one
// whole operation (sweep, check and insert, or removal) and never while a
// frame is queued; the two are never locked together.
//
// Source references stand for the user's own files: the registry never owns
// or deletes one. Publish references stand for files the Gateway writes into
// the temporary directory: the registry owns each file until its reference
// is taken once, and deletes the files of expired entries.

#include "fs/fs.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace file_selection_broker {

class SourceFileRefRegistry {
public:
    // Expired entries are swept first. Error: "package.source_ref_conflict"
    // while the reference is live; nothing changes then.
    std::optional<std::string> register_ref(std::string const& reference, std::uint64_t expires_at, std::uint64_t now);
    void unregister(std::string const& reference);
    bool contains(std::string const& reference) const;
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_expiries;
};

class PackagePublishRefRegistry {
public:
    explicit PackagePublishRefRegistry(file_io::Fs& fs = file_io::default_fs())
        : m_fs(fs)
    {
    }

    // Expired entries are swept and their files deleted. Errors:
    // "package.publish_ref_registry_unavailable" (the path is dropped, its
    // file left alone), "package.source_ref_conflict".
    std::optional<std::string> register_ref(std::string const& reference, std::filesystem::path path,
        std::uint64_t expires_at, std::uint64_t now);
    // The path, now the caller's. Errors: "package.publish_ref_unavailable"
    // (never issued, taken or swept), "package.publish_ref_expired" (its file
    // deleted), "package.publish_ref_registry_unavailable". Sweeps nothing
    // else.
    std::expected<std::filesystem::path, std::string> take(std::string const& reference, std::uint64_t now);
    std::size_t size();

private:
    struct Entry {
        std::filesystem::path path;
        std::uint64_t expires_at = 0;
    };

    file_io::Fs& m_fs;
    std::mutex m_mutex;
    // Set when an operation broke off with a fault under the lock; the map
    // may be half changed, so nothing more is served from it.
    bool m_failed = false;
    std::map<std::string, Entry, std::less<>> m_entries;
};

namespace issued_source_ref_registry {
inline SourceFileRefRegistry REGISTRY;
}

namespace issued_package_publish_ref_registry {
inline PackagePublishRefRegistry REGISTRY;
}

} // namespace file_selection_broker
