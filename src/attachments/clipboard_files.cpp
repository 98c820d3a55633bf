/*
 * Writes Base64 payloads to files in a new batch directory and returns their paths.
 * materialize_clipboard_files applies the count and size limits and finds the temporary directory,
 * then hands over to materialize_clipboard_files_to_temp, which prunes old batches, creates its
 * own and decodes and writes the payloads one by one. File names are cleaned first and numbered by
 * position, so equal names in one batch cannot collide. The first failure ends the call with a
 * text naming the step that failed.
 */
#include "attachments/clipboard_files.h"

#include "base/base64.h"
#include "base/string_utils.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"
#include "fs/fs.h"
#include "fs/private_temp_dir.h"
#include "fs/remove_tree_at.h"
#include "renderer_fs/access_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cstdio>
#include <memory>

namespace attachments {

namespace {

bool replaced_in_names(UChar32 c)
{
    switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
    default:
        // Covers the control characters below the space, DEL and the range up to 0x9f. A negative
        // value would match too, so the caller tests the sign first.
        return c < 0x20 || (c >= 0x7f && c <= 0x9f);
    }
}

std::string_view strip_dots_and_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == '.' || text.front() == ' '))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

std::chrono::nanoseconds since_epoch(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
}

// `created` lets the caller tell a failed open from a failed write. O_EXCL refuses a name that
// already exists, links included, so nothing is overwritten. The descriptor is closed even after a
// failed write, and a close error is reported only if the write succeeded.
base::Result<void> write_new_file(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes, bool& created)
{
    int const fd = TRY(fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    created = true;
    auto written = file_io::write_all(fs, fd, bytes);
    auto closed = fs.close(fd);
    if (written && !closed)
        written = std::move(closed);
    return written;
}

} // namespace

std::string clean_clipboard_file_name(std::optional<std::string_view> name, std::size_t position)
{
    std::string const fallback = "clipboard-file-" + std::to_string(position);
    std::optional<std::string> raw = name ? renderer_fs::final_name(*name) : std::nullopt;
    if (!raw)
        return fallback;
    std::string_view const trimmed = string_utils::trim(*raw);
    std::string cleaned;
    int32_t at = 0;
    int32_t const length = static_cast<int32_t>(trimmed.size());
    // The limit is tested before each character and characters are added whole, so none is cut in
    // half. The result can therefore pass the limit slightly: at 179 bytes a 4-byte character
    // still goes in, making 183.
    while (at < length && cleaned.size() < MAX_CLEAN_NAME_BYTES) {
        int32_t const start = at;
        UChar32 c;
        U8_NEXT(reinterpret_cast<uint8_t const*>(trimmed.data()), at, length, c);
        // U8_NEXT gives a negative value for malformed bytes; those are copied as they stand.
        if (c >= 0 && replaced_in_names(c))
            cleaned += '_';
        else
            cleaned.append(trimmed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    // Stripping comes after the replacement and works only at the ends: "a?b. " becomes "a_b",
    // while dots inside a name stay.
    std::string_view const final_text = string_utils::trim(strip_dots_and_spaces(cleaned));
    if (final_text.empty() || final_text == "." || final_text == "..")
        return fallback;
    return std::string(final_text);
}

void prune_clipboard_batches(std::filesystem::path const& root, std::chrono::system_clock::time_point now)
{
    if (since_epoch(now).count() < 0)
        return;
    int const root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return;
    // closedir closes the descriptor the stream was given, so the stream gets a duplicate and
    // `root_fd` stays usable for fstatat and the removals.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(::dup(root_fd)), ::closedir);
    // Names are gathered first and removed once reading is over, so the directory does not change
    // under readdir.
    std::vector<std::string> old;
    while (dir) {
        dirent* entry = ::readdir(dir.get());
        if (!entry)
            break;
        std::string_view const name = entry->d_name;
        struct stat st;
        if (name == "." || name == ".." || ::fstatat(root_fd, entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            continue;
        auto const modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        // The age is cut to whole seconds and must exceed the limit: 604800.9 s counts as 604800
        // and stays, 604801 s goes. A modification time in the future gives a negative age and is
        // kept.
        auto const age = std::chrono::duration_cast<std::chrono::seconds>(since_epoch(now) - modified);
        if (age > CLIPBOARD_BATCH_MAX_AGE)
            old.emplace_back(name);
    }
    // The age is the destination's, as for any directory, but an old link is
    // removed itself: deleting through it would empty whatever it points at.
    for (auto const& name : old)
        (void)file_io::remove_entry_at(root_fd, name);
    ::close(root_fd);
}

std::expected<std::vector<std::string>, std::string> materialize_clipboard_files_to_temp(
    std::vector<ClipboardFilePayload> const& files, std::filesystem::path const& temp_dir)
{
    file_io::Fs& fs = file_io::default_fs();
    auto const now = std::chrono::system_clock::now();
    std::filesystem::path const root = temp_dir / CLIPBOARD_ROOT_NAME;
    prune_clipboard_batches(root, now);

    // A clock set before 1970 would give a negative count, so it is held at 0. The process id
    // keeps apart the batches of two processes that start at the same instant.
    long long const nanos = std::max<long long>(0, since_epoch(now).count());
    std::filesystem::path const batch = root / (std::to_string(::getpid()) + "-" + std::to_string(nanos));
    if (auto made = file_io::create_directories(fs, batch, 0777); !made)
        return std::unexpected("create clipboard temp dir failed: " + made.error().message);

    std::vector<std::string> paths;
    std::size_t decoded_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto bytes = base::base64_decode(files[i].data_base64, base::Base64Form::StandardPadded);
        if (!bytes)
            return std::unexpected("decode clipboard file failed: " + bytes.error());
        // The total runs over the whole call and is checked before the current file is written.
        decoded_total += bytes->size();
        if (decoded_total > MAX_CLIPBOARD_DECODED_BYTES)
            return std::unexpected(std::string("clipboard files are too large"));
        // Room for the 20 digits of the largest 64-bit number, the dash and the terminator. Two
        // payloads named "a.txt" become "001-a.txt" and "002-a.txt".
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "%03zu-", i + 1);
        std::filesystem::path const path = batch / (prefix + clean_clipboard_file_name(files[i].name, i + 1));
        bool created = false;
        if (auto written = write_new_file(fs, path, *bytes, created); !written) {
            return std::unexpected(
                (created ? "write clipboard temp file failed: " : "create clipboard temp file failed: ") + written.error().message);
        }
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            paths.push_back(string_utils::lossy_utf8(path.native()));
    }
    return paths;
}

std::expected<std::vector<std::string>, std::string> materialize_clipboard_files(
    std::vector<ClipboardFilePayload> const& files)
{
    if (files.empty())
        return std::vector<std::string> {};
    if (files.size() > MAX_CLIPBOARD_FILES)
        return std::unexpected(std::string("too many clipboard files"));
    // This check costs no decoding, but cannot replace the later one: 715827888 characters can
    // decode to 536870916 bytes, 4 more than the decoded limit.
    std::size_t base64_total = 0;
    for (auto const& file : files)
        base64_total += file.data_base64.size();
    if (base64_total > MAX_CLIPBOARD_BASE64_BYTES)
        return std::unexpected(std::string("clipboard files are too large"));
    auto temp_dir = file_io::per_user_temp_dir();
    if (!temp_dir)
        return std::unexpected("create clipboard temp dir failed: " + temp_dir.error());
    return materialize_clipboard_files_to_temp(files, *temp_dir);
}

} // namespace attachments
