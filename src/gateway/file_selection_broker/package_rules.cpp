/*
 * Judges a chosen file from its name, kind and size, which the caller has already gathered, and
 * turns native path bytes into text. The name checks work on a lower-cased copy, so the name shown
 * elsewhere keeps its case.
 */
#include "gateway/file_selection_broker/file_selection_broker.h"

#include "base/string_utils.h"

namespace file_selection_broker {

namespace {

constexpr std::string_view CONNECTOR_ENDING = ".orvex-connector";
constexpr std::string_view SKILL_ARCHIVE_ENDING = ".zip";

// Strictly longer, so a bare ".zip" fails: 4 is not above 4. The text must already be lower case,
// as the bytes are compared exactly.
bool longer_and_ending_with(std::string const& lowered, std::string_view ending)
{
    return lowered.size() > ending.size() && lowered.ends_with(ending);
}

} // namespace

bool has_package_extension(std::string_view file_name)
{
    return longer_and_ending_with(string_utils::ascii_lower(file_name), CONNECTOR_ENDING);
}

bool has_skill_package_name(std::string_view file_name)
{
    std::string const lowered = string_utils::ascii_lower(file_name);
    return lowered == "skill.md" || longer_and_ending_with(lowered, SKILL_ARCHIVE_ENDING);
}

std::optional<BrokerCode> validate_selected_package_file(bool is_regular_file, bool has_valid_type,
    std::uint64_t size, std::uint64_t largest_size)
{
    if (!is_regular_file)
        return "package.not_a_regular_file";
    if (!has_valid_type)
        return "package.invalid_file_type";
    if (size > largest_size)
        return "package.file_too_large";
    return std::nullopt;
}

// "a/b/" and "a/b/." both name "b", as the last real component; a path
// ending in ".." names nothing.
std::optional<std::string> path_file_name(std::filesystem::path const& path)
{
    std::optional<std::filesystem::path> last;
    // relative_path() drops the root, so "/" has no parts. A ".." counts only when it comes last:
    // "a/../b" gives "b".
    for (auto const& part : path.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        last = part;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return string_utils::lossy_utf8(last->native());
}

std::string path_text(std::filesystem::path const& path)
{
    return string_utils::lossy_utf8(path.native());
}

} // namespace file_selection_broker
