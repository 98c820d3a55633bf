#include "renderer_fs/file_writes.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"
#include "fs/remove_tree_at.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ranges>

#include <nlohmann/json.hpp>

namespace renderer_fs {

namespace {

constexpr std::size_t COPY_BUFFER_BYTES = 1024 * 1024;

// The call's text with the system's error number, as the page is told it.
std::string error_text(base::Error const& error)
{
    if (error.os_code == 0)
        return error.message;
    return error.message + " (os error " + std::to_string(error.os_code) + ")";
}

bool exists_following_links(std::string_view text)
{
    struct stat st;
    return text.find('\0') == std::string_view::npos && ::stat(std::string(text).c_str(), &st) == 0;
}

// The existing entry, or the first existing ancestor made canonical with the
// missing names appended in the path's own order.
std::expected<std::filesystem::path, std::string> resolve_write_target(std::string_view text)
{
    if (exists_following_links(text) || text.find('\0') != std::string_view::npos)
        return normalize_existing_path(text);
    std::vector<std::string> missing;
    std::string at(text);
    while (!exists_following_links(at)) {
        auto name = final_name(at);
        auto parent = parent_text(at);
        if (!name || !parent)
            return std::unexpected(std::string("path parent is required"));
        missing.push_back(std::move(*name));
        at = std::move(*parent);
    }
    auto target = canonicalize(at);
    if (!target)
        return std::unexpected("resolve path parent failed: " + target.error());
    for (auto const& name : missing | std::views::reverse)
        *target /= name;
    return target;
}

// Syncs and closes a temporary file that `filled` says was written whole;
// any failure removes it again.
base::Result<void> finish_temp(file_io::Fs& fs, int fd, std::filesystem::path const& temp, base::Result<void> filled)
{
    if (filled)
        filled = fs.fsync(fd);
    auto closed = fs.close(fd);
    if (filled && !closed)
        filled = std::move(closed);
    if (!filled)
        (void)fs.unlink(temp);
    return filled;
}

// Creates `temp`, writes `bytes` and syncs it; on a failure the temporary
// file is removed again.
base::Result<void> write_synced_temp(file_io::Fs& fs, std::filesystem::path const& temp, std::string_view bytes)
{
    // A cloned tree may carry a link or a FIFO at the temporary name; such an
    // entry is removed, and the exclusive no-follow create never goes through
    // whatever takes its place meanwhile.
    if (auto st = fs.lstat(temp); st && !S_ISDIR(st->st_mode))
        (void)fs.unlink(temp);
    int const fd = TRY(fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    return finish_temp(fs, fd, temp, file_io::write_all(fs, fd, bytes));
}

// Streams the source into an exclusive new `temp` with the source's
// permission bits and syncs it; removes it again on a failure.
base::Result<void> copy_into_temp(file_io::Fs& fs, int source_fd, mode_t mode, std::filesystem::path const& temp)
{
    int const fd = TRY(fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    base::Result<void> outcome;
    std::vector<char> buffer(COPY_BUFFER_BYTES);
    while (outcome) {
        auto n = fs.read(source_fd, buffer);
        if (!n && n.error().code == file_io::INTERRUPTED)
            continue;
        if (!n) {
            outcome = std::unexpected(std::move(n).error());
        } else if (*n == 0) {
            break;
        } else {
            outcome = file_io::write_all(fs, fd, { buffer.data(), *n });
        }
    }
    if (outcome)
        outcome = fs.fchmod(fd, mode & 07777);
    return finish_temp(fs, fd, temp, std::move(outcome));
}

base::Result<void> copy_regular_file(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target)
{
    int const source_fd = TRY(fs.open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    auto copied = [&]() -> base::Result<void> {
        auto const st = TRY(fs.fstat(source_fd));
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(base::Error { std::string(file_io::IO_ERROR),
                "the source path is neither a regular file nor a symlink to a regular file", source.string() });
        }
        auto const temp = file_io::unique_temp_path_beside(target);
        TRY(copy_into_temp(fs, source_fd, st.st_mode, temp));
        file_io::crash_point(file_io::crash_points::BRIDGE_COPY_TEMP_SYNCED);
        if (auto renamed = fs.rename(temp, target); !renamed) {
            (void)fs.unlink(temp);
            return renamed;
        }
        // The copy is in place; a failed directory sync only leaves its
        // durability to the system.
        (void)fs.sync_dir(target.parent_path());
        return {};
    }();
    (void)fs.close(source_fd);
    return copied;
}

std::optional<std::string> delete_one(RendererFsAccess& access, std::string const& text)
{
    if (string_utils::trim(text).empty())
        return std::string(PATH_REQUIRED);
    auto name = final_name(text);
    if (!name)
        return std::string(PATH_REQUIRED);
    auto parent = canonicalize(*parent_text(text));
    if (!parent)
        return "resolve path parent failed: " + parent.error();
    std::filesystem::path const target = *parent / *name;
    if (auto allowed = check_renderer_write_rule(access, target); !allowed)
        return std::move(allowed.error());
    auto failed = [&](std::string const& error) { return "delete failed for " + text + ": " + error; };
    // A NUL would cut the name short at the system call.
    if (target.native().find('\0') != std::string::npos)
        return failed(os_error_text(EINVAL));
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0)
        return failed(os_error_text(errno));
    if (auto removed = file_io::remove_tree_nofollow(target); !removed)
        return failed(error_text(removed.error()));
    return std::nullopt;
}

} // namespace

std::expected<void, std::string> renderer_fs_write_file(
    file_io::Fs& fs, RendererFsAccess& access, std::string_view path, std::string_view bytes)
{
    std::string_view const trimmed = string_utils::trim(path);
    if (trimmed.empty())
        return std::unexpected(std::string(PATH_REQUIRED));
    auto const target = TRY(resolve_write_target(trimmed));
    TRY(check_renderer_write_rule(access, target));
    std::filesystem::path const dir = target.parent_path();
    if (dir.empty() || target == dir)
        return std::unexpected(std::string("target path parent is required"));
    if (auto made = file_io::create_directories(fs, dir, 0777); !made)
        return std::unexpected("create target dir failed: " + error_text(made.error()));

    auto const temp = dir / (string_utils::lossy_utf8(target.filename().native()) + ".tmp");
    if (auto written = write_synced_temp(fs, temp, bytes); !written)
        return std::unexpected("write file failed: " + error_text(written.error()));
    file_io::crash_point(file_io::crash_points::BRIDGE_WRITE_TEMP_SYNCED);

    if (auto first = fs.rename(temp, target); !first) {
        (void)fs.unlink(target);
        // Both renames failing leaves the temporary file as the only copy of
        // the new bytes, and perhaps of any bytes: it stays.
        if (auto retry = fs.rename(temp, target); !retry)
            return std::unexpected("rename file failed: " + error_text(first.error()) + " (retry: " + error_text(retry.error()) + ")");
    }
    file_io::crash_point(file_io::crash_points::BRIDGE_WRITE_RENAMED);
    // The new bytes are in place; a failed directory sync only leaves their
    // durability to the system.
    (void)fs.sync_dir(dir);
    return {};
}

std::expected<void, std::string> renderer_fs_copy_file(
    file_io::Fs& fs, RendererFsAccess& access, std::string_view from, std::string_view to)
{
    auto const source = TRY(ensure_renderer_read_access(access, from, AllowMissing::No));
    auto const target = TRY(ensure_renderer_write_access(access, to));
    if (auto copied = copy_regular_file(fs, source, target); !copied)
        return std::unexpected("copy file failed: " + error_text(copied.error()));
    return {};
}

std::vector<RendererFsDeleteOutcome> renderer_fs_delete_paths(
    RendererFsAccess& access, std::vector<std::string> const& paths)
{
    std::vector<RendererFsDeleteOutcome> outcomes;
    outcomes.reserve(paths.size());
    for (auto const& text : paths)
        outcomes.push_back({ text, delete_one(access, text) });
    return outcomes;
}

std::string delete_outcomes_json(std::vector<RendererFsDeleteOutcome> const& outcomes)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& outcome : outcomes) {
        list.push_back({ { "path", string_utils::lossy_utf8(outcome.path) }, { "ok", !outcome.error },
            { "error", outcome.error ? nlohmann::ordered_json(string_utils::lossy_utf8(*outcome.error)) : nullptr } });
    }
    return list.dump();
}

} // namespace renderer_fs
