/*
 * Chooses the folder for the helper program, makes it, and compiles the embedded source there if
 * the program's path is free. ensure_indicator_binary runs the whole chain: home folder or private
 * temporary folder, ownership check for the latter, then the build. Failures end the chain
 * quietly.
 */
#include "cua/indicator.h"

#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "fs/private_temp_dir.h"
#include "logging/app_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace cua_actions {

namespace {

constexpr std::string_view INDICATOR_FOLDER = "Library/Application Support/io.orvex.beta";

// Nobody else could have planted or could swap what lies there.
bool ours_alone(file_io::Fs& fs, std::filesystem::path const& path)
{
    // lstat judges a link itself, not its target; on Linux a link reports mode 0777 and is
    // therefore refused.
    auto st = fs.lstat(path);
    if (!st)
        return true;
    return st->st_uid == ::getuid() && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::optional<std::filesystem::path> indicator_home()
{
    // An empty HOME counts as unset.
    if (char const* set = std::getenv("HOME"); set && *set)
        return std::filesystem::path(set);
    return logging::user_database_home_dir();
}

std::optional<std::filesystem::path> indicator_dir_under(std::filesystem::path const& root, bool shared, file_io::Fs& fs)
{
    std::filesystem::path const dir = root / INDICATOR_FOLDER;
    (void)file_io::create_directories(fs, dir, 0777);
    // Checked after creation, so a folder that already existed is judged too.
    if (shared && (!ours_alone(fs, dir) || !ours_alone(fs, dir / INDICATOR_PROGRAM)))
        return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> indicator_dir(file_io::Fs& fs)
{
    if (auto const home = indicator_home())
        return indicator_dir_under(*home, false, fs);
    // Never the shared /tmp, where the folders above the program are anyone's.
    auto const temporary = file_io::per_user_temp_dir();
    if (!temporary)
        return std::nullopt;
    return indicator_dir_under(*temporary, true, fs);
}

void build_indicator_in(std::filesystem::path const& dir, open_paths::Runner& runner, file_io::Fs& fs)
{
    std::filesystem::path const program = dir / INDICATOR_PROGRAM;
    if (fs.lstat(program))
        return;
    // The source exists only while the compiler runs. Results are ignored: a failed build leaves
    // the path free, and the next call tries again.
    std::filesystem::path const source = dir / INDICATOR_SOURCE_NAME;
    (void)file_io::write_file(fs, source, indicator_source(), 0644);
    (void)runner.run({ "swiftc", "-O", "-o", program.string(), source.string() });
    (void)fs.unlink(source);
}

void ensure_indicator_binary(open_paths::Runner& runner, file_io::Fs& fs)
{
    if (auto const dir = indicator_dir(fs))
        build_indicator_in(*dir, runner, fs);
}

} // namespace cua_actions
