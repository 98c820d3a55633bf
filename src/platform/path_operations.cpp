/*
 * Works on POSIX paths as text and does not look at whether they exist. run_path_operation takes
 * the word after the '|', fetches the arguments it needs and hands them to one helper; a bad
 * argument comes back as the error. join and resolve only glue pieces together with '/' and leave
 * the cleaning up to normalize_path, while dirname, extname and basename cut the text as given and
 * do not fold "." or "..".
 */
#include "platform/path_operations.h"

#include <filesystem>
#include <vector>

namespace platform {

namespace {

std::string last_component(std::string_view path)
{
    // Stops at one character, so "/" and "//" end as "/" and not as an empty text.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "";
    auto const slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto const slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // "/a" leaves an empty text here, which becomes "/" below; "/a//b" leaves "/a/", which then
    // loses its slash.
    path = path.substr(0, slash);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path.empty() ? "/" : std::string(path);
}

std::string extname(std::string_view path)
{
    std::string const name = last_component(path);
    auto const dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot);
}

// A later absolute piece does not start over, unlike in resolve: "/a" and "/b" give "/a//b" and
// then "/a/b".
std::string join(std::vector<std::string> const& paths)
{
    std::string joined;
    for (auto const& path : paths) {
        if (path.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += path;
    }
    return normalize_path(joined);
}

std::string resolve(std::vector<std::string> const& paths)
{
    std::string resolved;
    // Goes from the last path to the first and stops once the text is absolute: of "/etc", "a",
    // "/home/u", "b/../c" the first two are not read.
    for (auto it = paths.rbegin(); it != paths.rend() && !resolved.starts_with('/'); ++it) {
        if (!it->empty())
            resolved = resolved.empty() ? *it : *it + "/" + resolved;
    }
    // Still relative, or empty when there was nothing to add. A slash that gets doubled or left at
    // the end here goes away in normalize_path.
    if (!resolved.starts_with('/')) {
        std::error_code error;
        auto const cwd = std::filesystem::current_path(error);
        resolved = (error ? std::string("/") : cwd.string()) + "/" + resolved;
    }
    return normalize_path(resolved);
}

} // namespace

std::string normalize_path(std::string_view path)
{
    bool const absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // start may equal the size, after a trailing '/' or for an empty path; substr then gives an
    // empty part, which is skipped, and end + 1 ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const part = path.substr(start, end - start);
        // A ".." removes the part before it unless that is a kept ".." itself. With nothing to
        // remove it stays in a relative path and vanishes at the root: "../a/../../b" becomes
        // "../../b", and "/../.." becomes "/".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i == 0 ? "" : "/") + std::string(parts[i]);
    return out.empty() ? "." : out;
}

std::expected<nlohmann::json, std::string> run_path_operation(Arguments const& in)
{
    // Without a '|' find gives npos, npos + 1 wraps to 0, and the whole name is taken.
    std::string_view const operation = in.operation.substr(in.operation.find('|') + 1);
    if (operation == "join" || operation == "resolve") {
        auto paths = text_list_argument(in, "paths");
        if (!paths)
            return std::unexpected(paths.error());
        return operation == "join" ? join(*paths) : resolve(*paths);
    }
    auto path = text_argument(in, "path");
    if (!path)
        return std::unexpected(path.error());
    if (operation == "normalize")
        return normalize_path(*path);
    if (operation == "dirname")
        return dirname(*path);
    if (operation == "extname")
        return extname(*path);
    if (operation == "is_absolute")
        return path->starts_with('/');
    if (operation == "basename") {
        auto ext = optional_text_argument(in, "ext");
        if (!ext)
            return std::unexpected(ext.error());
        std::string name = last_component(*path);
        // The suffix must be shorter than the name: "b.txt" with ".txt" goes from 5 characters to
        // 1, while a file called ".txt" keeps its name.
        if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return name;
    }
    return std::unexpected("unknown path operation " + std::string(in.operation));
}

} // namespace platform
