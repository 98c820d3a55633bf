/*
 * Puts a source tree in place over a target tree, working down from copy_tree_over. copy_entry
 * looks at one entry without following links: folders go to copy_folder, which calls copy_entry
 * again for what they hold, while files and links go to replace_with_sibling, which builds a
 * temporary beside the target and renames it over. Errors travel up as strings and the first one
 * ends the walk. A folder gets its mode and times after its contents, and the target's parent is
 * synced last.
 */
#include "update_helper/bundle_copy.h"

#include "fs/crash_safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace update_helper {

namespace {

using Failure = std::unexpected<std::string>;

constexpr std::size_t COPY_BLOCK_BYTES = 1 << 20;

std::string why(base::Error const& error)
{
    return error.message;
}

// The name lies in the target's own folder, so the rename stays within one directory. With process
// id 42, "/A/x" gives "/A/.x.orvex-new-42".
std::filesystem::path sibling_for(std::filesystem::path const& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".orvex-new-" + std::to_string(::getpid()));
}

// Access time first, then modification time, the order futimens and utimensat expect.
std::array<timespec, 2> times_of(struct stat const& info)
{
    return { info.st_atim, info.st_mtim };
}

// Copies from the current offsets until a read gives 0 bytes. Each read may fill up to 1 MiB, and
// just the *got bytes that arrived are written, since the rest of the buffer may hold an earlier
// block.
std::expected<void, std::string> copy_bytes(file_io::Fs& fs, int from, int to)
{
    std::vector<char> buffer(COPY_BLOCK_BYTES);
    for (;;) {
        auto got = fs.read(from, buffer);
        if (!got)
            return Failure(why(got.error()));
        if (*got == 0)
            return {};
        if (auto written = file_io::write_all(fs, to, std::string_view(buffer.data(), *got)); !written)
            return Failure(why(written.error()));
    }
}

// The temporary sibling made whole and durable; the caller renames it.
std::expected<void, std::string> write_sibling(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& sibling, struct stat const& info)
{
    // O_NOFOLLOW makes the open fail if the source has become a link since copy_entry looked at
    // it.
    auto in = fs.open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!in)
        return Failure(why(in.error()));
    // O_EXCL refuses a name that already exists, so the bytes land in a file created here. Mode
    // 0600 keeps it to the owner until the final mode is set below.
    auto out = fs.open(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out) {
        (void)fs.close(*in);
        return Failure(why(out.error()));
    }
    auto copied = copy_bytes(fs, *in, *out);
    (void)fs.close(*in);
    if (copied) {
        // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type bits
        // of st_mode.
        if (auto moded = fs.fchmod(*out, info.st_mode & 07777); !moded)
            copied = Failure(why(moded.error()));
    }
    // Times are set after the last write, because a write would move the modification time again.
    auto const times = times_of(info);
    if (copied && ::futimens(*out, times.data()) != 0)
        copied = Failure(std::string("futimens: ") + std::strerror(errno));
    if (copied) {
        // The sync comes after the bytes, mode and times and before the caller's rename, so the
        // target name does not come to point at data that could still be lost.
        if (auto synced = fs.fsync(*out); !synced)
            copied = Failure(why(synced.error()));
    }
    // The descriptor is closed on success and failure alike, but a close error counts only when
    // all before it worked, so the first failure is the one reported.
    if (auto closed = fs.close(*out); copied && !closed)
        copied = Failure(why(closed.error()));
    return copied;
}

// Makes a new link with the same text as the source link; the text is not resolved, so a relative
// or dangling link is copied as it stands.
std::expected<void, std::string> link_sibling(std::filesystem::path const& source, std::filesystem::path const& sibling,
    struct stat const& info)
{
    // The extra byte leaves room for the terminator and shows truncation: a 19-byte link gets a
    // buffer of 20, and a result of 20 means the text grew and is refused as ENAMETOOLONG. A size
    // of 0 falls back to PATH_MAX.
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
    auto const length = ::readlink(source.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        return Failure("readlink " + source.string() + ": " + std::strerror(length < 0 ? errno : ENAMETOOLONG));
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlink(target.data(), sibling.c_str()) != 0)
        return Failure("symlink " + sibling.string() + ": " + std::strerror(errno));
    // Setting a link's own times is best effort; a failure here does not fail the copy.
    auto const times = times_of(info);
    (void)::utimensat(AT_FDCWD, sibling.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    return {};
}

// Builds the new file or link under the sibling name, then renames it over the target. On failure
// the sibling is removed and the target keeps what it had.
std::expected<void, std::string> replace_with_sibling(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target, struct stat const& info)
{
    // A leftover under the same name is removed first, because both O_EXCL and symlink fail on an
    // existing name. Its absence is the usual case, so the result is ignored.
    auto const sibling = sibling_for(target);
    (void)fs.unlink(sibling);
    auto made = S_ISLNK(info.st_mode) ? link_sibling(source, sibling, info) : write_sibling(fs, source, sibling, info);
    if (made) {
        if (auto renamed = fs.rename(sibling, target); !renamed)
            made = Failure(why(renamed.error()));
    }
    if (!made)
        (void)fs.unlink(sibling);
    return made;
}

std::expected<void, std::string> copy_entry(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target);

// Makes sure a real folder stands at the target, copies the source's entries into it, then gives
// it the source's mode and times. Entries found only in the target are not touched.
std::expected<void, std::string> copy_folder(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target, struct stat const& info)
{
    auto existing = fs.lstat(target);
    bool present = existing.has_value();
    // A link where the new bundle has a folder is replaced, never followed;
    // a file there is the installed bundle's own and stops the copy.
    if (present && S_ISLNK(existing->st_mode)) {
        if (auto removed = fs.unlink(target); !removed)
            return Failure(why(removed.error()));
        present = false;
    }
    if (present && !S_ISDIR(existing->st_mode))
        return Failure(target.string() + " is in the way of a folder");
    if (!present) {
        // Mode 0700 lets the owner fill the folder even when the source folder is read-only; the
        // real mode comes at the end.
        if (auto made = fs.mkdir(target, 0700); !made)
            return Failure(why(made.error()));
        // The folder's own entry is durable before anything lands in it.
        if (auto synced = fs.sync_dir(target.parent_path()); !synced)
            return Failure(why(synced.error()));
    }
    auto names = fs.list_dir(source);
    if (!names)
        return Failure(why(names.error()));
    for (auto const& name : *names) {
        if (auto copied = copy_entry(fs, source / name, target / name); !copied)
            return copied;
    }
    // The renames and new entries made in the loop become durable here, before the folder's mode
    // and times are changed.
    if (auto synced = fs.sync_dir(target); !synced)
        return Failure(why(synced.error()));
    auto fd = fs.open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!fd)
        return Failure(why(fd.error()));
    // This has to follow the loop: a mode without write permission would stop new entries, and
    // each entry added would move the folder's modification time.
    auto moded = fs.fchmod(*fd, info.st_mode & 07777);
    auto const times = times_of(info);
    bool const timed = ::futimens(*fd, times.data()) == 0;
    (void)fs.close(*fd);
    if (!moded)
        return Failure(why(moded.error()));
    if (!timed)
        return Failure("futimens " + target.string() + ": " + std::strerror(errno));
    return {};
}

// Uses lstat, so a link is copied as a link even when it points to a folder. Sockets, pipes and
// devices end the copy with an error.
std::expected<void, std::string> copy_entry(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target)
{
    auto info = fs.lstat(source);
    if (!info)
        return Failure(why(info.error()));
    if (S_ISDIR(info->st_mode))
        return copy_folder(fs, source, target, *info);
    if (S_ISREG(info->st_mode) || S_ISLNK(info->st_mode)) {
        auto replaced = replace_with_sibling(fs, source, target, *info);
        if (!replaced)
            return Failure("cannot replace " + target.string() + ": " + replaced.error());
        return {};
    }
    return Failure("not a file, folder or link: " + source.string());
}

} // namespace

std::expected<void, std::string> copy_tree_over(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target)
{
    // A bare name such as "Orvex.app" has an empty parent path, which leaves no folder to sync, so
    // it is refused before anything is touched.
    if (target.parent_path().empty())
        return Failure("no folder holds " + target.string());
    if (auto copied = copy_entry(fs, source, target); !copied)
        return copied;
    // copy_folder syncs a folder's contents; this covers the top entry's own name when it was
    // renamed into place.
    if (auto synced = fs.sync_dir(target.parent_path()); !synced)
        return Failure(why(synced.error()));
    return {};
}

} // namespace update_helper
