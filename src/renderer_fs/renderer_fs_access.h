#pragma once

// What the page has been granted of the local file system: files granted
// exactly, folders granted for reading with everything below them, and the
// one writable workspace root. A new process starts with nothing granted;
// nothing is kept on disk. One lock guards the whole and is held only for one
// test or insertion, never across file I/O. A holder that ends by an
// exception breaks the lock: from then on every operation fails with
// ACCESS_LOCK_POISONED and changes nothing.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

// Every path here is canonical.
struct RendererFsAccessState {
    std::unordered_set<std::filesystem::path> allowed_files;
    std::unordered_set<std::filesystem::path> read_roots;
    std::optional<std::filesystem::path> workspace_root;
};

struct RendererFsAccess {
    std::mutex mutex;
    bool poisoned = false;
    RendererFsAccessState state;
};

namespace renderer_fs {

inline constexpr std::string_view ACCESS_LOCK_POISONED = "renderer fs access lock poisoned";

// Runs `fn(state)` under the lock and answers what it returns, or
// ACCESS_LOCK_POISONED without running it once the lock is broken. An
// exception from `fn` breaks the lock and goes on to the caller.
template <typename F>
auto with_access_state(RendererFsAccess& access, F&& fn)
    -> std::expected<std::invoke_result_t<F&, RendererFsAccessState&>, std::string>
{
    std::lock_guard lock(access.mutex);
    if (access.poisoned)
        return std::unexpected(std::string(ACCESS_LOCK_POISONED));
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, RendererFsAccessState&>>) {
            fn(access.state);
            return {};
        } else {
            return fn(access.state);
        }
    } catch (...) {
        access.poisoned = true;
        throw;
    }
}

} // namespace renderer_fs
