#include "template_package_broker/store/guarded_files.h"

#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace template_package_broker::import_transaction {

namespace {

constexpr std::size_t GUARDED_CHUNK = 65'536;

bool holds_nul(std::filesystem::path const& path) { return path.native().find('\0') != std::string::npos; }

// One read; an interrupted one is tried again.
base::Result<std::size_t> read_some(file_io::Fs& fs, int fd, std::span<char> buffer)
{
    while (true) {
        auto n = fs.read(fd, buffer);
        if (n || n.error().code != file_io::INTERRUPTED)
            return n;
    }
}

Result<int> open_looked_at(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap, struct stat const& looked);

Result<void> flush_open_directory(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto opened = fs.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd dir(fs, *opened);
    if (!fs.fsync(dir.get()))
        return fail(STAGE_FAILED);
    return {};
}

} // namespace

Result<void> require_directory(file_io::Fs& fs, std::filesystem::path const& path)
{
    if (holds_nul(path))
        return fail(PATH_INVALID);
    auto st = fs.lstat(path);
    if (!st)
        return fail(IMPORT_RECOVERY_REQUIRED);
    if (S_ISDIR(st->st_mode))
        return {};
    if (S_ISLNK(st->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    return fail(PATH_INVALID);
}

Result<void> ensure_directory(file_io::Fs& fs, std::filesystem::path const& path)
{
    if (holds_nul(path))
        return fail(PATH_INVALID);
    auto made = fs.mkdir(path, 0777);
    if (!made) {
        if (made.error().code == file_io::EXISTS)
            return require_directory(fs, path);
        return fail(STAGE_FAILED);
    }
    // Only a directory made here gets its bits set; the umask may have
    // taken more or less than 0700 leaves.
    auto opened = fs.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd dir(fs, *opened);
    if (!fs.fchmod(dir.get(), 0700))
        return fail(STAGE_FAILED);
    // The new name is durable only once its parent is flushed: a power cut
    // would otherwise take the directory and all that is below it.
    TRY(sync_directory(fs, path.parent_path()));
    return require_directory(fs, path);
}

Result<void> sync_directory(file_io::Fs& fs, std::filesystem::path const& path)
{
    TRY(require_directory(fs, path));
    return flush_open_directory(fs, path);
}

Result<void> sync_tree(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto names = fs.list_dir(path);
    if (!names)
        return fail(STAGE_FAILED);
    for (auto const& name : *names) {
        auto const entry = path / name;
        auto st = fs.lstat(entry);
        if (!st)
            return fail(STAGE_FAILED);
        if (S_ISDIR(st->st_mode)) {
            TRY(sync_tree(fs, entry));
        } else if (S_ISLNK(st->st_mode)) {
            return fail(SYMLINK_FORBIDDEN);
        } else if (S_ISREG(st->st_mode)) {
            OwnedFd file(fs, TRY(open_looked_at(fs, entry, SYNC_TREE_FILE_CAP, *st)));
            if (!fs.fsync(file.get()))
                return fail(STAGE_FAILED);
        } else {
            return fail(NON_REGULAR_FILE);
        }
    }
    return sync_directory(fs, path);
}

Result<void> rename_no_replace(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target)
{
    if (holds_nul(source) || holds_nul(target))
        return fail(PATH_INVALID);
    if (!fs.rename_noreplace(source, target))
        return fail(INSTALL_CONFLICT);
    return {};
}

Result<void> write_new(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes)
{
    if (holds_nul(path))
        return fail(STAGE_FAILED);
    auto opened = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd file(fs, *opened);
    while (!bytes.empty()) {
        auto written = fs.write(file.get(), bytes);
        if (!written || *written == 0)
            return fail(STAGE_FAILED);
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    if (!fs.fsync(file.get()))
        return fail(STAGE_FAILED);
    if (!fs.close(file.release()))
        return fail(STAGE_FAILED);
    return {};
}

Result<int> open_regular_file(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap)
{
    if (holds_nul(path))
        return fail(PATH_INVALID);
    auto st = fs.lstat(path);
    if (!st)
        return fail(IMPORT_RECOVERY_REQUIRED);
    return open_looked_at(fs, path, cap, *st);
}

namespace {

// open_regular_file after its first look, which sync_tree has just made.
// The first look's verdict; the open comes only after it passes.
Result<void> check_looked(struct stat const& st, std::uint64_t cap)
{
    if (S_ISLNK(st.st_mode))
        return fail(SYMLINK_FORBIDDEN);
    if (!S_ISREG(st.st_mode))
        return fail(NON_REGULAR_FILE);
    if (static_cast<std::uint64_t>(st.st_size) > cap)
        return fail(FILE_TOO_LARGE);
    return {};
}

// The second look, at what was opened; `size` gets the size it saw.
Result<int> check_opened(file_io::Fs& fs, base::Result<int> opened, std::uint64_t cap, std::uint64_t* size = nullptr)
{
    if (!opened)
        return fail(IMPORT_RECOVERY_REQUIRED);
    OwnedFd file(fs, *opened);
    auto again = fs.fstat(file.get());
    if (!again)
        return fail(IMPORT_RECOVERY_REQUIRED);
    if (!S_ISREG(again->st_mode) || static_cast<std::uint64_t>(again->st_size) > cap)
        return fail(FILE_TOO_LARGE);
    if (size)
        *size = static_cast<std::uint64_t>(again->st_size);
    return file.release();
}

constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Result<int> open_looked_at(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap, struct stat const& looked)
{
    TRY(check_looked(looked, cap));
    return check_opened(fs, fs.open(path, READ_FLAGS, 0), cap);
}

// `size_at_open`, when known, ends the reading once that much came in a
// short read, without one more read to see the end.
Result<std::string> read_open_regular(file_io::Fs& fs, int fd, std::uint64_t cap,
    std::optional<std::uint64_t> size_at_open = std::nullopt)
{
    std::string content;
    // Not zeroed first: most records read are a few hundred bytes, and a
    // listing reads a page of them.
    auto const buffer = std::make_unique_for_overwrite<char[]>(GUARDED_CHUNK);
    // The cap's one extra byte tells a file that grew after the open.
    std::uint64_t const limit = cap == UINT64_MAX ? cap : cap + 1;
    while (content.size() < limit) {
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(GUARDED_CHUNK, limit - content.size()));
        auto n = read_some(fs, fd, std::span(buffer.get(), want));
        if (!n)
            return fail(IMPORT_RECOVERY_REQUIRED);
        if (*n == 0)
            break;
        content.append(buffer.get(), *n);
        if (size_at_open && *n < want && content.size() == *size_at_open)
            break;
    }
    if (content.size() > cap)
        return fail(FILE_TOO_LARGE);
    return content;
}

} // namespace

Result<std::string> read_regular(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap)
{
    OwnedFd file(fs, TRY(open_regular_file(fs, path, cap)));
    return read_open_regular(fs, file.get(), cap);
}

namespace {

Result<int> open_regular_at(file_io::Fs& fs, int dirfd, std::string const& name, std::uint64_t cap, std::uint64_t* size)
{
    auto st = fs.fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st)
        return fail(IMPORT_RECOVERY_REQUIRED);
    TRY(check_looked(*st, cap));
    return check_opened(fs, fs.openat(dirfd, name, READ_FLAGS, 0), cap, size);
}

} // namespace

Result<std::string> read_regular_at(file_io::Fs& fs, int dirfd, std::string const& name, std::uint64_t cap)
{
    std::uint64_t size = 0;
    OwnedFd file(fs, TRY(open_regular_at(fs, dirfd, name, cap, &size)));
    return read_open_regular(fs, file.get(), cap, size);
}

Result<int> open_looked_at_at(file_io::Fs& fs, int dirfd, std::string const& name, std::uint64_t cap, struct stat const& looked)
{
    TRY(check_looked(looked, cap));
    return check_opened(fs, fs.openat(dirfd, name, READ_FLAGS, 0), cap);
}

Result<std::string_view> read_opened_regular(file_io::Fs& fs, int fd, std::uint64_t cap, std::string& buffer)
{
    auto const looked = fs.fstat(fd);
    if (!looked)
        return fail(IMPORT_RECOVERY_REQUIRED);
    TRY(check_looked(*looked, cap));
    auto const size = static_cast<std::uint64_t>(looked->st_size);
    std::uint64_t const limit = cap == UINT64_MAX ? cap : cap + 1;
    std::size_t got = 0;
    while (got < limit) {
        // Room for the size seen and one byte more, so a file that grew is
        // told by the read itself; doubled while it keeps growing.
        auto const room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(size + 1, 2 * got)));
        if (buffer.size() < room)
            buffer.resize(room);
        std::size_t const want = room - got;
        auto n = read_some(fs, fd, std::span(buffer.data() + got, want));
        if (!n)
            return fail(IMPORT_RECOVERY_REQUIRED);
        if (*n == 0)
            break;
        got += *n;
        if (*n < want && got == size)
            break;
    }
    if (got > cap)
        return fail(FILE_TOO_LARGE);
    return std::string_view(buffer.data(), got);
}

Result<RegularFileDigest> hash_regular(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap)
{
    OwnedFd file(fs, TRY(open_regular_file(fs, path, cap)));
    Sha256Stream hash;
    std::vector<char> buffer(GUARDED_CHUNK);
    std::uint64_t size = 0;
    while (true) {
        auto n = read_some(fs, file.get(), buffer);
        if (!n)
            return fail(IMPORT_RECOVERY_REQUIRED);
        if (*n == 0)
            break;
        size += *n;
        if (size > cap)
            return fail(FILE_TOO_LARGE);
        hash.update(std::string_view(buffer.data(), *n));
    }
    return RegularFileDigest { "sha256:" + hash.hex(), size };
}

} // namespace template_package_broker::import_transaction
