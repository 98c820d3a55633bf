#pragma once

// What the page has been granted of the local file system: files granted
// exactly, folders granted for reading with everything below them, and the
// one writable workspace root. A new process starts with nothing granted;
// nothing is kept on disk. One lock guards the whole.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

struct RendererFsAccessState {
    std::set<std::filesystem::path> allowed_files;
    std::set<std::filesystem::path> read_roots;
    std::optional<std::filesystem::path> workspace_root;
};

struct RendererFsAccess {
    std::mutex mutex;
    RendererFsAccessState state;
};
