/*
 * Decides from the text alone which paths and headers supplied by a caller may go on to the usage
 * service. The path guards compare the path as written, without decoding it, while the query test
 * decodes names and values before comparing. The template allow-list ties the guards together: it
 * trims, refuses traversal, then looks for a matching family or collection. No state is kept
 * between calls.
 */
#include "marketplace/talvo_paths.h"

#include "base/percent_decode.h"
#include "base/string_utils.h"

#include <array>

namespace auth_nemora {

namespace {

constexpr std::string_view TEMPLATE_ICONS_PATH = "/api/talvo/template-icons";
// Entries carry no trailing slash, because the family test itself looks at the character after the
// prefix.
constexpr std::array<std::string_view, 6> TEMPLATE_FAMILIES { "/api/talvo/templates", "/api/talvo/template-requests",
    "/api/talvo/template-assets", "/api/talvo/template-asset-upload-sessions", "/api/talvo/shared-resources",
    "/api/talvo/shared-resource-requests" };
constexpr std::string_view SHARED_SPACES_PATH = "/api/talvo/shared-spaces";

// Authorization is left out on purpose of the calls that use this list: they set their own bearer
// header.
constexpr std::array<std::string_view, 16> TEMPLATE_HEADER_NAMES { "content-range", "x-chunk-sha256", "idempotency-key",
    "x-nemora-email", "x-nemora-user-id", "x-nemora-username", "x-nemora-nickname", "x-orvex-template-package-format",
    "x-nemora-company-id", "x-nemora-permissions", "x-nemora-company-role", "x-nemora-active-member",
    "x-nemora-current-team-ids", "x-nemora-identity-source-id", "x-nemora-authorization-revision",
    "x-nemora-active-source-generation" };

std::string form_decode(std::string_view text)
{
    std::string spaced(text);
    // Plus signs must become spaces before the percent decoding; in the other order "%2B" would
    // turn into a space instead of a plus.
    for (char& c : spaced) {
        if (c == '+')
            c = ' ';
    }
    return base::percent_decode(spaced);
}

// True for one or two dots and nothing else, each written "." or "%2e". ".%2E" matches; "..." does
// not, since a character is left after the second dot; an empty piece does not either.
bool is_dot_piece(std::string_view piece)
{
    // Steps `at` past one dot in either spelling and leaves it alone when there is none.
    auto dot_at = [&](std::size_t& at) {
        if (at < piece.size() && piece[at] == '.') {
            at += 1;
            return true;
        }
        if (at + 3 <= piece.size() && piece[at] == '%' && piece[at + 1] == '2' && (piece[at + 2] == 'e' || piece[at + 2] == 'E')) {
            at += 3;
            return true;
        }
        return false;
    };
    std::size_t at = 0;
    if (!dot_at(at))
        return false;
    if (at == piece.size())
        return true;
    return dot_at(at) && at == piece.size();
}

// Length of the separator ("/", "%2F", "%5C") starting at `at`, or 0.
std::size_t separator_at(std::string_view path, std::size_t at)
{
    if (path[at] == '/')
        return 1;
    if (path[at] != '%' || at + 3 > path.size())
        return 0;
    char const high = path[at + 1];
    // Setting bit 0x20 folds the letter to lower case, so "%2F" and "%2f" both count as three
    // characters.
    char const low = static_cast<char>(path[at + 2] | 0x20);
    return (high == '2' && low == 'f') || (high == '5' && low == 'c') ? 3 : 0;
}

} // namespace

bool is_talvo_path_family(std::string_view path, std::string_view family)
{
    if (!path.starts_with(family))
        return false;
    // The size comparison must come first: it keeps the index inside the path when path and family
    // are equal.
    return path.size() == family.size() || path[family.size()] == '/' || path[family.size()] == '?';
}

bool is_talvo_collection_path(std::string_view path, std::string_view collection)
{
    if (!path.starts_with(collection))
        return false;
    return path.size() == collection.size() || path[collection.size()] == '?';
}

bool talvo_query_parameter_equals(std::string_view path, std::string_view name, std::string_view expected)
{
    std::size_t const mark = path.find('?');
    if (mark == std::string_view::npos)
        return false;
    std::string_view query = path.substr(mark + 1);
    while (true) {
        // With no "&" left, `end` is npos and the pair is the whole rest of the query.
        std::size_t const end = query.find('&');
        std::string_view const pair = query.substr(0, end);
        std::size_t const equals = pair.find('=');
        // A pair without "=" counts as a name with an empty value.
        std::string_view const raw_value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        if (form_decode(pair.substr(0, equals)) == name
            && string_utils::equals_ascii_case_insensitive(form_decode(raw_value), expected))
            return true;
        if (end == std::string_view::npos)
            return false;
        query.remove_prefix(end + 1);
    }
}

bool has_talvo_path_traversal(std::string_view path)
{
    // This looks at the whole path, query included, unlike the dot test below.
    if (path.find('\\') != std::string_view::npos)
        return true;
    // Dots after the "?" do not count, so "x?next=../y" passes.
    std::string_view const part = path.substr(0, path.find('?'));
    std::size_t start = 0;
    // The loop runs one step past the end and treats that as a separator, so the last piece is
    // tested too. In "/a/.." the end at 5 closes the piece that started at 3, which is "..".
    for (std::size_t at = 0; at <= part.size();) {
        std::size_t const separator = at < part.size() ? separator_at(part, at) : 1;
        if (separator == 0) {
            ++at;
            continue;
        }
        if (is_dot_piece(part.substr(start, at - start)))
            return true;
        at += separator;
        start = at;
    }
    return false;
}

bool is_allowed_nemora_talvo_template_path(std::string_view path)
{
    std::string_view const trimmed = string_utils::trim(path);
    // Traversal is refused before the prefix tests, since "/api/talvo/templates/../../nemora"
    // would match a family.
    if (has_talvo_path_traversal(trimmed))
        return false;
    // Icons match exactly: even a query makes the path fail.
    if (trimmed == TEMPLATE_ICONS_PATH)
        return true;
    for (std::string_view family : TEMPLATE_FAMILIES) {
        if (is_talvo_path_family(trimmed, family))
            return true;
    }
    return is_talvo_collection_path(trimmed, SHARED_SPACES_PATH);
}

void apply_nemora_talvo_template_headers(net_http::Request& request, CallerHeaders const* headers)
{
    apply_allowed_caller_headers(request, headers, TEMPLATE_HEADER_NAMES);
}

} // namespace auth_nemora
