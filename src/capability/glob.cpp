/*
 * Parses and matches the wildcard patterns of the permission policy. parse_glob checks a pattern
 * once and keeps it both whole and split at "/". Window labels are then matched against the whole
 * text and paths against the components, and both ways end in the same character matcher.
 */
#include "capability/glob.h"

namespace capability {

namespace {

// Keeps empty parts: "/x" gives "" and "x", and a text without "/" gives itself as the only part.
std::vector<std::string> split_components(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find('/', start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

bool components_match(std::span<std::string const> pattern, std::span<std::string const> text)
{
    while (!pattern.empty()) {
        if (pattern.front() == "**") {
            if (pattern.size() == 1)
                return !text.empty();
            for (std::size_t skip = 0; skip <= text.size(); ++skip) {
                if (components_match(pattern.subspan(1), text.subspan(skip)))
                    return true;
            }
            return false;
        }
        if (text.empty() || !matches_component(pattern.front(), text.front()))
            return false;
        pattern = pattern.subspan(1);
        text = text.subspan(1);
    }
    return text.empty();
}

} // namespace

base::Result<Glob> parse_glob(std::string_view text)
{
    if (text.empty())
        return std::unexpected(base::Error::invalid("capability.invalid_glob", "a glob pattern may not be empty"));
    // The loop below would reject three stars as well; testing here first gives them their own
    // message.
    if (text.find("***") != std::string_view::npos)
        return std::unexpected(base::Error { "capability.invalid_glob",
            "wildcards are either \"*\" or a whole-component \"**\"", std::string(text) });
    Glob glob { std::string(text), split_components(text) };
    for (auto const& component : glob.components) {
        if (component != "**" && component.find("**") != std::string::npos)
            return std::unexpected(base::Error { "capability.invalid_glob",
                "\"**\" must form a whole path component", std::string(text) });
    }
    return glob;
}

bool matches_component(std::string_view pattern, std::string_view text)
{
    // Greedy scan that, on a mismatch, lets the most recent star take one
    // more character: linear in practice, never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    // Only the latest star is remembered. Earlier ones need no second try, because the text
    // between two stars was matched at its first possible place, which leaves the most text for
    // the rest.
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "screenshot_capture*" accepts "screenshot_capture".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matches_name(Glob const& glob, std::string_view name)
{
    return matches_component(glob.text, name);
}

bool matches_components(Glob const& glob, std::span<std::string const> components)
{
    return components_match(glob.components, components);
}

} // namespace capability
