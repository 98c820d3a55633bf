/*
 * Walks a package tree through directory descriptors and turns it either into an inventory of
 * sizes and digests or into a zip. Both uses share one recursive walk that hands each regular file
 * to a callback, so links, special files and bad paths are refused alike. The zip takes two
 * passes: the files found are sorted and deflated into a new archive, which is then reopened and,
 * if some entry deflates past the ratio limit, written again under a temporary name and renamed
 * into place. The first error met ends the work and is returned through TRY.
 */
#include "template_package_broker/package/package_writer.h"

#include "base/error.h"
#include "base/string_utils.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/owned_fd.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/store_paths.h"
#include "zip_archive/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace template_package_broker {

namespace {

constexpr std::uint64_t RATIO_LIMIT = 100;

// A regular file met by the walk: its package path, and its name below its
// directory, which the walk holds open as `dirfd`. The full path is only
// put together where a caller needs it.
struct FoundFile {
    // These are references into the walk's locals, so a callback that keeps a path or name has to
    // copy it before returning.
    std::string const& relative;
    std::filesystem::path const& directory;
    int dirfd;
    std::string const& name;
};

using RegularFile = std::function<Result<void>(FoundFile const&)>;

// An entry's package path. `prefix` is the directory's path below the root
// as joined so far, when the walk started at the root; otherwise the path
// is taken apart from the root again.
Result<std::string> entry_package_path(std::filesystem::path const& root, std::optional<std::string> const& prefix,
    std::filesystem::path const& directory, std::string const& name)
{
    if (!prefix)
        return relative_package_path(root, directory / name);
    // The name is checked alone, since the prefix was built from names that passed this test on
    // the way down.
    if (!string_utils::is_valid_utf8(name))
        return fail(PATH_INVALID);
    // At the root the prefix is empty and the name stands alone, so no leading slash appears;
    // below it `attachments` and `a.txt` join to `attachments/a.txt`. The 16 is the depth limit:
    // fifteen directories and a file pass, one more level fails.
    return package_path::normalize_package_path(prefix->empty() ? name : *prefix + "/" + name, 16);
}

// Steps C.1 and C.2: the tree in listing order, links and special files
// refused, each regular file handed on with its package path. Entries are
// looked at through their directory's descriptor, so a directory swapped for
// a link half-way is never entered.
Result<void> visit_below(file_io::Fs& fs, std::filesystem::path const& root, std::filesystem::path const& directory,
    int dirfd, std::optional<std::string> const& prefix, RegularFile const& on_file)
{
    auto const names = fs.list_dir_at(dirfd);
    if (!names)
        return fail(STAGE_FAILED);
    for (auto const& name : *names) {
        TRY(execution_cancel::check());
        // AT_SYMLINK_NOFOLLOW reports a link as itself and not as its target; without it the
        // S_ISLNK branch would never be taken.
        auto const st = fs.fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
        if (!st)
            return fail(STAGE_FAILED);
        if (S_ISDIR(st->st_mode)) {
            // The path itself is dropped. The call is made so that a bad directory name fails the
            // walk even when the directory is empty and no file below it would bring the name up.
            TRY(entry_package_path(root, prefix, directory, name));
            TRY(execution_cancel::check());
            // A name that stopped being a directory after fstatat fails to open here and is
            // reported as STAGE_FAILED, not as a link or special file.
            auto const opened = fs.openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (!opened)
                return fail(STAGE_FAILED);
            OwnedFd child(fs, *opened);
            // The joined path, not its normal form, is what the next level
            // extends, as taking the path apart from the root would give.
            std::optional<std::string> below;
            // Without a prefix `below` stays unset, so the whole subtree keeps taking its paths
            // apart from the root.
            if (prefix)
                below = prefix->empty() ? name : *prefix + "/" + name;
            TRY(visit_below(fs, root, directory / name, child.get(), below, on_file));
        } else if (S_ISLNK(st->st_mode)) {
            return fail(SYMLINK_FORBIDDEN);
        } else if (!S_ISREG(st->st_mode)) {
            return fail(NON_REGULAR_FILE);
        } else {
            auto const relative = TRY(entry_package_path(root, prefix, directory, name));
            // An error from the callback ends the walk; files handed on earlier are not taken
            // back.
            TRY(on_file(FoundFile { relative, directory, dirfd, name }));
        }
    }
    return {};
}

Result<void> visit_files(file_io::Fs& fs, std::filesystem::path const& root, std::filesystem::path const& directory,
    RegularFile const& on_file)
{
    TRY(execution_cancel::check());
    // The starting directory is opened as named, as listing it by path did.
    auto const opened = fs.openat(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd top(fs, *opened);
    // Only a start at the root gets a prefix, the empty one. The spelled paths are compared, so
    // `/p` and `/p/` count as different, and such a start goes through relative_package_path
    // instead.
    std::optional<std::string> prefix;
    if (directory.native() == root.native())
        prefix.emplace();
    return visit_below(fs, root, directory, top.get(), prefix, on_file);
}

// A plain file's size and digest read through the cancellable copy, stopped
// as soon as it passes the per-file limit.
Result<TemplatePackageFile> plain_file_entry(file_io::Fs& fs, FoundFile const& found, std::span<char> buffer)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
    // walk looked at it.
    auto const opened = fs.openat(found.dirfd, found.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd file(fs, *opened);
    Sha256Stream sha;
    // Counted from the bytes read, not taken from fstatat, so a file that grows during the copy is
    // still held to the limit and its size matches its digest.
    std::uint64_t size = 0;
    auto const copied = execution_cancel::copy_io(
        fs, file.get(),
        [&](std::string_view bytes) {
            size += bytes.size();
            if (size > PACKAGE_FILE_MAX_BYTES)
                return false;
            sha.update(bytes);
            return true;
        },
        buffer);
    // Tested ahead of `copied`, so that a copy broken off by the callback is reported as
    // FILE_TOO_LARGE whatever copy_io returned.
    if (size > PACKAGE_FILE_MAX_BYTES)
        return fail(FILE_TOO_LARGE);
    if (!copied)
        return std::unexpected(copied.error());
    return TemplatePackageFile { found.relative, size, "sha256:" + sha.hex() };
}

// Matches whole package paths, so a file of the same name in a subdirectory has no cap of its own.
// The first two caps lie far below PACKAGE_FILE_MAX_BYTES, while the baseline's lies far above it.
std::optional<std::uint64_t> import_artifact_cap(std::string_view relative)
{
    if (relative == "template-import-source.json" || relative == "template-import-receipt.json")
        return 65'536;
    if (relative == ".template-import-baseline.json")
        return 1'906'065'408;
    return std::nullopt;
}

std::unexpected<std::string> stage_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

// The member order matters: `output` is built on the descriptor `fd` owns, and `writer` on
// `output`, so they are destroyed in reverse. create_zip keeps the object on the heap, which
// leaves `output` at the address `writer` was given.
struct ZipFile {
    file_io::Fs& fs;
    OwnedFd fd;
    zip_writer::FileOutput output;
    zip_writer::StreamWriter writer;

    ZipFile(file_io::Fs& file_system, int descriptor)
        : fs(file_system)
        , fd(file_system, descriptor)
        , output(file_system, descriptor)
        , writer(output)
    {
    }

    Result<void> finish_and_close()
    {
        // The writer must finish first so that fsync covers the end of the archive, and fsync
        // needs the descriptor still open. The close is checked too, as it can report a failed
        // write.
        if (!writer.finish() || !fs.fsync(fd.get()) || !fd.close())
            return stage_failed();
        return {};
    }
};

Result<std::unique_ptr<ZipFile>> create_zip(file_io::Fs& fs, std::filesystem::path const& path)
{
    // O_EXCL fails on a name that exists, so neither the archive nor the temporary one is written
    // over another file.
    auto const opened = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!opened)
        return stage_failed();
    return std::make_unique<ZipFile>(fs, *opened);
}

// B.3 and B.4.
Result<void> write_entries(file_io::Fs& fs, std::vector<std::pair<std::string, std::filesystem::path>> const& files,
    std::filesystem::path const& archive)
{
    auto zip = TRY(create_zip(fs, archive));
    for (auto const& [relative, path] : files) {
        TRY(execution_cancel::check());
        if (!zip->writer.begin(relative, zip_writer::Method::Deflate))
            return stage_failed();
        // Opened again by its full path, because the walk's directory descriptors are closed by
        // now.
        auto const opened = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (!opened)
            return stage_failed();
        OwnedFd source(fs, *opened);
        TRY(execution_cancel::copy_io(fs, source.get(), [&](std::string_view bytes) { return zip->writer.write(bytes).has_value(); }));
        if (!zip->writer.end())
            return stage_failed();
    }
    TRY(execution_cancel::check());
    return zip->finish_and_close();
}

bool ratio_flagged(package_zip::EntryInfo const& info)
{
    return write_package_zip::deflates_too_well(info.size, info.compressed_size);
}

// Copies one entry in one of two ways. A flagged entry is read inflated and written as Stored;
// another is read as its compressed bytes and passed on unchanged, so it is not deflated a second
// time.
Result<void> copy_entry(package_zip::Archive const& archive, std::uint64_t index, package_zip::EntryInfo const& info,
    zip_writer::StreamWriter& writer, std::vector<char>& buffer)
{
    bool const flagged = ratio_flagged(info);
    auto entry = flagged ? archive.open(index) : archive.open_compressed(index);
    if (!entry)
        return stage_failed();
    // begin_raw is told the method, CRC and both sizes up front, because the bytes that follow are
    // compressed and do not show them.
    auto const started = flagged ? writer.begin(info.raw_name, zip_writer::Method::Stored)
                                 : writer.begin_raw({ info.raw_name, static_cast<zip_writer::Method>(info.method), info.crc,
                                       info.compressed_size, info.size });
    if (!started)
        return stage_failed();
    while (true) {
        auto const got = entry->read(buffer);
        if (!got)
            return stage_failed();
        if (*got == 0)
            break;
        if (!writer.write(std::string_view(buffer.data(), *got)))
            return stage_failed();
    }
    if (!writer.end())
        return stage_failed();
    return {};
}

// B.5 to B.8: entries deflating better than 100:1 written anew stored.
Result<void> rewrite_ratio_safe(file_io::Fs& fs, std::filesystem::path const& archive_path)
{
    auto const opened = fs.open(archive_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return stage_failed();
    OwnedFd file(fs, *opened);
    auto archive = package_zip::Archive::open_fd(file.get());
    if (!archive)
        return stage_failed();
    std::vector<package_zip::EntryInfo> entries;
    bool any = false;
    for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
        auto info = archive->entry(index);
        // Opening each entry once, before anything is replaced, makes an entry that cannot be
        // opened fail the call with the archive still in place.
        if (!info || !archive->open(index))
            return stage_failed();
        any = any || ratio_flagged(*info);
        entries.push_back(std::move(*info));
    }
    // With nothing flagged, the archive of the first pass is already the result.
    if (!any)
        return {};

    // Only the extension changes, so the temporary file lies next to the archive and the rename
    // stays within one directory.
    auto temporary = archive_path;
    temporary.replace_extension(opaque_ref("zip") + ".ratio-safe");
    // The lambda gathers the failures of the rewrite into one result, so the cleanup stands in one
    // place and runs after `zip` is destroyed.
    auto const rewritten = [&]() -> Result<void> {
        auto zip = TRY(create_zip(fs, temporary));
        std::vector<char> buffer(execution_cancel::CHUNK_BYTES);
        for (std::uint64_t index = 0; index < entries.size(); ++index)
            TRY(copy_entry(*archive, index, entries[index], zip->writer, buffer));
        TRY(zip->finish_and_close());
        // `archive` still has the old file open; unlinking takes away its name only. The new
        // archive is finished, synced and closed by this point.
        if (!fs.unlink(archive_path) || !fs.rename(temporary, archive_path))
            return stage_failed();
        return {};
    }();
    if (!rewritten)
        (void)fs.unlink(temporary);
    return rewritten;
}

} // namespace

// Appends to `list`: entries already there are kept, and after an error those added so far remain.
Result<void> collect_package_files_inner(file_io::Fs& fs, std::filesystem::path const& root, std::filesystem::path const& directory,
    std::vector<TemplatePackageFile>& list, InventoryMode mode)
{
    std::vector<char> buffer(execution_cancel::CHUNK_BYTES);
    return visit_files(fs, root, directory, [&](FoundFile const& found) -> Result<void> {
        // A manifest built from this list could not hold its own digest.
        if (found.relative == "manifest.json")
            return {};
        if (mode == InventoryMode::ImportArtifacts) {
            // A capped file is hashed under its own limit in place of PACKAGE_FILE_MAX_BYTES; the
            // others fall through to plain_file_entry.
            if (auto const cap = import_artifact_cap(found.relative)) {
                auto const hashed = TRY(import_transaction::hash_regular(fs, found.directory / found.name, *cap));
                list.push_back({ found.relative, hashed.size, hashed.digest });
                return {};
            }
        }
        list.push_back(TRY(plain_file_entry(fs, found, buffer)));
        return {};
    });
}

namespace write_package_zip {

bool deflates_too_well(std::uint64_t size, std::uint64_t compressed_size)
{
    std::uint64_t const compressed = std::max<std::uint64_t>(compressed_size, 1);
    // The division guards the product against wrapping. Where 100 times `compressed` would not fit
    // in 64 bits, no size can exceed it, so false is the true answer as well. For 1,048,576
    // compressed bytes the bound is 104,857,600: that size is kept, one byte more is flagged.
    return compressed <= UINT64_MAX / RATIO_LIMIT && size > RATIO_LIMIT * compressed;
}

Result<void> walk(file_io::Fs& fs, std::filesystem::path const& root, std::filesystem::path const& directory,
    std::vector<std::pair<std::string, std::filesystem::path>>& list)
{
    return visit_files(fs, root, directory, [&](FoundFile const& found) -> Result<void> {
        list.emplace_back(found.relative, found.directory / found.name);
        return {};
    });
}

} // namespace write_package_zip

Result<void> write_package_zip_file(file_io::Fs& fs, std::filesystem::path const& package_directory, std::filesystem::path const& archive)
{
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    // The walk ends before the archive is created, so a refused link leaves no archive behind, and
    // an archive placed inside the tree does not list itself.
    TRY(write_package_zip::walk(fs, package_directory, package_directory, files));
    // Sorting by package path frees the zip from the listing order. Upper case comes before lower,
    // so `TEMPLATE.md` precedes `attachments/a.txt`.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    TRY(write_entries(fs, files, archive));
    return rewrite_ratio_safe(fs, archive);
}

} // namespace template_package_broker
