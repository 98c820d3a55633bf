#include "template_package_broker/execution/prepared_cleanup.h"

#include "template_package_broker/package/managed_packages.h"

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
        // Out of the map under its lock, one lookup each; the trees go after
        // it is released, since nobody can find an entry once it is out, and
        // every other request's map operation would queue behind a removal.
        std::vector<std::shared_ptr<ManagedPackage const>> taken;
        {
            std::lock_guard lock(m_state->managed_mutex);
            for (auto const& reference : m_refs) {
                if (m_keep && reference == m_refs.back())
                    continue;
                auto const found = m_state->managed.find(reference);
                if (found != m_state->managed.end()) {
                    taken.push_back(found->second);
                    m_state->managed.erase(found);
                }
            }
        }
        for (auto const& entry : taken) {
            // A snapshot's tree lives in the guard's directory.
            if (entry && entry->expiry != NEVER_EXPIRES)
                (void)file_io::remove_tree(m_fs, entry->directory);
        }
        for (auto const& reference : m_refs) {
            if (m_keep && reference == m_refs.back())
                continue;
            // Written by the snapshot copy even where the entry is gone.
            if (m_data_dir)
                (void)m_fs.unlink(*m_data_dir / "template-package-broker" / "managed" / (reference + ".json"));
        }
    }
    if (!m_keep && m_directory)
        (void)file_io::remove_tree(m_fs, *m_directory);
}

} // namespace template_package_broker::execution
