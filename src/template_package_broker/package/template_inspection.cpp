/*
 * Checks a template's markdown file and sets its owner. inspect_template reads the front matter,
 * asks for a title and for a prompt or a filled process section, then looks for each listed
 * attachment on disk. assign_import_owner rewrites the front matter line by line and keeps the
 * body as it is. Both choose the file through markdown_path, so they work on the same one.
 */
#include "template_package_broker/package/template_inspection.h"

#include "base/error.h"
#include "base/string_utils.h"
#include "fs/crash_safe_write.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/front_matter.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/unicode_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <set>

namespace template_package_broker::legacy_import {

namespace {

// Matched anywhere in a lower-cased heading, so entries must be lower case; "Workflow" counts
// through "flow".
constexpr std::array<std::string_view, 8> SECTION_WORDS { "process", "flow", "steps", "output", "流程", "步骤", "输出", "结果" };

// TEMPLATE.md wins when both exist. WORKFLOW.md is returned without a test, so its absence shows
// up only when the caller reads it.
std::filesystem::path markdown_path(file_io::Fs& fs, std::filesystem::path const& dir)
{
    auto const template_md = dir / "TEMPLATE.md";
    return fs.stat(template_md) ? template_md : dir / "WORKFLOW.md";
}

bool blank(std::string_view text) { return trim_white(text).empty(); }

bool starts_with_white_char(std::string_view text)
{
    std::size_t at = 0;
    char32_t c = 0;
    return !text.empty() && unicode_text::next_code_point(text, at, c) && unicode_text::is_white_space(c);
}

// "#" to "######" and a white-space character: the heading's text.
std::optional<std::string_view> heading_text(std::string_view line)
{
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#')
        ++hashes;
    // Neither "#Steps" nor a line with seven hashes is a heading.
    if (hashes == 0 || hashes > 6 || !starts_with_white_char(line.substr(hashes)))
        return std::nullopt;
    return trim_white(line.substr(hashes));
}

// Headings switch a flag and the first line with text while it is set answers true. A heading with
// no known word leaves the flag alone: text under "### Details" after "## Steps" still counts.
bool has_process_content(std::string_view body)
{
    bool inside = false;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto const heading = heading_text(line)) {
            auto const lower = unicode_text::lower_full(*heading);
            // Tested before the section words, so "Input steps" closes the section although it
            // contains "steps".
            if (lower.find("input") != std::string::npos || lower.find("输入") != std::string::npos) {
                inside = false;
            } else {
                for (auto const word : SECTION_WORDS)
                    if (lower.find(word) != std::string::npos)
                        inside = true;
            }
            continue;
        }
        if (inside && !blank(line))
            return true;
    }
    return false;
}

using AttachmentItem = std::map<std::string, std::string, std::less<>>;

// Reads a small list form: "- name: a.bin" starts an item and a following "path: x" line adds to
// it.
Result<std::vector<AttachmentItem>> attachment_items(FrontMatterTable const& table)
{
    std::vector<AttachmentItem> items;
    auto const found = table.find("attachments");
    if (found == table.end())
        return items;
    auto const& lines = found->second;
    std::string spaceless;
    for (char c : lines.front())
        if (c != ' ')
            spaceless += c;
    // Spaces are taken out first, so "[ ]" is an empty list too. Other text on the first line is
    // refused below.
    if (spaceless == "[]")
        return items;
    if (!lines.front().empty())
        return fail(MANIFEST_INVALID);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = trim_white(lines[i]);
        if (line.empty() || line.starts_with('#'))
            continue;
        if (line.starts_with("- ")) {
            items.emplace_back();
            line.remove_prefix(2);
        } else if (items.empty()) {
            // A pair before the first "- " has no item to belong to.
            return fail(MANIFEST_INVALID);
        }
        auto const pair = key_value(line);
        if (!pair)
            return fail(MANIFEST_INVALID);
        // A value that scalar() does not yield leaves its key out of the item; for a repeated key
        // the last value wins.
        if (auto value = scalar(pair->second))
            items.back().insert_or_assign(pair->first, std::move(*value));
    }
    return items;
}

Result<std::vector<std::string>> attachment_paths(std::vector<AttachmentItem> const& items)
{
    std::vector<std::string> paths;
    std::set<std::string, std::less<>> keys;
    for (auto const& item : items) {
        auto const name = item.find("name");
        // An item without a name is skipped, even if it has a path.
        if (name == item.end() || name->second.empty())
            continue;
        auto const path = item.find("path");
        // Without a path, the name "a.bin" stands for "attachments/a.bin".
        std::string const raw = path != item.end() && !path->second.empty() ? path->second : "attachments/" + name->second;
        auto normal = normalize_entry_path(raw, 16);
        // The folder is tested on the normalised path, and two items with the same collision key
        // are refused.
        if (!normal || !normal->starts_with("attachments/") || !keys.insert(collision_key(*normal)).second)
            return fail(PATH_INVALID);
        paths.push_back(std::move(*normal));
    }
    return paths;
}

// Tests every part of the path in turn: for "attachments/sub/a.bin" first "attachments", then
// "sub", then the file. One lstat of the full path would follow a link in the middle unnoticed.
Result<void> require_attachment_file(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view path)
{
    std::filesystem::path at = dir;
    std::size_t start = 0;
    while (true) {
        auto const slash = path.find('/', start);
        at /= std::string(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        auto const st = fs.lstat(at);
        if (!st)
            return fail(MANIFEST_INVALID);
        if (S_ISLNK(st->st_mode))
            return fail(SYMLINK_FORBIDDEN);
        if (slash == std::string_view::npos)
            return S_ISREG(st->st_mode) ? Result<void>() : fail(MANIFEST_INVALID);
        start = slash + 1;
    }
}

std::string_view content_of(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// An indented line is not a top-level key, so it never counts as the author line.
bool is_author_line(std::string_view content)
{
    if (content.empty() || starts_with_white_char(content))
        return false;
    auto const colon = content.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto const key = trim_white(content.substr(0, colon));
    return key == "author_user_id" || key == "authorUserId";
}

} // namespace

Result<std::string> inspect_template(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    auto const path = markdown_path(fs, template_dir);
    auto const text = import_transaction::read_regular(fs, path, MARKDOWN_MAX_BYTES);
    if (!text || !string_utils::is_valid_utf8(*text))
        return fail(MANIFEST_INVALID);
    auto const matter = TRY(read_front_matter(*text));
    auto const title = field(matter.table, "title");
    if (!title || blank(*title))
        return fail(MANIFEST_INVALID);
    auto prompt = field(matter.table, "prompt");
    // Used only when "prompt" is absent; a blank "prompt" does not fall back to it.
    if (!prompt)
        prompt = field(matter.table, "prompt_template");
    if ((!prompt || blank(*prompt)) && !has_process_content(matter.body))
        return fail(MANIFEST_INVALID);
    auto const items = TRY(attachment_items(matter.table));
    for (auto const& attachment : TRY(attachment_paths(items)))
        TRY(require_attachment_file(fs, template_dir, attachment));
    return std::string(trim_white(*title));
}

Result<void> assign_import_owner(file_io::Fs& fs, std::filesystem::path const& template_dir, std::string_view user_id)
{
    auto const path = markdown_path(fs, template_dir);
    auto const read = TRY(import_transaction::read_regular(fs, path, MARKDOWN_MAX_BYTES));
    if (!string_utils::is_valid_utf8(read))
        return fail(MANIFEST_INVALID);
    std::string_view text = read;
    // Leading byte order marks are dropped and not written back.
    while (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);

    // Built completely in memory, because opening the file below empties it.
    std::string out;
    out.reserve(text.size() + user_id.size() + 20);
    bool closed = false;
    bool dropping = false;
    std::size_t start = 0;
    for (std::size_t index = 0; start < text.size(); ++index) {
        auto const end = text.find('\n', start);
        std::size_t const stop = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view const line = text.substr(start, stop - start);
        start = stop;
        // The first line is copied unchecked. After the closing "---" the rest is copied too, so
        // an author line in the body survives.
        if (index == 0 || closed) {
            out += line;
            continue;
        }
        std::string_view const content = content_of(line);
        // The new owner goes in just above the closing line. With lines "---", "authorUserId: u1",
        // "title: T", "---", the result is "---", "title: T", the new owner line, "---".
        if (content == "---") {
            out += "author_user_id: ";
            out += package_json_string(user_id);
            out += '\n';
            out += line;
            closed = true;
            continue;
        }
        // Indented or empty lines after a dropped author line belong to its value; left in, they
        // would attach to the key before it.
        if (dropping && (content.empty() || starts_with_white_char(content)))
            continue;
        dropping = is_author_line(content);
        if (!dropping)
            out += line;
    }
    // Comes before the file is opened, so a file without a closing "---" stays unchanged.
    if (!closed)
        return fail(MANIFEST_INVALID);

    // O_NOFOLLOW refuses a link in the file's place, and without O_CREAT a file that has gone is
    // not made anew.
    auto const opened = fs.open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return fail(STAGE_FAILED);
    bool const written = static_cast<bool>(file_io::write_all(fs, *opened, out));
    // Closed even after a failed write, so the descriptor is not leaked.
    bool const closed_ok = static_cast<bool>(fs.close(*opened));
    if (!written || !closed_ok)
        return fail(STAGE_FAILED);
    return {};
}

} // namespace template_package_broker::legacy_import
