/*
 * Finds the installed applications by reading .desktop files. application_dirs turns the
 * environment into a list of folders, installed_applications walks them in the order given and
 * keeps at most one entry per id, and the two finders search the result. The finders return
 * pointers into the caller's entries, so those must stay alive and in place while a pointer is
 * used. Nothing is cached: the environment and the files are read anew on each call.
 */
#include "open_paths/desktop_entries.h"

#include "open_paths/text.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ranges>
#include <set>
#include <iterator>
#include <utility>

namespace open_paths {

namespace fs = std::filesystem;

namespace {

// A key that is absent leaves its default, so a file without Type has an empty type and is not
// listed.
struct EntryFields {
    std::string type;
    std::string name;
    bool hidden = false;
};

// Undoes the escapes a desktop file's string values may hold.
std::string unescape(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // Covers the doubled backslash; an unknown escape loses its backslash, so "\x" gives "x".
        default: out += value[i]; break;
        }
    }
    return out;
}

std::string_view trim_ascii(std::string_view text)
{
    // "\r" is trimmed too, so files with CRLF line ends parse like the others.
    auto const first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Only the [Desktop Entry] group counts; its first value of a key wins.
EntryFields parse_entry(std::string_view text)
{
    EntryFields fields;
    bool in_main_group = false;
    bool seen_type = false, seen_name = false, seen_hidden = false;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = trim_ascii(text.substr(0, end));
        // A last line without a line feed leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other group header turns reading off, so a Name under "[Desktop Action new]" is
            // not taken for the application's.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        auto const equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos)
            continue;
        // The whole key is compared below, so "Name[de]" does not count as "Name".
        auto const key = trim_ascii(line.substr(0, equals));
        auto const value = trim_ascii(line.substr(equals + 1));
        // exchange marks the key as seen and returns whether it already was. A repeated Type falls
        // through to the branches for other keys, matches none and is ignored.
        if (key == "Type" && !std::exchange(seen_type, true))
            fields.type = value;
        else if (key == "Name" && !std::exchange(seen_name, true))
            fields.name = unescape(value);
        else if (key == "Hidden" && !std::exchange(seen_hidden, true))
            fields.hidden = value == "true";
    }
    return fields;
}

std::optional<std::string> read_text(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The id of a desktop file: its path below the folder, "/" turned to "-".
std::string desktop_id(fs::path const& relative)
{
    std::string id = relative.generic_string();
    std::ranges::replace(id, '/', '-');
    return id;
}

std::vector<fs::path> desktop_files_below(fs::path const& dir)
{
    std::vector<fs::path> files;
    std::error_code error;
    // A folder that does not exist sets error here, so the loop never starts and the result is
    // empty.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".desktop" && it->is_regular_file(error))
            files.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting makes the order of the entries
    // repeatable.
    std::ranges::sort(files);
    return files;
}

// Non-ASCII bytes are dropped as well, so a name without any ASCII letter or digit comes out
// empty.
std::string letters_and_digits(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            out += c;
    }
    return ascii_lower(out);
}

void add_dirs(std::vector<fs::path>& dirs, std::string_view list)
{
    for (auto const part : std::views::split(list, ':')) {
        fs::path const dir(std::string_view(part.begin(), part.end()));
        // An empty part, as between two colons, is not absolute and drops out along with the
        // relative ones.
        if (dir.is_absolute())
            dirs.push_back(dir / "applications");
    }
}

} // namespace

std::vector<fs::path> application_dirs()
{
    std::vector<fs::path> dirs;
    char const* data_home = std::getenv("XDG_DATA_HOME");
    // A variable set to the empty string counts as unset.
    if (data_home && *data_home)
        add_dirs(dirs, data_home);
    else if (char const* home = std::getenv("HOME"); home && *home)
        add_dirs(dirs, std::string(home) + "/.local/share");
    char const* data_dirs = std::getenv("XDG_DATA_DIRS");
    add_dirs(dirs, data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
    return dirs;
}

std::vector<DesktopEntry> installed_applications(std::span<fs::path const> dirs)
{
    std::vector<DesktopEntry> entries;
    std::set<std::string> seen;
    for (auto const& dir : dirs) {
        for (auto const& file : desktop_files_below(dir)) {
            auto id = desktop_id(file.lexically_relative(dir));
            // The id is claimed before the file is read, so an entry that turns out hidden,
            // unreadable or of another type still shadows the same id in later folders.
            if (!seen.insert(id).second)
                continue;
            auto const text = read_text(file);
            if (!text)
                continue;
            auto fields = parse_entry(*text);
            if (fields.hidden || fields.type != "Application")
                continue;
            entries.push_back({ std::move(id), file.string(), std::move(fields.name) });
        }
    }
    return entries;
}

DesktopEntry const* find_by_id(std::span<DesktopEntry const> entries, std::string_view id)
{
    auto const found = std::ranges::find(entries, id, &DesktopEntry::id);
    return found == entries.end() ? nullptr : &*found;
}

DesktopEntry const* find_by_name(std::span<DesktopEntry const> entries, std::string_view name)
{
    auto const wanted = letters_and_digits(name);
    // Without this a name such as "  " would match the first entry whose own name reduces to
    // nothing.
    if (wanted.empty())
        return nullptr;
    auto const found = std::ranges::find(entries, wanted, [](DesktopEntry const& entry) { return letters_and_digits(entry.name); });
    return found == entries.end() ? nullptr : &*found;
}

} // namespace open_paths
