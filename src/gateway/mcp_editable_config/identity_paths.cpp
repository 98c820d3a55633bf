/*
 * Turns the committed cloud identity into paths below a data root. Both public path functions go
 * through identity_base, which takes the snapshot, checks the phase, encodes the user and, for an
 * enterprise root, the company, then joins them; the callers only append their own tail. Errors
 * travel back unchanged as the text of the first step that failed.
 */
#include "gateway/mcp_editable_config/identity_paths.h"

#include "base/string_utils.h"
#include "logging/app_home.h"

#include <algorithm>

namespace mcp_editable_config {

namespace {

bool kept_as_is(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!'()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The last named component, so a root written with a trailing separator
// still counts as its directory.
std::string last_component(std::filesystem::path const& root)
{
    std::string last;
    for (auto const& part : root) {
        // Iterating "/x/" ends with an empty part and "/x/." with ".", so both are passed over to
        // leave "x".
        if (!part.empty() && part != ".")
            last = part.string();
    }
    return last;
}

bool is_enterprise_root(std::filesystem::path const& root)
{
    using logging::Edition;
    using logging::Environment;
    std::string const name = last_component(root);
    return name == logging::app_data_dir_name(Edition::Enterprise, Environment::Production)
        || name == logging::app_data_dir_name(Edition::Enterprise, Environment::Test);
}

std::expected<std::filesystem::path, std::string> identity_base(
    std::filesystem::path const& data_root, std::string_view not_authenticated)
{
    auto snapshot = current_cloud_identity_snapshot();
    if (!snapshot)
        return std::unexpected(std::move(snapshot).error());
    // Tested before the ids are encoded, so a signed-out identity with blank ids gets the caller's
    // text. A blank id further down gets the encoder's MCP text, even when the template root was
    // asked for.
    if (snapshot->cloudAuthPhase != AUTHENTICATED_PHASE)
        return std::unexpected(std::string(not_authenticated));
    auto user = encode_identity_segment(snapshot->cloudExternalUserId);
    if (!user)
        return std::unexpected(std::move(user).error());
    if (!is_enterprise_root(data_root))
        return data_root / "users" / *user;
    // Encoded only for an enterprise root, so a blank company is no obstacle in the plain layout.
    auto company = encode_identity_segment(snapshot->cloudCompanyId);
    if (!company)
        return std::unexpected(std::move(company).error());
    return data_root / "companies" / *company / "users" / *user;
}

} // namespace

std::expected<std::string, std::string> encode_identity_segment(std::string_view value)
{
    std::string_view const trimmed = string_utils::trim(value);
    if (trimmed.empty())
        return std::unexpected(std::string(NOT_READY_FOR_MCP_EDITING));
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string segment;
    for (char c : trimmed) {
        // Must be unsigned: a negative char shifted right would index outside HEX. Byte 0xC3 gives
        // 12 and 3, hence "%C3".
        auto const byte = static_cast<unsigned char>(c);
        if (kept_as_is(byte)) {
            segment += c;
        } else {
            segment += '%';
            segment += HEX[byte >> 4];
            segment += HEX[byte & 0xF];
        }
    }
    // Dots pass through the loop unencoded, so ".." arrives here as itself and leaves as "%2E%2E".
    // The segment has at least one character, because a blank value has already been refused.
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c == '.'; })) {
        std::string dots;
        for (std::size_t i = 0; i < segment.size(); ++i)
            dots += "%2E";
        return dots;
    }
    return segment;
}

std::expected<std::filesystem::path, std::string> current_user_template_root(std::filesystem::path const& data_root)
{
    auto base = identity_base(data_root, NOT_READY_FOR_TEMPLATE_EDITING);
    if (!base)
        return base;
    return *base / "data" / "v1" / "templates";
}

std::expected<std::filesystem::path, std::string> current_user_mcp_config_path(std::filesystem::path const& data_root)
{
    auto base = identity_base(data_root, NOT_READY_FOR_MCP_EDITING);
    if (!base)
        return base;
    return *base / "mcp" / "mcp.json";
}

} // namespace mcp_editable_config
