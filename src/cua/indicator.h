#pragma once

// The click-indicator program other processes run with a screen point: its
// source is part of the application and is compiled once into a fixed
// folder of the user's home, through the host runner (which reads the
// compiler's command line back for this desktop). A program once there is
// never rebuilt; without a compiler there is none and the next start tries
// again. Nothing here logs or fails.

#include "fs/fs.h"
#include "open_paths/runner.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace cua_actions {

inline constexpr std::string_view INDICATOR_PROGRAM = "orvex-click-indicator";
inline constexpr std::string_view INDICATOR_SOURCE_NAME = "orvex-click-indicator.swift";

std::string_view indicator_source();

// Where the folder lies: HOME, else the user database's home; none without
// either, and then the per-user private temporary folder is used.
std::optional<std::filesystem::path> indicator_home();

// "<root>/Library/Application Support/io.orvex.beta", made with its parents
// (mode 0777, a failure ignored). Under a shared root: none when the folder
// or a program in it belongs to another user or others may write to it.
std::optional<std::filesystem::path> indicator_dir_under(
    std::filesystem::path const& root, bool shared, file_io::Fs& fs = file_io::default_fs());
std::optional<std::filesystem::path> indicator_dir(file_io::Fs& fs = file_io::default_fs());

// Builds the program into `dir` when nothing is at its path (a dangling
// link included).
void build_indicator_in(std::filesystem::path const& dir, open_paths::Runner& runner, file_io::Fs& fs = file_io::default_fs());

void ensure_indicator_binary(open_paths::Runner& runner = open_paths::host_runner(), file_io::Fs& fs = file_io::default_fs());

} // namespace cua_actions
