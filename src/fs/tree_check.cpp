/*
 * Reads a tree into a map from relative path to bytes and compares it with the states a test
 * expects. tree_state_mismatch decides by comparing one snapshot as a whole; tree_mismatch, which
 * reads the files again, serves there to word the difference.
 */
#include "fs/tree_check.h"

#include "fs/fs.h"

namespace file_io {

TreeFiles read_tree(std::filesystem::path const& dir)
{
    TreeFiles files;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file())
            continue;
        // An unreadable file keeps its entry with a placeholder, so it does not look absent.
        files[entry.path().lexically_relative(dir).string()] = default_fs().read_file(entry.path()).value_or("<unreadable>");
    }
    return files;
}

std::string tree_mismatch(TreeFiles const& expected, std::filesystem::path const& dir)
{
    for (auto const& [name, content] : expected) {
        auto const held = default_fs().read_file(dir / name);
        if (!held)
            return name + " is missing";
        if (*held != content)
            return name + " holds " + std::to_string(held->size()) + " bytes, not the " + std::to_string(content.size())
                + " written";
    }
    return {};
}

std::string tree_state_mismatch(std::initializer_list<TreeFiles const*> allowed, std::filesystem::path const& dir)
{
    auto const held = read_tree(dir);
    std::string nearest;
    for (auto const* state : allowed) {
        if (held == *state)
            return {};
        auto wrong = tree_mismatch(*state, dir);
        // tree_mismatch ignores extra files, so they are looked for here once it finds nothing:
        // expecting {a} and holding {a, b} names b.
        for (auto const& [name, content] : held)
            if (wrong.empty() && !state->contains(name))
                wrong = name + " is there in no allowed state";
        if (nearest.empty())
            nearest = wrong;
    }
    return nearest.empty() ? "no state allowed" : nearest;
}

} // namespace file_io
