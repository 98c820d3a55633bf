/*
 * Keeps issued references and their expiry times in two mutex-guarded maps, one holding only the
 * reference, the other also a file path that is handed out once. Expired entries leave when a
 * later reference is registered, not on a timer, so until then they still count in size(). The
 * caller passes in the time, which must come from the same clock as the expiry.
 */
#include "gateway/file_selection_broker/ref_registries.h"

#include "gateway/file_selection_broker/file_selection_broker.h"

#include <vector>

namespace file_selection_broker {

std::optional<std::string> SourceFileRefRegistry::register_ref(std::string const& reference, std::uint64_t expires_at,
    std::uint64_t now)
{
    std::lock_guard lock(m_mutex);
    // Sweeping before the duplicate test frees an expired reference for reuse: an entry with
    // expiry 100 is gone at now = 100.
    std::erase_if(m_expiries, [now](auto const& entry) { return is_expired(now, entry.second); });
    if (m_expiries.contains(reference))
        return "package.source_ref_conflict";
    m_expiries.emplace(reference, expires_at);
    return std::nullopt;
}

void SourceFileRefRegistry::unregister(std::string const& reference)
{
    std::lock_guard lock(m_mutex);
    m_expiries.erase(reference);
}

// The clock is not consulted, so an expired entry answers true until it is swept or unregistered.
bool SourceFileRefRegistry::contains(std::string const& reference) const
{
    std::lock_guard lock(m_mutex);
    return m_expiries.contains(reference);
}

std::size_t SourceFileRefRegistry::size() const
{
    std::lock_guard lock(m_mutex);
    return m_expiries.size();
}

namespace {
constexpr std::string_view PUBLISH_REGISTRY_UNAVAILABLE = "package.publish_ref_registry_unavailable";
}

std::optional<std::string> PackagePublishRefRegistry::register_ref(std::string const& reference,
    std::filesystem::path path, std::uint64_t expires_at, std::uint64_t now)
{
    std::lock_guard lock(m_mutex);
    if (m_failed)
        return std::string(PUBLISH_REGISTRY_UNAVAILABLE);
    try {
        for (auto entry = m_entries.begin(); entry != m_entries.end();) {
            if (!is_expired(now, entry->second.expires_at)) {
                ++entry;
                continue;
            }
            (void)m_fs.unlink(entry->second.path);
            // erase() hands back the next entry, so the loop must not also step forward here.
            entry = m_entries.erase(entry);
        }
        if (m_entries.contains(reference))
            return "package.source_ref_conflict";
        m_entries.emplace(reference, Entry { std::move(path), expires_at });
    } catch (...) {
        // A throw, such as a failed allocation, may come after some files were deleted. Nothing in
        // this class clears the flag, so later registrations and takes get the same code.
        m_failed = true;
        return std::string(PUBLISH_REGISTRY_UNAVAILABLE);
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> PackagePublishRefRegistry::take(std::string const& reference,
    std::uint64_t now)
{
    std::lock_guard lock(m_mutex);
    if (m_failed)
        return std::unexpected(std::string(PUBLISH_REGISTRY_UNAVAILABLE));
    auto found = m_entries.find(reference);
    if (found == m_entries.end())
        return std::unexpected("package.publish_ref_unavailable");
    // Moved out first, because erase() destroys the stored path. Erasing ahead of the expiry test
    // spends the reference in either case.
    Entry entry = std::move(found->second);
    m_entries.erase(found);
    if (is_expired(now, entry.expires_at)) {
        (void)m_fs.unlink(entry.path);
        return std::unexpected("package.publish_ref_expired");
    }
    return std::move(entry.path);
}

std::size_t PackagePublishRefRegistry::size()
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace file_selection_broker
