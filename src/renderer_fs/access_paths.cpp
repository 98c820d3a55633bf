/*
 * Splits path texts into components, turns them into canonical paths and decides whether one path
 * lies within another. A single cursor defines what a component is, so listing, naming, parents
 * and path_within cannot disagree. Normalising trims first, then resolves either the whole text or
 * only its parent, to which the final name is added. canonical_path_within compares bytes instead
 * and relies on both paths being canonical.
 */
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

namespace {

// Walks the components of a path text one at a time, without allocating, as
// path_components lists them.
class ComponentCursor {
public:
    // The cursor and the components it hands out are views into `text`, which must outlive them.
    explicit ComponentCursor(std::string_view text)
        : m_text(text)
        , m_absolute(text.starts_with('/'))
    {
    }

    std::optional<std::string_view> next()
    {
        // The root is given once, before the walk. For "/a" the walk then meets the empty part
        // before the first '/', which is dropped like any other empty part.
        if (m_absolute && !m_root_given) {
            m_root_given = true;
            return m_text.substr(0, 1);
        }
        while (m_at < m_text.size()) {
            std::size_t end = m_text.find('/', m_at);
            if (end == std::string_view::npos)
                end = m_text.size();
            std::string_view const part = m_text.substr(m_at, end - m_at);
            // Must be read before m_at moves on. It keeps the "." of "./a" while "a/./b" loses its
            // own.
            bool const leading = m_at == 0 && !m_absolute;
            // After the last part this lands one past the end of the text, which ends the loop at
            // the next call.
            m_at = end + 1;
            if (!part.empty() && (part != "." || leading))
                return part;
        }
        return std::nullopt;
    }

private:
    std::string_view m_text;
    bool m_absolute;
    bool m_root_given = false;
    std::size_t m_at = 0;
};

} // namespace

std::vector<std::string_view> path_components(std::string_view text)
{
    std::vector<std::string_view> components;
    ComponentCursor cursor(text);
    while (auto component = cursor.next())
        components.push_back(*component);
    return components;
}

std::optional<std::string> final_name(std::string_view text)
{
    auto const components = path_components(text);
    if (components.empty())
        return std::nullopt;
    std::string_view last = components.back();
    // "/" can be last only when it is the sole component, as for "/", "//" or "/.".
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
        // No separator after the root: "/a/b" grows from "/" to "/a", not "//a".
        if (!parent.empty() && parent != "/")
            parent += '/';
        parent += components[i];
    }
    return parent;
}

std::expected<std::filesystem::path, std::string> canonicalize(std::string_view text)
{
    // c_str() would end at the NUL, so realpath would resolve a shorter path than the one asked
    // for.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(os_error_text(EINVAL));
    std::string const owned(text);
    // Given a null buffer, realpath allocates its answer with malloc, hence free as the deleter.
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
    // The dereference holds because a final name was found: the text then has a component other
    // than the root, and parent_text always answers for such a text.
    auto parent = canonicalize(*parent_text(trimmed));
    if (!parent)
        return std::unexpected("resolve path parent failed: " + parent.error());
    return *parent / *name;
}

bool path_within(std::filesystem::path const& root, std::filesystem::path const& candidate)
{
    // Called for every read root at every check, so it walks both texts in
    // step rather than listing their components.
    ComponentCursor root_parts(root.native());
    ComponentCursor parts(candidate.native());
    while (auto root_part = root_parts.next()) {
        // A candidate that runs out first lies above the root. When the root runs out first, or
        // both end together, the candidate is within it.
        auto part = parts.next();
        if (!part || *part != *root_part)
            return false;
    }
    return true;
}

bool canonical_path_within(std::filesystem::path const& root, std::filesystem::path const& candidate)
{
    std::string const& r = root.native();
    std::string const& c = candidate.native();
    // starts_with makes c at least as long as r, and equal sizes are settled first, so c[r.size()]
    // is in range. For "/a/b" and "/a/bc" that byte is 'c', so the answer is false.
    return c.starts_with(r) && (c.size() == r.size() || r.ends_with('/') || c[r.size()] == '/');
}

} // namespace renderer_fs
