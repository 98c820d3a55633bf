/*
 * Chooses the directory for temporary files: TMPDIR as it stands, or a directory named by user id
 * that is made or reused and then checked.
 */
#include "fs/user_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace file_io {

namespace {

base::Result<void> check_private(Fs& fs, std::filesystem::path const& dir)
{
    // lstat does not follow a link, so a link fails S_ISDIR even when it points to a directory.
    // Mode 0755 passes; 0770 fails on the group write bit.
    auto const status = TRY(fs.lstat(dir));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(base::Error { std::string(NOT_PRIVATE), "temporary directory is not private: " + dir.string(), dir.string() });
    return {};
}

} // namespace

base::Result<std::filesystem::path> user_temp_dir(Fs& fs)
{
    if (char const* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
        return std::filesystem::path(tmpdir);
    std::filesystem::path const dir = std::filesystem::path(P_tmpdir) / ("orvex-" + std::to_string(::getuid()));
    // EXISTS is the normal answer from the second call on.
    if (auto made = fs.mkdir(dir, 0700); !made && made.error().code != EXISTS)
        return std::unexpected(std::move(made).error());
    TRY(check_private(fs, dir));
    return dir;
}

std::string error_text(base::Error const& error)
{
    if (error.context.empty())
        return error.message;
    return error.message + " (" + error.context + ")";
}

} // namespace file_io
