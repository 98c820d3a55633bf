#pragma once

// The bodies of the file-system plugin's operations. The permission
// authority has admitted the call (paths included) before one runs; paths
// must be absolute.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// "fs.read_file" (bytes as numbers), "fs.read_text_file", "fs.write_file",
// "fs.write_text_file", "fs.exists", "fs.read_dir" ([{name,isFile,
// isDirectory,isSymlink}]), "fs.mkdir" ({recursive}), "fs.remove"
// ({recursive}), "fs.rename", "fs.copy_file", "fs.stat", "fs.lstat".
std::expected<nlohmann::json, std::string> run_fs_operation(std::string_view operation, nlohmann::json const& args);

} // namespace platform
