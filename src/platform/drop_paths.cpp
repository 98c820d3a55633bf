/*
 * Walks a uri-list line by line and keeps the decoded paths of local file URIs, in list order and
 * with duplicates.
 */
#include "platform/drop_paths.h"

#include "base/percent_decode.h"

namespace platform {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list)
{
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < uri_list.size()) {
        std::size_t end = uri_list.find('\n', start);
        if (end == std::string_view::npos)
            end = uri_list.size();
        std::string_view line = uri_list.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with("file://"))
            continue;
        std::string_view rest = line.substr(7);
        // Removes 9 of the 10 matched characters to keep the slash: "localhost/tmp/a" becomes
        // "/tmp/a".
        if (rest.starts_with("localhost/"))
            rest.remove_prefix(9);
        if (!rest.starts_with('/'))
            continue;
        std::string path = base::percent_decode(rest);
        // A decoded NUL would cut the path short in C calls, so the entry is dropped.
        if (path.find('\0') == std::string::npos)
            paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace platform
