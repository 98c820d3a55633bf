/*
 * Copies the portable part of a template directory into a new one in two passes. The first reads
 * the top-level markdown files and gathers the attachment paths they retire into one set; the
 * second walks the tree recursively with that set, filters the entries and copies what is left.
 * The set has to be complete before the walk starts, because a listing may name attachments ahead
 * of the markdown that retires them.
 */
#include "template_package_broker/package/portable_copy.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/template_ids.h"
#include "template_package_broker/store/template_lineage.h"
#include "template_package_broker/store/unicode_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace template_package_broker {

namespace {

constexpr std::array<std::string_view, 2> MARKDOWN_FILES { "TEMPLATE.md", "WORKFLOW.md" };

// Closes the descriptor on every way out of the scope that opened it. A copy would close the same
// descriptor a second time, so it stays a local.
struct MarkdownFd {
    file_io::Fs& fs;
    int fd;
    ~MarkdownFd() { (void)fs.close(fd); }
};

// A markdown file as UTF-8 text, or none when it is missing. Opened without
// following a link and without blocking, and only a regular file is read,
// so a link or a FIFO under the name fails instead of hanging.
Result<std::optional<std::string>> read_markdown(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto opened = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (!opened) {
        // Only a missing file counts as none. A link refused by O_NOFOLLOW arrives as a different
        // error and fails.
        if (opened.error().code == file_io::NOT_FOUND)
            return std::nullopt;
        return fail(STAGE_FAILED);
    }
    MarkdownFd file { fs, *opened };
    auto st = fs.fstat(file.fd);
    if (!st || !S_ISREG(st->st_mode))
        return fail(STAGE_FAILED);
    std::string text;
    text.reserve(static_cast<std::size_t>(st->st_size));
    auto read = execution_cancel::copy_io(fs, file.fd, [&](std::string_view bytes) {
        text.append(bytes);
        return true;
    });
    // The error of the read loop is passed on as it is, so a cancellation is not reported as
    // STAGE_FAILED.
    if (!read)
        return std::unexpected(std::move(read).error());
    if (!string_utils::is_valid_utf8(text))
        return fail(STAGE_FAILED);
    return text;
}

Result<void> write_markdown(file_io::Fs& fs, std::filesystem::path const& path, std::string_view text)
{
    auto opened = fs.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!opened)
        return fail(STAGE_FAILED);
    MarkdownFd file { fs, *opened };
    while (!text.empty()) {
        auto written = fs.write(file.fd, text);
        // A write of 0 bytes is a failure too; otherwise the loop would never end.
        if (!written || *written == 0)
            return fail(STAGE_FAILED);
        text.remove_prefix(std::min(*written, text.size()));
    }
    return {};
}

Result<void> make_copy_directories(file_io::Fs& fs, std::filesystem::path const& dir)
{
    if (!file_io::create_directories(fs, dir, 0777))
        return fail(STAGE_FAILED);
    return {};
}

// rel's components joined by '/' in NFC; PATH_INVALID for one that is not
// UTF-8.
Result<std::string> retirement_key(std::filesystem::path const& relative)
{
    std::string joined;
    // For "attachments" / "e\xCC\x81.txt" the join gives "attachments/e\xCC\x81.txt" and NFC turns
    // it into "attachments/\xC3\xA9.txt", the form the retired set is kept in.
    for (auto const& component : relative) {
        if (!string_utils::is_valid_utf8(component.native()))
            return fail(PATH_INVALID);
        if (!joined.empty())
            joined += '/';
        joined += component.native();
    }
    return unicode_text::nfc(joined);
}

} // namespace

Result<void> copy_portable_template_content(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target)
{
    RetiredAttachments retired;
    for (auto const name : MARKDOWN_FILES) {
        // A markdown file that cannot be read or parsed fails here, before anything is written to
        // the target.
        auto const text = TRY(read_markdown(fs, source / name));
        if (!text)
            continue;
        for (auto& path : TRY(retired_attachment_paths(*text)))
            retired.insert(std::move(path));
    }
    return copy_portable_template_content_filtered(fs, source, target, {}, retired);
}

// `dir` and `relative` grow together while `target_root` stays fixed, so a destination is simply
// target_root / rel.
Result<void> copy_portable_template_content_filtered(file_io::Fs& fs, std::filesystem::path const& dir,
    std::filesystem::path const& target_root, std::filesystem::path const& relative, RetiredAttachments const& retired)
{
    TRY(execution_cancel::check());
    auto names = fs.list_dir(dir);
    if (!names)
        return fail(STAGE_FAILED);
    // This level's target directory, made (with its parents) before its
    // first file; a directory entry makes its own before it is walked.
    bool level_made = !relative.empty();
    for (auto const& name : *names) {
        TRY(execution_cancel::check());
        auto const entry = dir / name;
        auto st = fs.lstat(entry);
        if (!st)
            return fail(STAGE_FAILED);
        if (S_ISLNK(st->st_mode))
            return fail(SYMLINK_FORBIDDEN);
        auto const rel = relative / name;
        // The components above were checked at their own levels.
        if (!string_utils::is_valid_utf8(name))
            return fail(PATH_INVALID);
        // Only a regular file can be retired. A directory under a retired path fails instead of
        // being dropped with all it holds.
        if (!retired.empty() && retired.contains(TRY(retirement_key(rel)))) {
            if (S_ISREG(st->st_mode))
                continue;
            return fail(PATH_INVALID);
        }
        // Called for its error alone, and before the portable test, so a bad path fails even where
        // the entry would have been skipped.
        TRY(relative_package_path({}, rel));
        if (S_ISDIR(st->st_mode)) {
            if (!is_portable_template_entry(rel))
                continue;
            // Made before the descent, so an empty portable directory is copied as well.
            TRY(make_copy_directories(fs, target_root / rel));
            TRY(copy_portable_template_content_filtered(fs, entry, target_root, rel, retired));
            continue;
        }
        if (!S_ISREG(st->st_mode))
            return fail(NON_REGULAR_FILE);
        if (!is_portable_template_entry(rel))
            continue;
        auto const destination = target_root / rel;
        // Relevant to the top level only. Without a portable file or directory in the source, no
        // target is made at all.
        if (!level_made) {
            TRY(make_copy_directories(fs, destination.parent_path()));
            level_made = true;
        }
        bool const top_markdown = relative.empty() && std::find(MARKDOWN_FILES.begin(), MARKDOWN_FILES.end(), name) != MARKDOWN_FILES.end();
        if (top_markdown) {
            auto const text = TRY(read_markdown(fs, entry));
            // The entry was there at lstat, so here a missing file is a failure and not a skip.
            if (!text)
                return fail(STAGE_FAILED);
            TRY(write_markdown(fs, destination, strip_template_lineage(*text)));
            continue;
        }
        TRY(execution_cancel::copy_file(fs, entry, destination));
    }
    return {};
}

} // namespace template_package_broker
