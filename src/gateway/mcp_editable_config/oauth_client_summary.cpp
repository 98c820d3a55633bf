/*
 * Reads the OAuth client settings stored beside an MCP configuration file and reduces one server's
 * entry to what may be shown. The reader separates three results: an error for text that cannot be
 * read or parsed, no summary for a missing file or unusable entry, and a summary otherwise.
 * summarise does the reduction, giving up at the first required member that is absent or of the
 * wrong type, while an odd secret or method merely falls back to a default. The secret's text is
 * looked at but never copied into the summary.
 */
#include "gateway/mcp_editable_config/oauth_client_summary.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace mcp_editable_config {

namespace {

constexpr std::string_view SETTINGS_FILE_NAME = "mcp-oauth.json";
constexpr std::string_view UNREADABLE = "Unable to read the current OAuth client settings.";
constexpr std::string_view NOT_JSON = "Current OAuth client settings are not valid JSON.";
constexpr std::string_view AUTH_METHODS[] = { "none", "client_secret_post", "client_secret_basic" };

// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_at_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    int32_t const length = static_cast<int32_t>(text.size());
    // Start of the piece being read, or -1 between pieces. For "read  write" the space at 4 closes
    // [0, 4), the space at 5 finds nothing open, and 'w' at 6 opens the next piece, which is
    // closed after the loop.
    int32_t start = -1;
    for (int32_t i = 0; i < length;) {
        int32_t const at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for a malformed sequence, which therefore counts as part
        // of a piece.
        bool const space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    if (start >= 0)
        pieces.push_back(text.substr(static_cast<std::size_t>(start)));
    return pieces;
}

// The scope-token characters of RFC 6749: printable ASCII but space, '"' and '\'.
bool is_scope_token(std::string_view token)
{
    // An empty token would pass this test, but split_at_white_space never yields one.
    return std::all_of(token.begin(), token.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == 0x21 || (byte >= 0x23 && byte <= 0x5B) || (byte >= 0x5D && byte <= 0x7E);
    });
}

// Treats a missing member and one of another type alike. The view points into the JSON object's
// own string, so it must not outlive that object.
std::optional<std::string_view> string_member(nlohmann::json const& object, char const* key)
{
    auto const value = object.find(key);
    if (value == object.end() || !value->is_string())
        return std::nullopt;
    return value->get_ref<std::string const&>();
}

std::optional<PreRegisteredOAuthClientSummary> summarise(nlohmann::json const& settings, std::string_view server_name)
{
    if (!settings.is_object())
        return std::nullopt;
    auto const entry = settings.find(std::string(server_name));
    if (entry == settings.end() || !entry->is_object())
        return std::nullopt;
    auto const requested_scope = string_member(*entry, "requestedScope");
    if (!requested_scope)
        return std::nullopt;

    PreRegisteredOAuthClientSummary summary;
    for (std::string_view token : split_at_white_space(*requested_scope)) {
        // An invalid token is dropped without rejecting the entry. The linear search keeps the
        // first occurrence in its place, which sorting to remove duplicates would not.
        if (is_scope_token(token) && std::find(summary.scopes.begin(), summary.scopes.end(), token) == summary.scopes.end())
            summary.scopes.emplace_back(token);
    }
    if (summary.scopes.empty())
        return std::nullopt;

    auto const client = entry->find("clientInformation");
    if (client == entry->end() || !client->is_object())
        return std::nullopt;
    auto const client_id = string_member(*client, "client_id");
    if (!client_id || string_utils::trim(*client_id).empty())
        return std::nullopt;
    summary.clientId = string_utils::trim(*client_id);

    auto const secret = string_member(*client, "client_secret");
    // A secret that is missing, blank or not a string counts as none, and this also decides the
    // default method below.
    summary.hasClientSecret = secret && !string_utils::trim(*secret).empty();

    auto const method = string_member(*client, "token_endpoint_auth_method");
    // Compared exactly, with no trimming or case folding. A known method is kept even if it
    // disagrees with hasClientSecret; anything else is replaced by a default that follows from the
    // secret.
    if (method && std::find(std::begin(AUTH_METHODS), std::end(AUTH_METHODS), *method) != std::end(AUTH_METHODS))
        summary.tokenEndpointAuthMethod = *method;
    else
        summary.tokenEndpointAuthMethod = summary.hasClientSecret ? "client_secret_post" : "none";
    return summary;
}

} // namespace

nlohmann::ordered_json summary_json(PreRegisteredOAuthClientSummary const& summary)
{
    // Each inner pair begins with a string, so the list becomes a JSON object, and ordered_json
    // keeps the keys in the order written.
    return {
        { "clientId", summary.clientId },
        { "hasClientSecret", summary.hasClientSecret },
        { "scopes", summary.scopes },
        { "tokenEndpointAuthMethod", summary.tokenEndpointAuthMethod },
    };
}

std::expected<std::optional<PreRegisteredOAuthClientSummary>, std::string> read_pre_registered_oauth_client_summary(
    std::filesystem::path const& mcp_config_path, std::string_view server_name, file_io::Fs& fs)
{
    auto text = fs.read_file(mcp_config_path.parent_path() / SETTINGS_FILE_NAME);
    if (!text) {
        // Having no settings file is an ordinary state, not a failure.
        if (text.error().code == file_io::NOT_FOUND)
            return std::nullopt;
        return std::unexpected(std::string(UNREADABLE));
    }
    // Checked before parsing, so that badly encoded text is reported as unreadable and not as
    // invalid JSON.
    if (!string_utils::is_valid_utf8(*text))
        return std::unexpected(std::string(UNREADABLE));
    auto const settings = base::parse_bounded_json(*text);
    if (!settings)
        return std::unexpected(std::string(NOT_JSON));
    // The summary holds its own copies of the strings, so it stays valid after the parsed settings
    // are destroyed here.
    return summarise(*settings, server_name);
}

} // namespace mcp_editable_config
