// What the undo commands write into the log about a file and a session:
// names and hashes, never paths or contents.

#include "gateway_commands/undo_changes.h"

#include "base/string_utils.h"
#include "logging/log.h"

#include <cstdio>

namespace gateway_commands {

namespace {

// These sizes are bytes after trimming, not characters. The whole limit has to stay above head
// plus tail (48 + 16 = 64), or the two cuts would overlap and repeat text.
constexpr std::size_t TOKEN_WHOLE_LIMIT = 96;
constexpr std::size_t TOKEN_HEAD = 48;
constexpr std::size_t TOKEN_TAIL = 16;

bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Moves `cut` back until it no longer falls inside a character.
std::size_t back_to_boundary(std::string_view text, std::size_t cut)
{
    while (cut > 0 && cut < text.size() && is_continuation_byte(text[cut]))
        --cut;
    return cut;
}

} // namespace

// Keeps the last component that says something: "a/./b/" gives "b", while "", "/" and "a/.." all
// give "unknown".
std::string undo_file_name(std::string_view path)
{
    // Components as a path reads them: empty ones and "." say nothing.
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            last = component;
            any = true;
        }
        start = end + 1;
    }
    // A component that is not valid UTF-8 or is only whitespace is replaced as a whole, so the log
    // line never gets broken bytes or an empty name.
    if (!any || last == ".." || !string_utils::is_valid_utf8(last) || string_utils::trim(last).empty())
        return "unknown";
    return std::string(last);
}

std::string sanitize_log_token(std::string_view text)
{
    auto const trimmed = string_utils::trim(text);
    if (trimmed.size() <= TOKEN_WHOLE_LIMIT)
        return std::string(trimmed);
    auto const head = back_to_boundary(trimmed, TOKEN_HEAD);
    // Moving this cut back makes the tail longer, never shorter. A trimmed ASCII text of 100 bytes
    // keeps bytes 0 to 47 and 84 to 99 around the ellipsis.
    auto const tail = back_to_boundary(trimmed, trimmed.size() - TOKEN_TAIL);
    return std::string(trimmed.substr(0, head)) + "\u2026" + std::string(trimmed.substr(tail));
}

// 32-bit FNV-1a over the raw bytes, so two spellings of one path hash differently. An empty path
// gives the start value, "811c9dc5".
std::string undo_path_hash(std::string_view path)
{
    std::uint32_t hash = 0x811c9dc5u;
    for (char c : path) {
        // Without the cast, a signed char above 0x7F would sign-extend and flip the upper 24 bits
        // too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x01000193u;
    }
    // Eight zero-padded hex digits and the terminator.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", hash);
    return digits;
}

// The Chars fields carry the byte counts they are given. An absent side logs 0, so only hasBefore
// and hasAfter tell a missing file from an empty one: absent before and 12 bytes after reads
// "hasBefore=false beforeChars=0 hasAfter=true afterChars=12".
std::string undo_change_log_summary(std::string_view path, std::optional<std::string_view> type,
    std::optional<std::size_t> before_bytes, std::optional<std::size_t> after_bytes)
{
    auto flag = [](auto const& present) { return present ? "true" : "false"; };
    return "file=" + undo_file_name(path) + " pathHash=" + undo_path_hash(path) + " type="
        + std::string(type.value_or("unknown")) + " hasBefore=" + flag(before_bytes)
        + " beforeChars=" + std::to_string(before_bytes.value_or(0)) + " hasAfter=" + flag(after_bytes)
        + " afterChars=" + std::to_string(after_bytes.value_or(0));
}

void log_undo_warn(std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Warn, "workspace-undo", "undo.warn", message);
}

std::string restore_failed_text(std::string_view error)
{
    return "恢复文件失败：" + std::string(error);
}

std::string parent_dir_failed_text(std::string_view error)
{
    return "创建父目录失败：" + std::string(error);
}

std::string remove_created_failed_text(std::string_view error)
{
    return "删除生成文件失败：" + std::string(error);
}

std::string restored_unflushed_text(std::string_view error)
{
    return "文件已恢复，但同步所在文件夹失败：" + std::string(error);
}

} // namespace gateway_commands
