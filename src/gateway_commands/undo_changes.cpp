/*
 * Reverts recorded file changes by writing the old content back or by unlinking a created file.
 * undo_change_inner does the work: it resolves the path, compares the file on disk with the
 * recorded `after`, and only then picks the action by type. undo_change and undo_all put log lines
 * around it, the latter also reading its changes out of JSON. No state is kept between calls, and
 * an UndoChange holds views, so the caller's text must outlive the call.
 */
#include "gateway_commands/undo_changes.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "fs/replace_file.h"
#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace gateway_commands {

namespace {

using nlohmann::json;

// These sentences are themselves the error values handed to the caller and logged, and the test
// compares the text of CURRENT_UNREADABLE literally.
constexpr std::string_view NEEDS_PATH = "Undo change requires filePath.";
constexpr std::string_view ESCAPES = "Undo blocked: relative file path escapes workspace.";
constexpr std::string_view NEEDS_WORKSPACE = "Undo failed: workspace path is required for relative file path.";
constexpr std::string_view WORKSPACE_NOT_ABSOLUTE = "Undo failed: workspace path must be absolute.";
constexpr std::string_view CURRENT_UNREADABLE = "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view CHANGED_OUTSIDE
    = "文件已在 Orvex 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view MISSING_BEFORE = "缺少撤回所需的原始文件内容，暂时无法自动恢复。";
constexpr std::string_view CREATE_WITHOUT_AFTER
    = "无法确认生成文件是否被外部修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。";
constexpr std::string_view CREATED_IS_FOLDER = "生成路径是文件夹，暂时无法自动撤回。请手动处理该路径。";
constexpr std::string_view UNKNOWN_TYPE = "未知的文件变更类型，暂时无法撤回。";

// The guard compares in pieces of this size, so memory stays flat whatever
// the file's size.
constexpr std::size_t GUARD_PIECE = 64 * 1024;

void log_undo_info(std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Info, "workspace-undo", "undo.info", message);
}

// The system's own words for a failed call, without the call or the path,
// which must not reach the page's sentence or the log.
std::string system_text(base::Error const& error)
{
    // Cuts after the first ": " only, so "open: not a regular file" becomes "not a regular file"
    // and later colons survive. A message without one is returned whole.
    auto const colon = error.message.find(": ");
    return colon == std::string::npos ? error.message : error.message.substr(colon + 2);
}

bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// A path cut short at a NUL would name another file; the system refuses it.
base::Error nul_refused()
{
    return file_io::fs_error("open", {}, EINVAL);
}

struct Target {
    std::string path;
};

// An absolute path is taken as it stands and needs no workspace. For a relative one the ".." check
// comes before the workspace checks, so "../x" without a workspace is answered with ESCAPES, not
// NEEDS_WORKSPACE.
std::expected<Target, std::string> target_of(std::string_view trimmed, std::optional<std::string_view> work_dir)
{
    if (trimmed.starts_with('/'))
        return Target { std::string(trimmed) };
    // Compares whole components, so "a..b" passes while "a/../b" is refused even though it would
    // stay inside. For "a/.." the first round sees "a" and sets start to 2; the second finds no
    // slash, takes end as 4 and sees "..".
    for (std::size_t start = 0; start <= trimmed.size();) {
        std::size_t end = trimmed.find('/', start);
        if (end == std::string_view::npos)
            end = trimmed.size();
        if (trimmed.substr(start, end - start) == "..")
            return std::unexpected(std::string(ESCAPES));
        start = end + 1;
    }
    // A workspace of nothing but blanks counts as missing.
    auto const dir = string_utils::trim(work_dir.value_or(""));
    if (dir.empty())
        return std::unexpected(std::string(NEEDS_WORKSPACE));
    if (!dir.starts_with('/'))
        return std::unexpected(std::string(WORKSPACE_NOT_ABSOLUTE));
    std::string joined(dir);
    // Both "/w" and "/w/" thus give "/w/a.txt" for "a.txt".
    if (!joined.ends_with('/'))
        joined += '/';
    return Target { joined + std::string(trimmed) };
}

// Checks UTF-8 across piece boundaries: the bytes of a character cut by the
// end of a piece are carried into the next.
class Utf8Stream {
public:
    void feed(std::string_view piece)
    {
        if (!m_valid)
            return;
        std::string joined = m_carry + std::string(piece);
        std::size_t cut = joined.size();
        // Looks back for the last lead byte to see whether its character is complete. Three bytes
        // are enough, since a cut four-byte character leaves at most three. With a piece ending in
        // E4 B8, B8 is skipped as a continuation, E4 announces 3 bytes but only 2 are there, so
        // both are held back. If no lead byte turns up, the cut stays at the end and the validity
        // check decides.
        for (std::size_t back = 1; back <= 3 && back <= joined.size(); ++back) {
            auto const c = static_cast<unsigned char>(joined[joined.size() - back]);
            if ((c & 0xC0) == 0x80)
                continue;
            std::size_t const length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back)
                cut = joined.size() - back;
            break;
        }
        m_valid = string_utils::is_valid_utf8(std::string_view(joined).substr(0, cut));
        m_carry = joined.substr(cut);
    }
    // Bytes still carried at the end belong to a character that was never finished, so the text is
    // invalid. Ask only after the last piece.
    bool valid() const { return m_valid && m_carry.empty(); }

private:
    std::string m_carry;
    bool m_valid = true;
};

enum class GuardOutcome { Passed, Mismatch };

// `current_bytes` serves the mismatch log line alone and has no part in the decision.
struct GuardRead {
    GuardOutcome outcome;
    std::uint64_t current_bytes;
};

// Reads the target piece by piece against `after`. A missing file reads as
// empty. "create" lets a non-empty current content that is not UTF-8 pass:
// the page cannot hold such content in its record.
base::Result<GuardRead> compare_current(file_io::Fs& fs, std::string const& path, std::string_view after, bool create)
{
    if (holds_nul(path))
        return std::unexpected(nul_refused());
    // Never waits on a FIFO or a device; only a regular file is compared.
    auto opened = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    // A deletion recorded with an empty `after` therefore passes once the file is gone, while a
    // longer `after` is a mismatch with 0 bytes.
    if (!opened && opened.error().code == file_io::NOT_FOUND)
        return GuardRead { after.empty() ? GuardOutcome::Passed : GuardOutcome::Mismatch, 0 };
    int const fd = TRY(std::move(opened));
    // From here on the descriptor is open, so each return has to go through `finish` or it would
    // leak. A failed close is ignored because nothing was written.
    auto finish = [&](base::Result<GuardRead> result) {
        (void)fs.close(fd);
        return result;
    };
    auto st = fs.fstat(fd);
    if (!st)
        return finish(std::unexpected(std::move(st).error()));
    // A directory is let through to the read, which on Linux fails with EISDIR and so ends as a
    // read error. Its st_size is no content length, hence `sized` below.
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        return finish(std::unexpected(base::Error { std::string(file_io::IO_ERROR), "open: not a regular file", {}, 0 }));
    bool const sized = S_ISREG(st->st_mode);
    // Different sizes settle the matter without reading: 5 bytes on disk against an `after` of 3
    // is a mismatch. "create" cannot stop here, as content that is not UTF-8 may pass at whatever
    // size.
    if (!create && sized && static_cast<std::uint64_t>(st->st_size) != after.size())
        return finish(GuardRead { GuardOutcome::Mismatch, static_cast<std::uint64_t>(st->st_size) });

    std::array<char, GUARD_PIECE> piece;
    std::uint64_t total = 0;
    bool equal = true;
    Utf8Stream utf8;
    while (true) {
        auto got = fs.read(fd, piece);
        // A read broken off by a signal is simply tried again; it is neither an error nor the end
        // of the file.
        if (!got && got.error().code == file_io::INTERRUPTED)
            continue;
        if (!got)
            return finish(std::unexpected(std::move(got).error()));
        if (*got == 0)
            break;
        std::string_view const bytes(piece.data(), *got);
        // substr clips at the end of `after`, so a file that runs past it turns unequal: "abc"
        // against "abcd". As long as `equal` holds, `total` cannot exceed the size of `after`.
        if (equal) {
            auto const offset = std::min<std::uint64_t>(total, after.size());
            equal = after.substr(offset, bytes.size()) == bytes;
        }
        total += *got;
        // For "create" the reading goes on after a difference, because the UTF-8 verdict needs the
        // whole content. The other types are decided by the first difference.
        if (create)
            utf8.feed(bytes);
        else if (!equal)
            break;
    }
    // The early break leaves `total` at the part read so far; the log should show the file's size.
    if (!create && !equal && sized)
        total = static_cast<std::uint64_t>(st->st_size);
    // The comparison of sizes catches a file that is only the start of `after`: "ab" against "abc"
    // never turns unequal in the loop. For "create", a file holding the bytes FF FE passes
    // whatever `after` says.
    bool const passed = (equal && total == after.size()) || (create && total > 0 && !utf8.valid());
    return finish(GuardRead { passed ? GuardOutcome::Passed : GuardOutcome::Mismatch, total });
}

std::string file_fields(std::string_view trimmed)
{
    return "file=" + undo_file_name(trimmed) + " pathHash=" + undo_path_hash(trimmed);
}

// Set when the file is back but not known to be durable.
using Unflushed = std::optional<std::string>;

// There are three outcomes: an error means the restore did not go through, an empty Unflushed
// means it did, and a filled one carries the warning to show with the success.
std::expected<Unflushed, std::string> restore_before(file_io::Fs& fs, std::string const& path, std::string_view trimmed,
    std::optional<std::string_view> before, std::string_view type)
{
    if (!before) {
        log_undo_warn("undo missing previous content " + file_fields(trimmed) + " type=" + std::string(type));
        return std::unexpected(std::string(MISSING_BEFORE));
    }
    // The folder may have gone along with a deleted file, so it is made again before the content
    // is written.
    auto const parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        auto made = holds_nul(parent.native()) ? base::Result<void>(std::unexpected(nul_refused()))
                                               : file_io::create_directories(fs, parent, 0777);
        if (!made)
            return std::unexpected(parent_dir_failed_text(system_text(made.error())));
    }
    auto written = file_io::replace_file_content(fs, path, *before);
    if (!written)
        return std::unexpected(restore_failed_text(system_text(written.error())));
    // The content is already in place, so this must not become an error: undo_all would stop at it
    // and the user would be told that the restore failed.
    if (written->unflushed) {
        auto const error = system_text(*written->unflushed);
        log_undo_warn("undo restored file unflushed " + file_fields(trimmed) + " error=" + error);
        return Unflushed(restored_unflushed_text(error));
    }
    return Unflushed();
}

std::expected<void, std::string> remove_created(file_io::Fs& fs, std::string const& path, std::string_view trimmed,
    std::optional<std::string_view> after)
{
    // Without `after` the caller ran no comparison, so nothing shows that the file is still the
    // one the agent made. It must not be deleted on that basis.
    if (!after) {
        log_undo_warn("undo create rejected missing after guard " + file_fields(trimmed));
        return std::unexpected(std::string(CREATE_WITHOUT_AFTER));
    }
    if (holds_nul(path))
        return {};
    // A path that cannot be looked up is taken as already gone, and the undo succeeds with nothing
    // to do. This is how a created empty file that has since been deleted ends, as the comparison
    // passes for it.
    auto st = fs.stat(path);
    if (!st)
        return {};
    if (S_ISDIR(st->st_mode))
        return std::unexpected(std::string(CREATED_IS_FOLDER));
    if (auto removed = fs.unlink(path); !removed)
        return std::unexpected(remove_created_failed_text(system_text(removed.error())));
    return {};
}

// An absent key and a value that is not a string, such as null, both read as missing. The view
// points into `element` and is valid only while that is alive and unchanged.
std::optional<std::string_view> text_at(json const& element, char const* key)
{
    if (!element.is_object())
        return std::nullopt;
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return std::nullopt;
    return std::string_view(it->get_ref<std::string const&>());
}

std::optional<std::size_t> byte_length(std::optional<std::string_view> text)
{
    return text ? std::optional(text->size()) : std::nullopt;
}

std::string summary_of(UndoChange const& change)
{
    return undo_change_log_summary(change.file_path, change.type, byte_length(change.before), byte_length(change.after));
}

} // namespace

// The order of the steps decides which refusal is given, and nothing is written before the
// comparison has passed. The type is judged last, so an unknown type with a stale `after` is
// answered with CHANGED_OUTSIDE.
UndoAnswer undo_change_inner(file_io::Fs& fs, UndoChange const& change, std::optional<std::string_view> work_dir)
{
    auto const trimmed = string_utils::trim(change.file_path);
    if (trimmed.empty())
        return std::unexpected(std::string(NEEDS_PATH));
    auto const target = target_of(trimmed, work_dir);
    if (!target)
        return std::unexpected(target.error());
    // Only an absent type means "edit"; a blank one ends as UNKNOWN_TYPE. " Create " becomes
    // "create", and the answer returns this normalised form.
    auto const type = string_utils::ascii_lower(string_utils::trim(change.type.value_or("edit")));

    // Without `after` there is nothing to compare with: "edit" and "delete" go straight on to the
    // restore, while remove_created refuses.
    if (change.after) {
        auto guard = compare_current(fs, target->path, *change.after, type == "create");
        if (!guard) {
            log_undo_warn("undo current read failed " + file_fields(trimmed) + " error=" + system_text(guard.error()));
            return std::unexpected(std::string(CURRENT_UNREADABLE));
        }
        if (guard->outcome == GuardOutcome::Mismatch) {
            log_undo_warn("undo blocked current mismatch " + file_fields(trimmed) + " currentBytes="
                + std::to_string(guard->current_bytes) + " expectedAfterBytes=" + std::to_string(change.after->size()));
            return std::unexpected(std::string(CHANGED_OUTSIDE));
        }
    }

    std::expected<Unflushed, std::string> done;
    if (type == "edit" || type == "delete")
        done = restore_before(fs, target->path, trimmed, change.before, type);
    else if (type == "create") {
        // A removal has no warning to give, so its success becomes an empty Unflushed.
        auto removed = remove_created(fs, target->path, trimmed, change.after);
        done = removed ? std::expected<Unflushed, std::string>() : std::unexpected(std::move(removed).error());
    }
    else
        done = std::unexpected(std::string(UNKNOWN_TYPE));
    if (!done)
        return std::unexpected(std::move(done).error());
    json answer { { "ok", true }, { "status", "success" }, { "filePath", std::string(trimmed) }, { "type", type } };
    // The outer layer is the expected, known to hold a value here; the inner one is the optional
    // warning.
    if (*done)
        answer["warning"] = **done;
    return answer;
}

UndoAnswer undo_change(file_io::Fs& fs, std::string_view session_id, UndoChange const& change,
    std::optional<std::string_view> work_dir)
{
    auto const token = sanitize_log_token(session_id);
    log_undo_info("undo_change start sessionId=" + token + " " + summary_of(change));
    auto answer = undo_change_inner(fs, change, work_dir);
    auto const name = undo_file_name(change.file_path);
    if (!answer)
        log_undo_warn("undo_change failed sessionId=" + token + " file=" + name + " error=" + answer.error());
    else
        log_undo_info("undo_change success sessionId=" + token + " file=" + name);
    return answer;
}

UndoAnswer undo_all(file_io::Fs& fs, std::string_view session_id, json const& changes,
    std::optional<std::string_view> work_dir)
{
    auto const token = sanitize_log_token(session_id);
    log_undo_info("undo_all start sessionId=" + token + " count=" + std::to_string(changes.size()));
    std::size_t index = 0;
    std::string warnings;
    // Elements run in list order, each compared with the disk as the previous one left it. If a
    // file went from v1 to v2 to v3, the change to v3 must come first; otherwise the one to v2
    // finds v3 on disk and is refused. An empty list succeeds with "reverted" 0.
    for (json const& element : changes) {
        auto const at = " index=" + std::to_string(index);
        // A present "filePath" that is no text is missing: "file_path" stands
        // in only for an absent key.
        bool const has_key = element.is_object() && element.contains("filePath");
        auto const path = has_key ? text_at(element, "filePath") : text_at(element, "file_path");
        if (!path) {
            log_undo_warn("undo_all item missing filePath sessionId=" + token + at);
            return std::unexpected(std::string(NEEDS_PATH));
        }
        // The views point into `changes`, which is not modified during the loop.
        UndoChange const change { *path, text_at(element, "before"), text_at(element, "type"), text_at(element, "after") };
        log_undo_info("undo_all item start sessionId=" + token + at + " " + summary_of(change));
        auto reverted = undo_change_inner(fs, change, work_dir);
        auto const name = undo_file_name(change.file_path);
        if (!reverted) {
            log_undo_warn("undo_all item failed sessionId=" + token + at + " file=" + name + " error=" + reverted.error());
            return std::unexpected(std::move(reverted).error());
        }
        log_undo_info("undo_all item success sessionId=" + token + at + " file=" + name);
        if (auto const warning = reverted->find("warning"); warning != reverted->end())
            warnings += (warnings.empty() ? "" : "\n") + warning->get<std::string>();
        // Counted up only after a success, so at the end it is the number of reverted elements.
        ++index;
    }
    log_undo_info("undo_all success sessionId=" + token + " reverted=" + std::to_string(index));
    json answer { { "ok", true }, { "status", "success" }, { "reverted", index } };
    if (!warnings.empty())
        answer["warning"] = warnings;
    return answer;
}

} // namespace gateway_commands
