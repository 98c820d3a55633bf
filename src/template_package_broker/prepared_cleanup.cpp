#include "template_package_broker/prepared_cleanup.h"

#include "template_package_broker/managed_packages.h"

namespace template_package_broker::execution {

PreparedCleanup::PreparedCleanup(
    file_io::Fs& fs, TemplatePackageBrokerState* state, std::optional<std::filesystem::path> data_dir)
    : m_fs(fs)
    , m_state(state)
    , m_data_dir(std::move(data_dir))
{
}

PreparedCleanup::~PreparedCleanup()
{
    if (m_state != nullptr) {
        // Held over the staged trees' removal too, so no one finds an entry
        // whose tree is half gone.
        std::lock_guard lock(m_state->managed_mutex);
        for (auto const& reference : m_refs) {
            if (m_keep && reference == m_refs.back())
                continue;
            auto const found = m_state->managed.find(reference);
            if (found != m_state->managed.end()) {
                auto const entry = found->second;
                m_state->managed.erase(found);
                // A snapshot's tree lives in the guard's directory.
                if (entry && entry->expiry != NEVER_EXPIRES)
                    (void)file_io::remove_tree(m_fs, entry->directory);
            }
            // Written by the snapshot copy even where the entry is gone.
            if (m_data_dir)
                (void)m_fs.unlink(*m_data_dir / "template-package-broker" / "managed" / (reference + ".json"));
        }
    }
    if (!m_keep && m_directory)
        (void)file_io::remove_tree(m_fs, *m_directory);
}

} // namespace template_package_broker::execution
