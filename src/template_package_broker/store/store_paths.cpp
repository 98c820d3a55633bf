/*
 * Turns raw text and file-system paths into relative names the store accepts, or refuses them.
 * normalize_entry_path checks characters over the whole text first, then splits it and checks the
 * components, and composes to NFC last; relative_package_path strips the root and leaves the
 * naming rules to package_path. validate_fixed_template_path compares component lists before it
 * looks at the disk, so a name outside the list causes no file-system call.
 */
#include "template_package_broker/store/store_paths.h"

#include "base/string_utils.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/unicode_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace template_package_broker {

namespace {

// n separators give n + 1 parts, empty ones included: "a//b" gives "a", "" and "b", which lets
// callers refuse or skip the gap. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool forbidden_character(char32_t c)
{
    return c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c <= 0x1F
        || (c >= 0x7F && c <= 0x9F);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

bool reserved_stem(std::string_view component)
{
    // Cut at the first dot, so "Nul.tar.gz" is judged as NUL.
    std::string stem(component.substr(0, component.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    std::string_view const rest = std::string_view(stem).substr(3);
    // One digit from 1 to 9 or a superscript one, two or three must be all that follows: "COM0"
    // and "com10" are accepted. The superscripts take two bytes each in UTF-8 and so are compared
    // as strings.
    return (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') || rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool component_refused(std::string_view component)
{
    return component.empty() || component == "." || component == ".." || component.ends_with(' ')
        || component.ends_with('.') || reserved_stem(component);
}

// The components that name something: empty ones (from repeated or trailing
// '/') and "." are left out. The leading '/' of an absolute path is kept.
std::vector<std::string_view> path_components(std::string const& native)
{
    std::vector<std::string_view> components;
    if (native.starts_with('/'))
        components.push_back("/");
    for (auto part : split(native, '/'))
        if (!part.empty() && part != ".")
            components.push_back(part);
    return components;
}

} // namespace

Result<std::filesystem::path> current_template_root()
{
    auto const data_dir = logging::app_home_dir();
    if (!data_dir)
        return fail(STAGE_FAILED);
    return mcp_editable_config::current_user_template_root(*data_dir);
}

Result<std::string> normalize_entry_path(std::string_view raw, std::optional<std::size_t> max_components)
{
    if (raw.empty() || !string_utils::is_valid_utf8(raw) || raw.front() == '/' || raw.front() == '\\')
        return fail(PATH_INVALID);
    std::size_t at = 0;
    while (at < raw.size()) {
        char32_t c;
        if (!unicode_text::next_code_point(raw, at, c) || forbidden_character(c))
            return fail(PATH_INVALID);
    }
    // Trailing slashes go before the split; otherwise "a/" would end in an empty component and be
    // refused. A double slash inside still is.
    std::string_view trimmed = raw;
    while (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return fail(PATH_INVALID);
    auto const components = split(trimmed, '/');
    if (max_components && components.size() > *max_components)
        return fail(PATH_INVALID);
    if (std::any_of(components.begin(), components.end(), component_refused))
        return fail(PATH_INVALID);
    return unicode_text::nfc(trimmed);
}

Result<std::string> relative_package_path(std::filesystem::path const& root, std::filesystem::path const& path)
{
    auto root_part = root.begin();
    auto part = path.begin();
    // Whole components are compared, so "/t/rootless/a" is not under "/t/root".
    for (; root_part != root.end(); ++root_part, ++part) {
        // A trailing '/' of the root is an empty last element, not a component.
        if (root_part->empty() && std::next(root_part) == root.end())
            break;
        // Testing for the end first keeps a path shorter than the root from being read past its
        // last component.
        if (part == path.end() || *part != *root_part)
            return fail(PATH_INVALID);
    }
    std::string joined;
    for (; part != path.end(); ++part) {
        if (!string_utils::is_valid_utf8(part->native()))
            return fail(PATH_INVALID);
        if (!joined.empty())
            joined += '/';
        joined += part->native();
    }
    // A path equal to the root leaves joined empty, which the normalisation refuses.
    return package_path::normalize_package_path(joined, 16);
}

std::string collision_key(std::string_view relative_path)
{
    return unicode_text::lower_full(unicode_text::nfc(relative_path));
}

Result<void> validate_fixed_template_path(file_io::Fs& fs, std::filesystem::path const& template_dir,
    std::filesystem::path const& requested, std::span<std::string_view const> allowed_names)
{
    // Both sides go through path_components, so "dir//TEMPLATE.md" and "dir/./TEMPLATE.md" match;
    // ".." is kept and not resolved.
    auto const wanted = path_components(requested.native());
    bool const allowed = std::any_of(allowed_names.begin(), allowed_names.end(), [&](std::string_view name) {
        std::string const candidate = template_dir.native() + "/" + std::string(name);
        return path_components(candidate) == wanted;
    });
    if (!allowed)
        return fail(PATH_INVALID);
    // lstat does not follow links, so a link to a directory counts as a conflict. A missing
    // directory is accepted; other lstat errors are not.
    if (auto dir = fs.lstat(template_dir)) {
        if (!S_ISDIR(dir->st_mode))
            return fail(INSTALL_CONFLICT);
    } else if (dir.error().code != file_io::NOT_FOUND) {
        return fail(INSTALL_CONFLICT);
    }
    if (auto file = fs.lstat(requested); file && !S_ISREG(file->st_mode))
        return fail(PATH_INVALID);
    return {};
}

} // namespace template_package_broker
