#pragma once

// Managed states: one shared value per type, registered by the setup step and
// handed to every command that declares it. Keys are the types themselves, so
// the table can name a state whose type is only declared, not yet defined.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace app {

namespace detail {
template <class T>
inline constexpr char STATE_TAG = 0;
}

// A state type as the command table refers to it: an identity that needs no
// complete type, and the name the manifest shows.
struct StateKey {
    const void* id = nullptr;
    std::string_view type_name;

    bool operator==(const StateKey& other) const { return id == other.id; }
};

template <class T>
constexpr StateKey state_key(std::string_view type_name)
{
    return StateKey { &detail::STATE_TAG<T>, type_name };
}

// Thread-safe: the lock is held for one map operation. A state lives as long
// as the registry; registering a type twice keeps the first state.
class ManagedStates {
public:
    template <class T>
    bool manage(std::shared_ptr<T> state)
    {
        return insert(&detail::STATE_TAG<T>, std::static_pointer_cast<void>(std::move(state)));
    }

    template <class T>
    std::shared_ptr<T> get() const
    {
        return std::static_pointer_cast<T>(find(&detail::STATE_TAG<T>));
    }

    // By key, for callers that hold only the key of a state's type.
    bool manage(StateKey key, std::shared_ptr<void> state) { return insert(key.id, std::move(state)); }

    // The state registered under the key, or null.
    std::shared_ptr<void> find(const void* id) const;

private:
    bool insert(const void* id, std::shared_ptr<void> state);

    mutable std::shared_mutex m_mutex;
    std::unordered_map<const void*, std::shared_ptr<void>> m_states;
};

} // namespace app
