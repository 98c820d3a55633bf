/*
 * Chooses the directory for temporary files: TMPDIR as given, or else one named after the user id,
 * made if absent and then verified.
 */
#include "fs/private_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace file_io {

std::expected<std::filesystem::path, std::string> private_temp_dir_in(std::filesystem::path const& shared_root)
{
    std::filesystem::path const dir = shared_root / ("orvex-" + std::to_string(::getuid()));
    // An existing entry is no failure yet; the checks below judge it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected("lstat " + dir.string() + ": " + std::strerror(errno));
    // lstat shows a link as a link, so S_ISDIR refuses it. Mode 0755 passes, while 0770 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected("temporary directory is not private: " + dir.string());
    return dir;
}

std::expected<std::filesystem::path, std::string> per_user_temp_dir()
{
    if (char const* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
        return std::filesystem::path(tmpdir);
    return private_temp_dir_in("/tmp");
}

} // namespace file_io
