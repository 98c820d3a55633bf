#include "renderer_fs/access_paths.h"

#include "base/string_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace renderer_fs {

std::string os_error_text(int err)
{
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::vector<std::string_view> path_components(std::string_view text)
{
    std::vector<std::string_view> components;
    bool const absolute = text.starts_with('/');
    if (absolute)
        components.push_back(text.substr(0, 1));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view part = text.substr(at, end - at);
        bool const leading = at == 0 && !absolute;
        if (!part.empty() && (part != "." || leading))
            components.push_back(part);
        at = end + 1;
    }
    return components;
}

std::optional<std::string> final_name(std::string_view text)
{
    auto const components = path_components(text);
    if (components.empty())
        return std::nullopt;
    std::string_view last = components.back();
    if (last == "/" || last == "." || last == "..")
        return std::nullopt;
    return std::string(last);
}

std::optional<std::string> parent_text(std::string_view text)
{
    auto const components = path_components(text);
    if (components.empty() || (components.size() == 1 && components[0] == "/"))
        return std::nullopt;
    std::string parent;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (!parent.empty() && parent != "/")
            parent += '/';
        parent += components[i];
    }
    return parent;
}

std::expected<std::filesystem::path, std::string> canonicalize(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(os_error_text(EINVAL));
    std::string const owned(text);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(os_error_text(errno));
    return std::filesystem::path(resolved.get());
}

std::expected<std::filesystem::path, std::string> normalize_existing_path(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim(text);
    if (trimmed.empty())
        return std::unexpected(std::string(PATH_REQUIRED));
    auto canonical = canonicalize(trimmed);
    if (!canonical)
        return std::unexpected("resolve path failed: " + canonical.error());
    return canonical;
}

std::expected<std::filesystem::path, std::string> normalize_requested_path(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim(text);
    if (trimmed.empty())
        return std::unexpected(std::string(PATH_REQUIRED));
    // A NUL would cut the text short at the system call, so such a text
    // takes the existing-path road and fails there.
    struct stat st;
    if (trimmed.find('\0') != std::string_view::npos || ::stat(std::string(trimmed).c_str(), &st) == 0)
        return normalize_existing_path(trimmed);
    auto name = final_name(trimmed);
    if (!name)
        return std::unexpected(std::string(PATH_REQUIRED));
    auto parent = canonicalize(*parent_text(trimmed));
    if (!parent)
        return std::unexpected("resolve path parent failed: " + parent.error());
    return *parent / *name;
}

bool path_within(std::filesystem::path const& root, std::filesystem::path const& candidate)
{
    auto const root_parts = path_components(root.native());
    auto const parts = path_components(candidate.native());
    if (parts.size() < root_parts.size())
        return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (root_parts[i] != parts[i])
            return false;
    }
    return true;
}

} // namespace renderer_fs
