/*
 * Turns the clipboard's file references into a list of existing paths without repeats. Each text
 * is split into lines, each line is cleaned and, if it starts with "file:", converted to a path,
 * and it joins the list when stat finds it. File URL entries are decoded first and then take the
 * same route. The caller's list is the sole state, and it carries the duplicate check from one
 * source to the next.
 */
#include "attachments/clipboard_paths.h"

#include "base/percent_decode.h"
#include "base/string_utils.h"

#include <sys/stat.h>

#include <algorithm>

namespace attachments {

namespace {

bool entry_exists(std::string const& path)
{
    struct stat info {};
    // c_str() ends at the first NUL, so without this check "/a/plain" followed by a NUL and ".txt"
    // would be tested as "/a/plain" but listed as the longer text.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

std::string_view strip_nuls(std::string_view line)
{
    while (!line.empty() && line.front() == '\0')
        line.remove_prefix(1);
    while (!line.empty() && line.back() == '\0')
        line.remove_suffix(1);
    return line;
}

void push_existing(std::string candidate, std::vector<std::string>& list)
{
    // Paths are compared as text, so "folder" and "./folder" count as two entries.
    if (entry_exists(candidate) && std::find(list.begin(), list.end(), candidate) == list.end())
        list.push_back(std::move(candidate));
}

} // namespace

std::optional<std::string> file_url_path(std::string_view url)
{
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size() || !string_utils::equals_ascii_case_insensitive(url.substr(0, scheme.size()), scheme))
        return std::nullopt;
    // As a URL parser reads it: tabs and line breaks inside are dropped.
    std::string written(url.substr(scheme.size()));
    std::erase_if(written, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
    std::string_view rest = written;
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the file
    // name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto const path_start = std::min(rest.find('/'), rest.size());
        auto const host = rest.substr(0, path_start);
        if (!host.empty() && !string_utils::equals_ascii_case_insensitive(host, "localhost"))
            return std::nullopt;
        rest.remove_prefix(path_start);
        if (rest.empty())
            rest = "/";
    }
    if (!rest.starts_with('/'))
        return std::nullopt;
    return base::percent_decode(rest);
}

void push_clipboard_file_path(std::string_view text, std::vector<std::string>& list)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Removed before strip_nuls, so that NULs standing just ahead of a "\r\n" are at the end
        // of the line and can be stripped.
        if (!line.empty() && line.back() == '\r' && end < text.size())
            line.remove_suffix(1);
        line = string_utils::trim(strip_nuls(line));
        if (line.empty())
            continue;
        if (string_utils::ascii_lower(line.substr(0, 5)) == "file:") {
            if (auto path = file_url_path(line))
                push_existing(std::move(*path), list);
            continue;
        }
        push_existing(std::string(line), list);
    }
}

std::vector<std::string> clipboard_file_paths(std::span<std::string const> file_urls,
    std::span<std::string const> file_names, std::span<std::string const> texts)
{
    std::vector<std::string> list;
    for (auto const& url : file_urls) {
        if (auto path = file_url_path(url))
            push_clipboard_file_path(*path, list);
    }
    for (auto const& name : file_names)
        push_clipboard_file_path(name, list);
    for (auto const& text : texts)
        push_clipboard_file_path(text, list);
    return list;
}

} // namespace attachments
