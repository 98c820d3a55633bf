#pragma once

// The guarded save of a template's main document: the new text replaces the
// document only while the document still holds exactly the text the page
// started from and every named attachment still has the digest the page saw.
// The previous text is kept as one ".template-sync-…backup" file beside it.
//
// The new text is written to an exclusively created, flushed temporary file,
// which then trades places with the document in one exchange, so the name is
// never empty: a crash at any point leaves the document holding its old or
// its new text whole, and the old text in the document or a
// ".template-sync-" file. The displaced text and the attachments are checked
// again after the exchange (a difference exchanges back), then the displaced
// file becomes the backup. Only where the file system refuses the exchange is
// the document moved aside and the new text published by a hard link.
//
// Every commit of the process holds one lock from start to end; a commit that
// ends by an exception breaks it for good. Attachments are opened without
// blocking and hashed in 64 KiB reads; only regular files are read. Every
// file call goes through `file_io::Fs`. Failures are the page's texts, or the
// system's error text ("<description> (os error N)"); in every failure the
// document keeps its previous text, except those beginning with SAVED_BUT,
// whose new text is in place though the exchange back after a failed check,
// or the flush of the directory, failed. No ".template-sync-…tmp" outlives a
// commit that returns; a stale one from a crash goes with the next commit.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::template_write {

inline constexpr std::string_view WRITER_LOCK_POISONED = "template writer lock poisoned";
inline constexpr std::string_view NO_PARENT = "template path has no parent";
inline constexpr std::string_view SYMLINK_REJECTED = "template symlink rejected";
inline constexpr std::string_view DOCUMENT_CHANGED = "template changed during synchronization";
inline constexpr std::string_view ATTACHMENT_CHANGED = "template attachment changed during synchronization";
inline constexpr std::string_view PUBLISH_FAILED = "template conditional publish failed: ";
// The start of a failure text whose new text is in place nonetheless: a
// later flush or clean-up step failed, as the rest of the text says.
inline constexpr std::string_view SAVED_BUT = "template saved, but ";

inline constexpr std::string_view SYNC_FILE_PREFIX = ".template-sync-";
inline constexpr std::string_view BACKUP_SUFFIX = ".backup";
inline constexpr std::size_t ATTACHMENT_READ_BYTES = 65'536;

struct Attachment {
    std::filesystem::path path;
    // 64 lowercase hex digits, compared byte for byte.
    std::string sha256;
};

// Replaces `document` with `content` when it holds exactly `expected` and
// every attachment still matches; answers the new backup file's path.
// Blocks on file I/O and the commit lock: callers put it on the blocking pool.
[[nodiscard]] Result<std::filesystem::path> commit(file_io::Fs& fs, std::filesystem::path const& document,
    std::string_view expected, std::string_view content, std::vector<Attachment> const& attachments);

// Deletes every regular ".template-sync-…backup" file of `dir` but `keep`
// (compared by components), whatever document it backed up; ".tmp" files,
// links and unreadable entries stay. Never fails.
void prune_old_backups(file_io::Fs& fs, std::filesystem::path const& dir, std::filesystem::path const& keep);

} // namespace template_package_broker::template_write
