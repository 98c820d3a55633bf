#pragma once

// The bodies of the file-system plugin's operations. The shell has admitted
// the call, its paths included, before one runs; paths must be absolute.
// Bytes travel as lists of numbers, so whole-file reads are bounded.

#include "platform/operation_args.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <fstream>
#include <string>

namespace platform {

inline constexpr std::size_t MAX_WHOLE_FILE_BYTES = 16 * 1024 * 1024;

using FsResult = std::expected<nlohmann::json, std::string>;

// "plugin:fs|read_file" (bytes), "read_text_file", "write_file" {data,
// append}, "write_text_file" {text, append}, "exists", "read_dir"
// ([{name, isFile, isDirectory, isSymlink}]), "mkdir" {recursive}, "remove"
// {recursive}, "rename" and "copy_file" {from, to}, "stat", "lstat"
// ({isFile, isDirectory, isSymlink, size, mtime, mode, readonly}).
FsResult run_fs_operation(Arguments const& in);

// A file opened by "plugin:fs|open"; closed with it.
class OpenFile {
public:
    explicit OpenFile(int fd);
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    ~OpenFile();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// {path, read, write, append, truncate, create, createNew}: read alone when
// no mode is given.
std::expected<OpenFile, std::string> open_file(Arguments const& in);
// "plugin:fs|write" {rid, data}: answers the number of bytes written.
FsResult write_to_file(OpenFile& file, Arguments const& in);

// A text file read one line at a time ("plugin:fs|read_text_file_lines").
struct LineReader {
    std::ifstream in;
    std::string path;
};

std::expected<LineReader, std::string> start_reading_lines(Arguments const& in);
// The next line without its line break, or null past the last one.
FsResult next_line(LineReader& reader, Arguments const& in);

} // namespace platform
