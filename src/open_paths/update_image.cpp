/*
 * Unpacks a tar archive, plain or gzipped, into an empty private folder through libarchive,
 * empties such a folder again, and clears out the folders that ended processes left behind. An
 * extraction checks the folder, then takes each entry through name, link, type and size checks
 * before the disk writer sees it. A failure on the way empties the folder; success ends with the
 * files losing their write bits. The three public functions share no state but the file system,
 * and deletions go through file_io::remove_tree_nofollow.
 */
#include "open_paths/update_image.h"

#include "fs/remove_tree_at.h"
#include "open_paths/archive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <vector>

namespace open_paths {

namespace {

constexpr std::string_view MOUNT_POINT_PREFIX = "orvex-update-";

// Far above any bundle of ours; an image past them is refused before it
// fills the disk (a sparse member counts by the size it unpacks to, since
// the helper's copy writes it whole).
constexpr std::size_t MAX_IMAGE_ENTRIES = 250'000;
// 4 GiB, 4294967296 bytes. The shift is done on a la_int64_t because the result does not fit a
// 32-bit int.
constexpr la_int64_t MAX_IMAGE_BYTES = la_int64_t { 4 } << 30;

// Owns its handle and frees it on whichever return path is taken. A copy would free the same
// handle twice, so callees get the raw pointer.
struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};

// Freeing also closes a writer that is still open, but the result is dropped here; that is why
// extract_update_image closes explicitly and checks.
struct DiskWriter {
    archive* handle = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(handle); }
};

std::string archive_error(archive* handle, std::string_view fallback)
{
    // Null when libarchive recorded no text, and a std::string must not be built from null. The
    // copy outlives the handle.
    char const* text = archive_error_string(handle);
    return text ? std::string(text) : std::string(fallback);
}

// A relative name that stays below its root: no empty name, no leading
// "/", no ".." component.
bool stays_inside(std::string_view name)
{
    if (name.empty() || name.starts_with('/'))
        return false;
    // Refuses any ".." component, even where the path would come back inside: "a/../b" fails,
    // while "a..b" is an ordinary name and passes.
    while (!name.empty()) {
        auto const slash = name.find('/');
        auto const part = name.substr(0, slash);
        if (part == "..")
            return false;
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return true;
}

// Where a link's target lands, from the folder holding the link: inside
// while the depth never drops below the mount point.
bool link_stays_inside(std::string_view link_name, std::string_view target)
{
    if (target.empty() || target.starts_with('/'))
        return false;
    // Folders below the mount point, shared by both walks so that the target starts where the
    // link's folder ended. "Orvex.app/Contents/current" leaves 2, and "MacOS/orvex-desktop" then
    // climbs to 4.
    int depth = 0;
    auto const walk = [&depth](std::string_view path, bool last_is_name) {
        std::vector<std::string_view> parts;
        while (!path.empty()) {
            auto const slash = path.find('/');
            parts.push_back(path.substr(0, slash));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        }
        // A target resolves from the folder holding the link, so the link's own name must not add
        // to the depth.
        if (last_is_name && !parts.empty())
            parts.pop_back();
        for (auto const part : parts) {
            if (part == "..")
                --depth;
            else if (!part.empty() && part != ".")
                ++depth;
            // Tested after each part and not only at the end: for a link at the top level, "../x"
            // would finish at 0 but has already been at -1.
            if (depth < 0)
                return false;
        }
        return true;
    };
    return walk(link_name, true) && walk(target, false);
}

// Needs `in` opened and `out` configured. On an error it returns at once and leaves what was
// already written; the caller clears that away.
std::expected<void, std::string> extract_entries(archive* in, archive* out, std::filesystem::path const& mount_point)
{
    archive_entry* entry = nullptr;
    std::size_t entries = 0;
    la_int64_t unpacked = 0;
    for (;;) {
        int const read = archive_read_next_header(in, &entry);
        if (read == ARCHIVE_EOF)
            return {};
        // A warning still leaves a usable header. The writes below are stricter and accept
        // ARCHIVE_OK alone.
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
            return std::unexpected("unreadable image: " + archive_error(in, "bad header"));
        if (++entries > MAX_IMAGE_ENTRIES)
            return std::unexpected("image has more than " + std::to_string(MAX_IMAGE_ENTRIES) + " entries");
        // Copied before the entry's path is replaced below, so messages show the name as the image
        // has it. A null path becomes "", which stays_inside refuses.
        std::string const name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!stays_inside(name))
            return std::unexpected("entry leads outside the image: " + name);
        auto const type = archive_entry_filetype(entry);
        char const* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            // A hard link names its target from the top of the image, not from its own folder, so
            // the plain name check fits here and link_stays_inside does not.
            if (!stays_inside(hardlink))
                return std::unexpected("link leads outside the image: " + name);
            // Put below the mount point like the entry's own path, or the target would be looked
            // up from the working directory. This replaces the text `hardlink` points to;
            // afterwards the pointer serves only as a flag.
            archive_entry_set_hardlink(entry, (mount_point / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            char const* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target))
                return std::unexpected("link leads outside the image: " + name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected("unsupported entry in the image: " + name);
        }
        if (type == AE_IFREG && !hardlink) {
            auto const size = archive_entry_size(entry);
            // Subtracting from the limit avoids overflow in a sum, and `unpacked` never exceeds
            // the limit. After 3 GiB, a member of exactly 1 GiB still fits and one byte more is
            // refused.
            if (size < 0 || size > MAX_IMAGE_BYTES - unpacked)
                return std::unexpected("image unpacks to more than " + std::to_string(MAX_IMAGE_BYTES >> 30) + " GiB: " + name);
            unpacked += size;
        }
        // Keeps only the rwx bits: 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (mount_point / name).c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK)
            return std::unexpected("cannot extract " + name + ": " + archive_error(out, "write failed"));
        if (type == AE_IFREG && !hardlink) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int const data = archive_read_data_block(in, &block, &size, &offset);
                if (data == ARCHIVE_EOF)
                    break;
                if (data != ARCHIVE_OK)
                    return std::unexpected("unreadable image: " + archive_error(in, "bad data"));
                if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
                    return std::unexpected("cannot extract " + name + ": " + archive_error(out, "write failed"));
            }
        }
        // The next header would finish this entry by itself; doing it here reports a late failure
        // under the right name.
        if (archive_write_finish_entry(out) != ARCHIVE_OK)
            return std::unexpected("cannot extract " + name + ": " + archive_error(out, "write failed"));
    }
}

// A folder itself (not a link), this user's, that group and others cannot
// write to.
bool private_folder(std::filesystem::path const& dir)
{
    struct stat st;
    // lstat describes a link itself, so a link to a folder fails S_ISDIR. Mode 0755 passes, 0775
    // does not.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Best effort: the caller already has an error to return, so failures here are not reported.
void empty_folder(std::filesystem::path const& dir)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(dir, error))
        (void)file_io::remove_tree_nofollow(entry.path());
}

void remove_file_write_bits(std::filesystem::path const& dir)
{
    std::error_code error;
    // Folders keep their write bits, since deleting a file later needs write access to its folder.
    // Links are skipped because is_regular_file and permissions both follow them.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error))
            std::filesystem::permissions(it->path(),
                std::filesystem::perms::owner_write | std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                std::filesystem::perm_options::remove, error);
    }
}

} // namespace

std::expected<void, std::string> extract_update_image(std::filesystem::path const& image,
    std::filesystem::path const& mount_point)
{
    std::error_code error;
    // Emptiness matters for the failure path too: it deletes everything in the folder, including
    // anything that had been there before.
    if (!std::filesystem::is_directory(mount_point, error) || !std::filesystem::is_empty(mount_point, error) || error)
        return std::unexpected("mount point is not an empty folder: " + mount_point.string());
    // Whoever else could write to it could swap what is unpacked before the
    // script copies it over the user's bundle.
    if (!private_folder(mount_point))
        return std::unexpected("mount point is not private: " + mount_point.string());
    // Has to precede the two handles, whose initialisers already call libarchive.
    if (auto const& failure = archive_load_failure())
        return std::unexpected("cannot unpack the image: " + *failure);
    ReadArchive in;
    DiskWriter out;
    archive_read_support_filter_gzip(in.handle);
    archive_read_support_format_tar(in.handle);
    // SECURE_SYMLINKS stops an entry from being written through a link unpacked earlier, which the
    // name checks cannot see. SECURE_NOABSOLUTEPATHS is not among the flags, as names reach the
    // writer with the mount point in front.
    archive_write_disk_set_options(out.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.handle, image.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected("unreadable image: " + archive_error(in.handle, image.string()));
    auto extracted = extract_entries(in.handle, out.handle, mount_point);
    // Closing applies folder times and modes that were put off until their contents were written,
    // so it can still fail.
    if (extracted && archive_write_close(out.handle) != ARCHIVE_OK)
        extracted = std::unexpected("cannot extract: " + archive_error(out.handle, "close failed"));
    if (!extracted) {
        empty_folder(mount_point);
        return extracted;
    }
    remove_file_write_bits(mount_point);
    return {};
}

std::expected<void, std::string> detach_update_image(std::filesystem::path const& mount_point)
{
    std::error_code error;
    if (!std::filesystem::is_directory(mount_point, error))
        return std::unexpected("no mounted image at " + mount_point.string());
    for (auto const& entry : std::filesystem::directory_iterator(mount_point, error)) {
        // Stops at the first failure and leaves the remaining entries in place.
        if (auto removed = file_io::remove_tree_nofollow(entry.path()); !removed)
            return std::unexpected(removed.error().message);
    }
    // A folder that cannot be opened gives an empty loop, so the error shows only here.
    if (error)
        return std::unexpected("cannot list " + mount_point.string() + ": " + error.message());
    return {};
}

void remove_stale_mount_points(std::filesystem::path const& dir)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(dir, error)) {
        // A named string, because `tail` below is a view into it.
        auto const name = entry.path().filename().string();
        if (!name.starts_with(MOUNT_POINT_PREFIX))
            continue;
        // "<pid>-<suffix>"; another user's tree is theirs to remove.
        auto const tail = std::string_view(name).substr(MOUNT_POINT_PREFIX.size());
        auto const dash = tail.find('-');
        // For "orvex-update-4711-aB3dE9" the tail is "4711-aB3dE9" and the dash is at 4.
        // "orvex-update-cache" has no dash left and is kept.
        if (dash == std::string_view::npos || dash + 1 == tail.size() || !private_folder(entry.path()))
            continue;
        pid_t pid = 0;
        auto const [end, parsed] = std::from_chars(tail.data(), tail.data() + dash, pid);
        // The digits must fill everything before the dash: "12x-a" stops early, and a number too
        // large for pid_t reports an error.
        if (parsed != std::errc() || end != tail.data() + dash || pid <= 0)
            continue;
        std::error_code missing;
        // A plain "not found" leaves `missing` clear; any other error means the process's state is
        // unknown, and the tree stays. So does one whose pid a new process has taken.
        if (!std::filesystem::exists("/proc/" + std::to_string(pid), missing) && !missing)
            (void)file_io::remove_tree_nofollow(entry.path());
    }
}

} // namespace open_paths
