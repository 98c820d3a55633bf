/*
 * Guards the map with a shared lock for lookups, which may overlap, and an exclusive one for
 * inserts.
 */
#include "app/dispatch/managed_states.h"

namespace app {

std::shared_ptr<void> ManagedStates::find(const void* id) const
{
    std::shared_lock lock(m_mutex);
    auto it = m_states.find(id);
    return it == m_states.end() ? nullptr : it->second;
}

bool ManagedStates::insert(const void* id, std::shared_ptr<void> state)
{
    std::unique_lock lock(m_mutex);
    return m_states.emplace(id, std::move(state)).second;
}

} // namespace app
