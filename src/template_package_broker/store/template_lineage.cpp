/*
 * Reads the retired attachment paths from the front matter of a template text, and strips lineage
 * fields from it. Both work on lines from `split_lines` and ranges from `fields_in` instead of a
 * YAML parser, so lines that no rule touches keep their bytes. `retired_attachment_paths` accepts
 * one field in a narrow form and fails on others. `strip_template_lineage` feeds lines in order to
 * a `LineageStripper`, whose flags carry what earlier lines mean for the next one.
 */
#include "template_package_broker/store/template_lineage.h"

#include "base/error.h"
#include "template_package_broker/store/unicode_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace template_package_broker {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Counts `attachments` itself, which leaves 15 segments below it.
constexpr std::size_t RETIRED_PATH_MAX_SEGMENTS = 16;

// One line: its content without the "\r\n" or "\n" that ends it, and that
// ending.
struct LineSpan {
    std::string_view text;
    std::string_view ending;
};

// Joined in order, texts and endings give back the input, which lets lines be copied byte for
// byte: `"a\r\nb"` gives `a` with `\r\n` and `b` with no ending. A final newline adds no empty
// line. The views point into `text`, which has to outlive them.
std::vector<LineSpan> split_lines(std::string_view text)
{
    std::vector<LineSpan> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const newline = text.find('\n', at);
        if (newline == std::string_view::npos) {
            lines.push_back({ text.substr(at), {} });
            break;
        }
        std::size_t end = newline;
        if (end > at && text[end - 1] == '\r')
            --end;
        lines.push_back({ text.substr(at, end - at), text.substr(end, newline + 1 - end) });
        at = newline + 1;
    }
    return lines;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces_and_tabs(std::string_view text)
{
    while (!text.empty() && is_space_or_tab(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space_or_tab(text.back()))
        text.remove_suffix(1);
    return text;
}

// ASCII answers without a property lookup; the front matter is mostly ASCII.
bool white(char32_t c, bool with_bom)
{
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return unicode_text::is_white_space(c) || (with_bom && c == 0xFEFF);
}

// Bytes of leading and trailing white space; invalid UTF-8 counts as text.
std::size_t leading_white(std::string_view text, bool with_bom)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!white(byte, with_bom))
                break;
            ++at;
            continue;
        }
        // Decodes on a copy of the position, so a character that does not count leaves `at` at its
        // start.
        std::size_t next = at;
        char32_t c = 0;
        if (!unicode_text::next_code_point(text, next, c) || !white(c, with_bom))
            break;
        at = next;
    }
    return at;
}

// Scans forward because UTF-8 is decoded from the front. `kept` ends up behind the last character
// that is not white space: `a` followed by a space and a no-break space gives 1.
std::string_view trim_end_white(std::string_view text, bool with_bom)
{
    std::size_t at = 0;
    std::size_t kept = 0;
    while (at < text.size()) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            ++at;
            if (!white(byte, with_bom))
                kept = at;
            continue;
        }
        char32_t c = 0;
        if (!unicode_text::next_code_point(text, at, c)) {
            ++at;
            kept = at;
            continue;
        }
        if (!white(c, with_bom))
            kept = at;
    }
    return text.substr(0, kept);
}

std::string_view trim_white(std::string_view text)
{
    text.remove_prefix(leading_white(text, false));
    return trim_end_white(text, false);
}

bool starts_with_white(std::string_view text) { return !text.empty() && leading_white(text, false) > 0; }

// Blank lines, comments and indented lines belong to the field above them, so a list may have
// gaps. An unindented `- x` does not continue the field.
bool is_continuation(std::string_view line)
{
    std::string_view const trimmed = trim_spaces_and_tabs(line);
    return trimmed.empty() || trimmed.front() == '#' || is_space_or_tab(line.front());
}

bool is_blank_or_comment(std::string_view line)
{
    std::string_view const trimmed = trim_spaces_and_tabs(line);
    return trimmed.empty() || trimmed.front() == '#';
}

// The ranges count lines from 0 at the opening `---` and leave out their end. Without a fence on
// the first line and a closing one after it, the result is empty.
std::vector<FieldRange> fields_in(std::vector<LineSpan> const& lines)
{
    if (lines.empty() || lines[0].text != "---")
        return {};
    std::size_t close = 1;
    while (close < lines.size() && lines[close].text != "---")
        ++close;
    if (close == lines.size())
        return {};
    std::vector<FieldRange> ranges;
    for (std::size_t k = 1; k < close; ++k) {
        std::string_view const line = lines[k].text;
        std::size_t const colon = line.find(':');
        // Matches loosely at the end of the key, so a key followed by a no-break space is still
        // found here; `retired_attachment_paths` then refuses it instead of overlooking it.
        if (colon == std::string_view::npos || trim_end_white(line.substr(0, colon), true) != RETIRED_PATHS_KEY)
            continue;
        std::size_t i = k + 1;
        while (i < close && is_continuation(lines[i].text))
            ++i;
        ranges.push_back({ k, i });
    }
    return ranges;
}

std::string_view without_leading_bom(std::string_view text)
{
    if (text.size() > 2 && text.starts_with(UTF8_BOM))
        text.remove_prefix(UTF8_BOM.size());
    return text;
}

// The indentation width of a retired-path list item: a space counts 1, a
// tab 2.
std::size_t indentation_width(std::string_view line, std::size_t& bytes)
{
    std::size_t width = 0;
    bytes = 0;
    while (bytes < line.size() && is_space_or_tab(line[bytes]))
        width += line[bytes++] == ' ' ? 1 : 2;
    return width;
}

// Expects a non-empty item, as `front()` needs one; the caller refuses empty entries first.
Result<std::string> list_item(std::string_view item)
{
    if (item.front() == '\'') {
        if (item.size() < 2 || item.back() != '\'')
            return fail(MANIFEST_INVALID);
        std::string_view inner = item.substr(1, item.size() - 2);
        std::string path;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // A quote inside stands for itself only when doubled: `'it''s'` gives `it's`, and a
            // single one fails.
            if (inner[i] == '\'') {
                if (i + 1 >= inner.size() || inner[i + 1] != '\'')
                    return fail(MANIFEST_INVALID);
                ++i;
            }
            path += inner[i];
        }
        return path;
    }
    if (item.front() == '"') {
        // Double quotes follow the rules of a JSON string. A failed parse gives a discarded value
        // instead of an exception, and the type test refuses that too.
        auto const literal = nlohmann::json::parse(item, nullptr, false);
        if (!literal.is_string())
            return fail(MANIFEST_INVALID);
        return literal.get<std::string>();
    }
    // A colon at the end or before a space or tab would make the item a YAML mapping, as in `a:
    // b`, so it is refused; `a:b` stays a path.
    for (std::size_t colon = item.find(':'); colon != std::string_view::npos; colon = item.find(':', colon + 1))
        if (colon + 1 == item.size() || is_space_or_tab(item[colon + 1]))
            return fail(MANIFEST_INVALID);
    return std::string(item);
}

Result<void> check_retired_path(std::string_view path)
{
    if (!path.starts_with("attachments/") || path.find('\\') != std::string_view::npos)
        return fail(PATH_INVALID);
    std::size_t at = 0;
    while (at < path.size()) {
        char32_t c = 0;
        if (!unicode_text::next_code_point(path, at, c) || c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return fail(PATH_INVALID);
    }
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t const slash = path.find('/', start);
        std::string_view const segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Testing each segment refuses `attachments/` and `attachments//a` by their empty segment,
        // and `attachments/../x` by its `..`, which would lead out of the directory.
        if (++segments > RETIRED_PATH_MAX_SEGMENTS || segment.empty() || segment == "." || segment == "..")
            return fail(PATH_INVALID);
        if (slash == std::string_view::npos)
            return {};
        start = slash + 1;
    }
}

constexpr std::array<std::string_view, 9> LINEAGE_KEYS { "version", "publisher", "changelog", "publishedAt", "published_at",
    "catalogDownloadedAt", "catalog_downloaded_at", "catalogSourceTemplateId", "catalog_source_template_id" };
// Looked up only inside `attachments`, so a `sha256` elsewhere in the front matter stays.
constexpr std::array<std::string_view, 5> ATTACHMENT_LINEAGE_FIELDS { "sha256", "assetId", "asset_id", "downloadPath",
    "download_path" };

// "enterprise_…", or more than ten characters of "enterprise" and an
// upper-case letter ("enterpriseId").
bool is_enterprise_name(std::string_view name)
{
    constexpr std::string_view STEM = "enterprise";
    if (name.starts_with("enterprise_"))
        return true;
    if (!name.starts_with(STEM) || name.size() <= STEM.size())
        return false;
    std::size_t at = STEM.size();
    char32_t c = 0;
    return unicode_text::next_code_point(name, at, c) && ((c >= 'A' && c <= 'Z') || unicode_text::is_uppercase(c));
}

bool is_lineage_key(std::string_view key)
{
    return std::find(LINEAGE_KEYS.begin(), LINEAGE_KEYS.end(), key) != LINEAGE_KEYS.end() || is_enterprise_name(key);
}

bool is_attachment_lineage_field(std::string_view field)
{
    return std::find(ATTACHMENT_LINEAGE_FIELDS.begin(), ATTACHMENT_LINEAGE_FIELDS.end(), field) != ATTACHMENT_LINEAGE_FIELDS.end()
        || is_enterprise_name(field);
}

// The walk of strip_template_lineage over one front matter.
class LineageStripper {
public:
    LineageStripper(std::string& out)
        : m_out(out)
    {
    }

    // Whether the walk is still inside the front matter afterwards.
    bool take(LineSpan line, bool retired)
    {
        // The rules read the content without any trailing "\r"; copies keep
        // the line's own bytes.
        std::string_view content = line.text;
        while (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        // The fence comes before the other tests, so a block being skipped cannot swallow it and
        // carry the stripping into the body.
        if (content == "---") {
            copy(line);
            m_skipping = false;
            return false;
        }
        // Dropped without touching the flags, so the walk goes on as if the line were not there.
        if (retired)
            return true;
        if (content.empty() || starts_with_white(content))
            indented(line, content);
        else
            top_level(line, content);
        return true;
    }

private:
    void copy(LineSpan const& line)
    {
        m_out.append(line.text);
        m_out.append(line.ending);
    }

    // A line without indentation ends the attachments block unless it is that block's key. A
    // lineage key is dropped by not copying it, and `m_skipping` then drops the indented and empty
    // lines below. Other lines go to `item`, which clears `m_skipping` on each of its ways out.
    void top_level(LineSpan const& line, std::string_view content)
    {
        std::size_t const colon = content.find(':');
        if (colon == std::string_view::npos) {
            m_in_attachments = false;
            item(line, content, 0);
            return;
        }
        std::string_view const key = trim_white(content.substr(0, colon));
        if (key == "attachments") {
            m_in_attachments = true;
        } else if (is_lineage_key(key)) {
            m_skipping = true;
            m_in_attachments = m_block_scalar = m_rewritten = false;
            return;
        } else {
            m_in_attachments = false;
        }
        item(line, content, 0);
    }

    // The order of the tests matters: a dropped key takes its whole value along, a nulled field
    // takes its deeper lines, and lines of a block scalar are copied before `item` could mistake
    // `sha256: x` in running text for a field.
    void indented(LineSpan const& line, std::string_view content)
    {
        if (m_skipping)
            return;
        std::size_t const indent = leading_white(content, false);
        std::string_view const t = content.substr(indent);
        if (m_rewritten) {
            if (t.empty())
                return;
            // Deeper lines were the value just replaced by null. A line at the same indentation is
            // the next field and goes on to `item`.
            if (indent > m_rewritten_indent) {
                m_skipping = false;
                return;
            }
        }
        if (m_block_scalar && (t.empty() || indent > m_block_indent)) {
            copy(line);
            m_skipping = m_rewritten = false;
            return;
        }
        item(line, t, indent);
    }

    // `indent` becomes the column of the key, not of the dash: in `  - sha256: x` it is 4, so a
    // `name` below it at column 4 counts as a sibling and not as part of the value.
    void item(LineSpan const& line, std::string_view t, std::size_t indent)
    {
        std::string_view entry = t;
        if (entry.starts_with("- ")) {
            entry.remove_prefix(2);
            indent += 2;
        }
        std::size_t const colon = entry.find(':');
        if (colon == std::string_view::npos) {
            copy(line);
            m_block_scalar = m_skipping = m_rewritten = false;
            return;
        }
        std::string_view const field = trim_white(entry.substr(0, colon));
        if (m_in_attachments && is_attachment_lineage_field(field)) {
            // Cuts the line after its first colon, which keeps indentation, dash and key: `  -
            // sha256: ab` becomes `  - sha256: null`.
            m_out.append(line.text.substr(0, line.text.find(':') + 1));
            m_out.append(" null");
            m_out.append(line.ending);
            m_rewritten = true;
            m_rewritten_indent = indent;
            m_skipping = m_block_scalar = false;
            return;
        }
        std::string_view value = entry.substr(colon + 1);
        value.remove_prefix(leading_white(value, false));
        m_block_scalar = !value.empty() && (value.front() == '|' || value.front() == '>');
        m_block_indent = indent;
        copy(line);
        m_skipping = m_rewritten = false;
    }

    std::string& m_out;
    bool m_skipping = false;
    bool m_in_attachments = false;
    bool m_block_scalar = false;
    // Has a meaning only while `m_block_scalar` is set, as `m_rewritten_indent` has only with
    // `m_rewritten`.
    std::size_t m_block_indent = 0;
    bool m_rewritten = false;
    std::size_t m_rewritten_indent = 0;
};

} // namespace

std::vector<FieldRange> retirement_frontmatter_fields(std::string_view text)
{
    return fields_in(split_lines(without_leading_bom(text)));
}

Result<std::vector<std::string>> retired_attachment_paths(std::string_view text)
{
    auto const ranges = retirement_frontmatter_fields(text);
    if (ranges.empty())
        return std::vector<std::string> {};
    if (ranges.size() > 1)
        return fail(MANIFEST_INVALID);
    auto const lines = split_lines(text);
    auto const [k, e] = ranges.front();
    std::string_view const key_line = lines[k].text;
    std::size_t const colon = key_line.find(':');
    std::string_view key = key_line.substr(0, colon);
    while (!key.empty() && is_space_or_tab(key.back()))
        key.remove_suffix(1);
    if (key != RETIRED_PATHS_KEY)
        return fail(MANIFEST_INVALID);
    std::string_view const inline_value = trim_spaces_and_tabs(key_line.substr(colon + 1));
    std::vector<std::string_view> block;
    for (std::size_t i = k + 1; i < e; ++i)
        if (!is_blank_or_comment(lines[i].text))
            block.push_back(lines[i].text);
    // True when both forms are given or neither is: the paths come either on the key's line or as
    // a list below it.
    if (inline_value.empty() == block.empty())
        return fail(MANIFEST_INVALID);

    std::vector<std::string> paths;
    if (!inline_value.empty()) {
        // The rest of the line has to be one JSON array of strings; `[]` is accepted and gives no
        // paths.
        auto const array = nlohmann::json::parse(inline_value, nullptr, false);
        if (!array.is_array())
            return fail(MANIFEST_INVALID);
        for (auto const& path : array) {
            if (!path.is_string())
                return fail(MANIFEST_INVALID);
            paths.push_back(path.get<std::string>());
        }
    }
    std::size_t first_width = 0;
    for (std::size_t n = 0; n < block.size(); ++n) {
        std::size_t bytes = 0;
        std::size_t const width = indentation_width(block[n], bytes);
        if (n == 0)
            first_width = width;
        // Items have to be indented, and alike: a tab and two spaces both measure 2 and may be
        // mixed.
        if (width == 0 || width != first_width)
            return fail(MANIFEST_INVALID);
        std::string_view rest = block[n].substr(bytes);
        if (rest.size() < 2 || rest[0] != '-' || !is_space_or_tab(rest[1]))
            return fail(MANIFEST_INVALID);
        std::string_view const entry = trim_spaces_and_tabs(rest.substr(1));
        if (entry.empty())
            return fail(MANIFEST_INVALID);
        paths.push_back(TRY(list_item(entry)));
    }
    // Checks each path as written and then brings it to NFC, so that `é` as one character or as
    // `e` with a combining accent gives the same path.
    for (auto& path : paths) {
        TRY(check_retired_path(path));
        path = unicode_text::nfc(path);
    }
    return paths;
}

std::string strip_template_lineage(std::string_view text)
{
    std::string_view body = text;
    // Takes off each leading mark, not just the first, because one left over would hide the
    // opening fence from the test below.
    while (body.starts_with(UTF8_BOM))
        body.remove_prefix(UTF8_BOM.size());
    if (!body.starts_with("---\n") && !body.starts_with("---\r\n"))
        return std::string(body);

    // The body has no leading byte-order mark left, so its lines are the
    // ones the field search reads.
    auto const lines = split_lines(body);
    auto const ranges = fields_in(lines);
    auto retired = [&](std::size_t n) {
        return std::any_of(ranges.begin(), ranges.end(), [n](FieldRange const& r) { return n >= r.first && n < r.end; });
    };
    std::string out;
    out.reserve(body.size());
    LineageStripper stripper(out);
    bool in_front_matter = true;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // The opening fence is copied here, as `take` would see it as the closing one. After the
        // closing fence, lines pass unchanged, including a later `---`.
        if (n == 0 || !in_front_matter) {
            out.append(lines[n].text);
            out.append(lines[n].ending);
            continue;
        }
        in_front_matter = stripper.take(lines[n], retired(n));
    }
    return out;
}

} // namespace template_package_broker
