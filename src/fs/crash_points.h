#pragma once

// Named places where a test build can kill its own process, to prove that a
// restart finds every journalled operation finished or undone. Every name is
// listed here, by the operation it belongs to, so each operation's crash tests
// loop over all of its points.
//
// In a build with ORVEX_TEST_SEAMS, ORVEX_TEST_CRASH_AT=<name>[:<n>] (read
// once, at the first crash point passed) makes the n-th pass (default 1)
// through that point send SIGKILL to the process. Without the option a
// crash point compiles to nothing.

#include <array>
#include <string_view>

namespace file_io::crash_points {

// write_file_crash_safe: the temporary file is complete and synced.
inline constexpr std::string_view RECORD_TEMP_SYNCED = "record_write.temp_synced";
// write_file_crash_safe: the record is renamed into place, its directory not
// yet synced.
inline constexpr std::string_view RECORD_RENAMED = "record_write.renamed";

inline constexpr std::array RECORD_WRITE { RECORD_TEMP_SYNCED, RECORD_RENAMED };

// The page file bridge's write: the temporary file is synced; the file is
// renamed into place.
inline constexpr std::string_view BRIDGE_WRITE_TEMP_SYNCED = "fs_bridge.write.tmp_synced";
inline constexpr std::string_view BRIDGE_WRITE_RENAMED = "fs_bridge.write.renamed";
// The page file bridge's copy: the temporary copy is synced.
inline constexpr std::string_view BRIDGE_COPY_TEMP_SYNCED = "fs_bridge.copy.tmp_synced";

inline constexpr std::array FILE_BRIDGE { BRIDGE_WRITE_TEMP_SYNCED, BRIDGE_WRITE_RENAMED, BRIDGE_COPY_TEMP_SYNCED };

// replace_file_content: the temporary file is synced; it is renamed over the
// file, the directory not yet synced.
inline constexpr std::string_view RESTORE_TEMP_SYNCED = "file_restore.temp_synced";
inline constexpr std::string_view RESTORE_RENAMED = "file_restore.renamed";

inline constexpr std::array FILE_RESTORE { RESTORE_TEMP_SYNCED, RESTORE_RENAMED };

// A package export's install: the copy beside the destination is written;
// it is synced; the old file is kept under the backup name; the copy is
// renamed over the destination.
inline constexpr std::string_view EXPORT_COPIED = "export.copied";
inline constexpr std::string_view EXPORT_SYNCED = "export.synced";
inline constexpr std::string_view EXPORT_BACKED_UP = "export.backed_up";
inline constexpr std::string_view EXPORT_INSTALLED = "export.installed";

inline constexpr std::array PACKAGE_EXPORT { EXPORT_COPIED, EXPORT_SYNCED, EXPORT_BACKED_UP, EXPORT_INSTALLED };

// A snapshot copy: the partial tree is flushed; it is renamed to the target,
// the snapshot directory not yet synced; the descriptor is renamed into
// place, its directory not yet synced.
inline constexpr std::string_view SNAPSHOT_TREE_FLUSHED = "snapshot.tree_flushed";
inline constexpr std::string_view SNAPSHOT_RENAMED = "snapshot.renamed";
inline constexpr std::string_view SNAPSHOT_DESCRIPTOR_WRITTEN = "snapshot.descriptor_written";

inline constexpr std::array PACKAGE_SNAPSHOT { SNAPSHOT_TREE_FLUSHED, SNAPSHOT_RENAMED, SNAPSHOT_DESCRIPTOR_WRITTEN };

// Staging a managed package: the package is extracted into its partial
// directory; the directory is renamed to its reference.
inline constexpr std::string_view STAGING_EXTRACTED = "staging.extracted";
inline constexpr std::string_view STAGING_RENAMED = "staging.renamed";

inline constexpr std::array PACKAGE_STAGING { STAGING_EXTRACTED, STAGING_RENAMED };

// The update download: a single-stream block, a ranged chunk and a segment
// block written; a segment merged into the partial file; the partial file
// synced and about to be renamed; renamed with its directory synced; the
// finished file about to be verified.
inline constexpr std::string_view UPDATE_STREAM_BLOCK_WRITTEN = "update.stream.block_written";
inline constexpr std::string_view UPDATE_RANGE_CHUNK_WRITTEN = "update.range.chunk_written";
inline constexpr std::string_view UPDATE_PARALLEL_SEGMENT_BLOCK = "update.parallel.segment_block";
inline constexpr std::string_view UPDATE_PARALLEL_MERGED_SEGMENT = "update.parallel.merged_segment";
inline constexpr std::string_view UPDATE_BEFORE_FINALIZE = "update.download.before_finalize";
inline constexpr std::string_view UPDATE_AFTER_FINALIZE = "update.download.after_finalize";
inline constexpr std::string_view UPDATE_VERIFYING = "update.download.verifying";

inline constexpr std::array UPDATE_DOWNLOAD { UPDATE_STREAM_BLOCK_WRITTEN, UPDATE_RANGE_CHUNK_WRITTEN,
    UPDATE_PARALLEL_SEGMENT_BLOCK, UPDATE_PARALLEL_MERGED_SEGMENT, UPDATE_BEFORE_FINALIZE, UPDATE_AFTER_FINALIZE,
    UPDATE_VERIFYING };

// The import journal's record replacement: the temporary file is written and
// synced; it is renamed over "operation.json", the directory not yet synced.
inline constexpr std::string_view JOURNAL_PERSIST_TMP_WRITTEN = "journal.persist.tmp_written";
inline constexpr std::string_view JOURNAL_PERSIST_RENAMED = "journal.persist.renamed";

inline constexpr std::array JOURNAL_PERSIST { JOURNAL_PERSIST_TMP_WRITTEN, JOURNAL_PERSIST_RENAMED };

// begin_import: the operation directory and its first record exist; the
// source is copied and synced as "source.partial"; it is renamed to
// "source.zip".
inline constexpr std::string_view IMPORT_BEGIN_DIR_CREATED = "import.begin.dir_created";
inline constexpr std::string_view IMPORT_BEGIN_SOURCE_COPIED = "import.begin.source_copied";
inline constexpr std::string_view IMPORT_BEGIN_SOURCE_RENAMED = "import.begin.source_renamed";

inline constexpr std::array IMPORT_BEGIN { IMPORT_BEGIN_DIR_CREATED, IMPORT_BEGIN_SOURCE_COPIED, IMPORT_BEGIN_SOURCE_RENAMED };

// commit_import: the ordinal is reserved and recorded; the record says
// "staging"; the staged records are written up to the baseline; the tree is
// synced and "ready" recorded; the template is renamed into the store;
// "committed" is recorded.
inline constexpr std::string_view IMPORT_ORDINAL_RESERVED = "import.ordinal.reserved";
inline constexpr std::string_view IMPORT_COMMIT_STAGING = "import.commit.staging";
inline constexpr std::string_view IMPORT_COMMIT_BEFORE_BASELINE = "import.commit.before_baseline";
inline constexpr std::string_view IMPORT_COMMIT_BEFORE_RENAME = "import.commit.before_rename";
inline constexpr std::string_view IMPORT_COMMIT_AFTER_RENAME = "import.commit.after_rename";
inline constexpr std::string_view IMPORT_COMMIT_COMMITTED = "import.commit.committed";

inline constexpr std::array IMPORT_COMMIT { IMPORT_ORDINAL_RESERVED, IMPORT_COMMIT_STAGING, IMPORT_COMMIT_BEFORE_BASELINE,
    IMPORT_COMMIT_BEFORE_RENAME, IMPORT_COMMIT_AFTER_RENAME, IMPORT_COMMIT_COMMITTED };

// An install's recovery: the backup is renamed back to the target with the
// parent synced; the partial directory is removed, the journal not yet.
inline constexpr std::string_view INSTALL_RECOVER_ROLLED_BACK = "install.recover.rolled_back";
inline constexpr std::string_view INSTALL_RECOVER_PARTIAL_REMOVED = "install.recover.partial_removed";

inline constexpr std::array INSTALL_RECOVERY { INSTALL_RECOVER_ROLLED_BACK, INSTALL_RECOVER_PARTIAL_REMOVED };

// template_write::commit: the temporary file holds the new text, synced; it
// has traded places with the document; the displaced text is the backup, the
// directory not yet synced; older backups are pruned.
inline constexpr std::string_view TEMPLATE_COMMIT_TEMP_SYNCED = "commit.temp_synced";
inline constexpr std::string_view TEMPLATE_COMMIT_EXCHANGED = "commit.exchanged";
inline constexpr std::string_view TEMPLATE_COMMIT_BACKUP_MOVED = "commit.backup_moved";
inline constexpr std::string_view TEMPLATE_COMMIT_PRUNED = "commit.pruned";

inline constexpr std::array TEMPLATE_COMMIT { TEMPLATE_COMMIT_TEMP_SYNCED, TEMPLATE_COMMIT_EXCHANGED,
    TEMPLATE_COMMIT_BACKUP_MOVED, TEMPLATE_COMMIT_PRUNED };

// Save-as: the new template is complete and flushed under its partial name;
// it is renamed into the store, the root not yet synced.
inline constexpr std::string_view SAVEAS_STAGED = "saveas.staged";
inline constexpr std::string_view SAVEAS_RENAMED = "saveas.renamed";

inline constexpr std::array SAVE_AS { SAVEAS_STAGED, SAVEAS_RENAMED };

// The dependency merge: the rebuilt copy is complete and flushed; it has
// traded places with the saved copy; the old tree is removed.
inline constexpr std::string_view MERGE_STAGED = "merge.staged";
inline constexpr std::string_view MERGE_EXCHANGED = "merge.exchanged";
inline constexpr std::string_view MERGE_OLD_REMOVED = "merge.old_removed";

inline constexpr std::array DEPENDENCY_MERGE { MERGE_STAGED, MERGE_EXCHANGED, MERGE_OLD_REMOVED };

// An execution "prepare": the snapshot package is copied and registered.
inline constexpr std::string_view EXECUTION_SNAPSHOT_COPIED = "execution.prepare.snapshot_copied";

// An enterprise install's commit: the new tree is flushed in its partial
// directory; the marker holds the proof of both trees. Its replacement: the
// journal is synced under its temporary name; published under its own name;
// the old copy is moved to the backup name; the new one to the target.
// Then the install is about to record "settled".
inline constexpr std::string_view INSTALL_COMMIT_PARTIAL_SYNCED = "install.commit.partial_synced";
inline constexpr std::string_view INSTALL_COMMIT_PROOF_WRITTEN = "install.commit.proof_written";
inline constexpr std::string_view INSTALL_REPLACE_JOURNAL_TEMP_SYNCED = "install.replace.journal_temp_synced";
inline constexpr std::string_view INSTALL_REPLACE_JOURNAL_PUBLISHED = "install.replace.journal_published";
inline constexpr std::string_view INSTALL_REPLACE_TARGET_MOVED = "install.replace.target_moved";
inline constexpr std::string_view INSTALL_REPLACE_PARTIAL_MOVED = "install.replace.partial_moved";

inline constexpr std::string_view INSTALL_BEFORE_SETTLED = "install.before_settled";

inline constexpr std::array INSTALL_COMMIT { INSTALL_COMMIT_PARTIAL_SYNCED, INSTALL_COMMIT_PROOF_WRITTEN,
    INSTALL_REPLACE_JOURNAL_TEMP_SYNCED, INSTALL_REPLACE_JOURNAL_PUBLISHED, INSTALL_REPLACE_TARGET_MOVED,
    INSTALL_REPLACE_PARTIAL_MOVED };

// Maintenance: a marker's temporary file is synced; the marker is renamed
// into place, the root not yet synced; begin has stored the grant; a delete
// has recorded "mutating", removes its n-th entry (counted with ":<n>"), has
// removed the directory; finish has written the receipt, removed the marker.
inline constexpr std::string_view MAINTENANCE_MARKER_TEMP_SYNCED = "maintenance.marker.temp_synced";
inline constexpr std::string_view MAINTENANCE_MARKER_PUBLISHED = "maintenance.marker.published";
inline constexpr std::string_view MAINTENANCE_BEGIN_GRANTED = "maintenance.begin.granted";
inline constexpr std::string_view MAINTENANCE_DELETE_MUTATING = "maintenance.delete.mutating";
inline constexpr std::string_view MAINTENANCE_DELETE_REMOVING = "maintenance.delete.removing";
inline constexpr std::string_view MAINTENANCE_DELETE_REMOVED = "maintenance.delete.removed";
inline constexpr std::string_view MAINTENANCE_FINISH_RECEIPT_WRITTEN = "maintenance.finish.receipt_written";
inline constexpr std::string_view MAINTENANCE_FINISH_MARKER_REMOVED = "maintenance.finish.marker_removed";

inline constexpr std::array MAINTENANCE { MAINTENANCE_MARKER_TEMP_SYNCED, MAINTENANCE_MARKER_PUBLISHED,
    MAINTENANCE_BEGIN_GRANTED, MAINTENANCE_DELETE_MUTATING, MAINTENANCE_DELETE_REMOVING, MAINTENANCE_DELETE_REMOVED,
    MAINTENANCE_FINISH_RECEIPT_WRITTEN, MAINTENANCE_FINISH_MARKER_REMOVED };

} // namespace file_io::crash_points

namespace file_io {

#if ORVEX_TEST_SEAMS
void crash_point(std::string_view name);
#else
inline void crash_point(std::string_view) { }
#endif

} // namespace file_io
