#pragma once

// A fresh directory for one test, removed with everything in it at the end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace file_io {

class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(ScopedTempDir const&) = delete;
    ScopedTempDir& operator=(ScopedTempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes a file directly, not through the seam under test, to set a test up.
void put_file(std::filesystem::path const& path, std::string_view content);

// What a test puts where a regular file is expected.
enum class SpecialFile { Fifo, Socket, Device };

// Makes a FIFO, a bound Unix socket (its socket closed) or a character device
// (the null device) at `path`; false when the system refuses, as it refuses
// a device to a process without the right to make one.
bool plant_special_file(std::filesystem::path const& path, SpecialFile kind);

// Runs `work` on a thread of its own and answers whether it returned within
// `limit`. When it did not, the FIFO at `fifo` is opened from both ends and
// drained until `work` returns, so a call waiting on it ends and the test
// can report the wait instead of hanging.
bool returns_within(std::function<void()> const& work, std::chrono::milliseconds limit, std::filesystem::path const& fifo);

// The names of the entries of `dir`, sorted.
std::vector<std::string> sorted_names_in(std::filesystem::path const& dir);

} // namespace file_io
