// libFuzzer target for the front-matter rewrite and the retired-path reader:
// the rewrite answers only input lines, byte for byte and in order, or
// attachment lines cut after their first ':' and set to null; no top-level
// lineage key is left in a closed front matter; every retired path lies
// below "attachments/".

#include "template_package_broker/store/template_lineage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lines with their endings.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t const newline = text.find('\n');
        // The newline belongs to its line and a last line without one is kept: "a\nb" gives "a\n"
        // and "b". The size is at least 1, so the loop ends.
        std::size_t const size = newline == std::string_view::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

std::string_view ending_of(std::string_view line)
{
    // Tested first, because a line ending in "\r\n" also ends in "\n".
    if (line.ends_with("\r\n"))
        return "\r\n";
    if (line.ends_with("\n"))
        return "\n";
    return {};
}

std::string_view content_of(std::string_view line)
{
    // Strips a whole run of CR and LF, more than the single ending that ending_of reports.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

bool from_input(std::string_view out_line, std::string_view in_line)
{
    if (out_line == in_line)
        return true;
    // A changed line must keep its own ending: "cover: x.png\r\n" may only become "cover:
    // null\r\n".
    std::size_t const colon = in_line.find(':');
    return colon != std::string_view::npos
        && out_line == std::string(in_line.substr(0, colon + 1)) + " null" + std::string(ending_of(in_line));
}

bool lineage_key_left(std::string_view line)
{
    static constexpr std::array<std::string_view, 9> KEYS { "version", "publisher", "changelog", "publishedAt", "published_at",
        "catalogDownloadedAt", "catalog_downloaded_at", "catalogSourceTemplateId", "catalog_source_template_id" };
    std::string_view const content = content_of(line);
    // An indented line belongs to a nested value, so a key such as "version" is allowed there.
    if (content.empty() || content.front() == ' ' || content.front() == '\t')
        return false;
    std::size_t const colon = content.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view key = content.substr(0, colon);
    // Blanks before the colon are not part of the key: "version : 1" still counts as "version".
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.remove_suffix(1);
    return std::find(KEYS.begin(), KEYS.end(), key) != KEYS.end() || key.starts_with("enterprise_");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::string const out = strip_template_lineage(text);

    std::string_view body = text;
    // Leading byte order marks are taken off the input, however many there are, so the rewrite's
    // first line is compared without them.
    while (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    auto const in_lines = lines_of(body);
    auto const out_lines = lines_of(out);
    std::size_t next = 0;
    for (auto const line : out_lines) {
        // Input lines passed over are those the rewrite dropped. Taking the earliest match leaves
        // the most lines for the rest, so this search fails only if no ordered match exists.
        while (next < in_lines.size() && !from_input(line, in_lines[next]))
            ++next;
        if (next == in_lines.size())
            std::abort();
        // Each input line may be used once, so a line the rewrite doubled is caught.
        ++next;
    }

    // Front matter counts only if the first line is "---" with an ending; without a closing "---"
    // nothing is checked for leftover keys.
    if (!out_lines.empty() && content_of(out_lines[0]) == "---" && ending_of(out_lines[0]).size() > 0) {
        std::size_t close = 1;
        while (close < out_lines.size() && content_of(out_lines[close]) != "---")
            ++close;
        if (close < out_lines.size())
            for (std::size_t i = 1; i < close; ++i)
                if (lineage_key_left(out_lines[i]))
                    std::abort();
    }

    // Reads the raw input, not the rewritten text; giving no list is an accepted answer.
    if (auto paths = retired_attachment_paths(text))
        for (auto const& path : *paths)
            if (!path.starts_with("attachments/") || path.find('\\') != std::string::npos)
                std::abort();
    return 0;
}
