/*
 * Reads regular files through an Fs under a byte cap. open_regular opens first and judges the
 * descriptor, so what was checked is also what gets read. read_to_cap enforces the cap again,
 * since the size seen at the check can be out of date. read_regular joins the two and closes the
 * descriptor.
 */
#include "fs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace file_io {

namespace {

constexpr std::size_t READ_CHUNK = 65'536;

// The raw errno is 0 here, which sets these refusals apart from errors passed on from a call.
base::Error refused(std::string_view code, std::string_view message, std::filesystem::path const& path)
{
    return base::Error { std::string(code), std::string(message), path.string(), 0 };
}

} // namespace

base::Result<int> open_regular(Fs& fs, std::filesystem::path const& path, std::uint64_t cap, FinalLink links)
{
    // c_str() would end at the embedded zero byte, so a name like "a", zero, "b" would open "a"
    // instead.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(fs_error("open", {}, EINVAL));
    // O_NONBLOCK keeps a FIFO without a writer from stalling the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int const flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == FinalLink::Refuse ? O_NOFOLLOW : 0);
    auto opened = fs.open(path, flags, 0);
    if (!opened) {
        int const err = opened.error().os_code;
        if (err == ELOOP && links == FinalLink::Refuse)
            return std::unexpected(refused(SYMLINK, "open: a symbolic link is not followed", path));
        // A socket cannot be opened at all.
        if (err == ENXIO)
            return std::unexpected(refused(NOT_REGULAR, "open: not a regular file", path));
        return std::unexpected(std::move(opened).error());
    }
    int const fd = *opened;
    auto st = fs.fstat(fd);
    // A failed fstat must be tested first, as the other conditions dereference its value.
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > cap) {
        (void)fs.close(fd);
        if (!st)
            return std::unexpected(std::move(st).error());
        if (!S_ISREG(st->st_mode))
            return std::unexpected(refused(NOT_REGULAR, "open: not a regular file", path));
        return std::unexpected(refused(TOO_LARGE, "open: file larger than allowed", path));
    }
    return fd;
}

base::Result<std::string> read_to_cap(Fs& fs, int fd, std::uint64_t cap)
{
    std::string content;
    auto const buffer = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
    // The one byte beyond the cap tells a file that grew after the look.
    std::uint64_t const limit = cap == UINT64_MAX ? cap : cap + 1;
    base::Result<void> failed;
    while (content.size() < limit) {
        // With a cap of 10 the limit is 11, so after 5 bytes the next read asks for at most 6.
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, limit - content.size()));
        auto got = fs.read(fd, std::span(buffer.get(), want));
        if (!got && got.error().code == INTERRUPTED)
            continue;
        if (!got) {
            failed = std::unexpected(std::move(got).error());
            break;
        }
        if (*got == 0)
            break;
        content.append(buffer.get(), *got);
    }
    if (!failed)
        return std::unexpected(std::move(failed).error());
    if (content.size() > cap)
        return std::unexpected(refused(TOO_LARGE, "read: file larger than allowed", {}));
    return content;
}

base::Result<std::string> read_regular(Fs& fs, std::filesystem::path const& path, std::uint64_t cap, FinalLink links)
{
    int const fd = TRY(open_regular(fs, path, cap, links));
    auto content = read_to_cap(fs, fd, cap);
    (void)fs.close(fd);
    // read_to_cap knows only the descriptor, so the path is added here.
    if (!content && content.error().context.empty())
        content.error().context = path.string();
    return content;
}

} // namespace file_io
