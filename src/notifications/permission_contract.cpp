/*
 * Turns raw notification settings into the permission record for the page, shares one
 * authorization request among its waiters, and derives the settings pane URL from the system's
 * version text. The mapping and parsing functions keep no state and report bad input as a failure
 * text. The coordinator is the stateful part: its optional waiter list, guarded by a mutex, exists
 * exactly while a request is in flight.
 */
#include "notifications/permission_contract.h"

#include "base/string_utils.h"
#include "net/http/url.h"

#include <charconv>
#include <limits>

namespace notifications::permission_contract {

namespace {

// Builds the records below; each of them lets the page open the settings, whatever the status.
NotificationPermission permission(std::string_view status, std::optional<std::string_view> reason, bool can_request,
    std::string settings_path)
{
    return {
        .status = std::string(status),
        .reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt,
        .canRequest = can_request,
        .canOpenSettings = true,
        .settingsPath = std::move(settings_path),
    };
}

} // namespace

nlohmann::ordered_json permission_json(NotificationPermission const& permission)
{
    // The ordered type keeps the keys in insertion order, where plain nlohmann::json would sort
    // them.
    nlohmann::ordered_json json;
    json["status"] = permission.status;
    // Writes an explicit null, so the key is present even without a reason.
    json["reason"] = permission.reason ? nlohmann::ordered_json(*permission.reason) : nlohmann::ordered_json(nullptr);
    json["canRequest"] = permission.canRequest;
    json["canOpenSettings"] = permission.canOpenSettings;
    json["settingsPath"] = permission.settingsPath;
    return json;
}

std::string settings_path(std::string_view product_name, std::string_view identifier)
{
    return std::string(SETTINGS_PATH_PREFIX) + std::string(product_name.empty() ? identifier : product_name);
}

NotificationPermission unavailable_permission(std::string settings_path)
{
    return permission("unavailable", "missing_identity", false, std::move(settings_path));
}

std::expected<NotificationPermission, Failure> permission_from_settings(
    std::optional<platform::NotificationSettings> const& settings, std::string settings_path)
{
    // Checked before the status, so { 0, 3 } fails although status 0 alone would give
    // "not_requested".
    if (!settings || settings->alert_setting < 0 || settings->alert_setting > 2)
        return std::unexpected(Failure(QUERY_FAILED));
    switch (settings->authorization_status) {
    case 0:
        return permission("not_requested", std::nullopt, true, std::move(settings_path));
    case 1:
        return permission("blocked", "user_disabled", false, std::move(settings_path));
    case 2:
        // The alert setting changes the outcome only for this status: { 2, 1 } is "limited", while
        // { 2, 0 } and { 2, 2 } are "allowed".
        if (settings->alert_setting == 1)
            return permission("limited", "alerts_disabled", false, std::move(settings_path));
        return permission("allowed", std::nullopt, false, std::move(settings_path));
    case 3:
        return permission("limited", "provisional", false, std::move(settings_path));
    default:
        return std::unexpected(Failure(QUERY_FAILED));
    }
}

bool AuthorizationCoordinator::join(AuthorizationWaiter waiter)
{
    std::lock_guard lock(m_mutex);
    // No list means no request in flight, so this caller becomes the one that starts it and must
    // see that complete is called; until then later callers merely queue.
    if (!m_waiters) {
        m_waiters.emplace();
        m_waiters->push_back(std::move(waiter));
        return true;
    }
    m_waiters->push_back(std::move(waiter));
    return false;
}

void AuthorizationCoordinator::complete(AuthorizationResult const& result)
{
    std::vector<AuthorizationWaiter> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (!m_waiters)
            return;
        // Moving from the vector leaves the optional engaged. The reset is what marks the request
        // as finished, and without it the next caller would queue behind a request that no longer
        // exists.
        waiters = std::move(*m_waiters);
        m_waiters.reset();
    }
    for (auto& waiter : waiters)
        waiter(result);
}

std::size_t AuthorizationCoordinator::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiters ? m_waiters->size() : 0;
}

std::expected<std::uint32_t, Failure> macos_major_version(std::string_view output)
{
    auto const refused = std::unexpected(Failure(OPEN_SETTINGS_FAILED));
    if (!string_utils::is_valid_utf8(output))
        return refused;
    auto text = string_utils::trim(output);
    // Without a dot find gives npos and substr keeps the whole text, so "26" parses as well as
    // "15.1".
    text = text.substr(0, text.find('.'));
    // std::from_chars takes no leading "+", so one is removed first. "++13" still has a "+" left
    // and fails the digit test.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return refused;
    std::uint32_t major = 0;
    // Digits alone may still overflow: "4294967295" fits into 32 bits, "4294967296" gives an error
    // and is refused.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), major);
    if (error != std::errc() || end != text.data() + text.size() || major < 10)
        return refused;
    return major;
}

std::string macos_settings_base_url(std::uint32_t major_version)
{
    return std::string(major_version >= 13 ? EXTENSION_SETTINGS_URL : PREFERENCE_PANE_SETTINGS_URL);
}

std::string macos_settings_url(std::string_view bundle_identifier, std::uint32_t major_version)
{
    // Encoding keeps the identifier inside the id parameter: "a b&c" becomes "a+b%26c" instead of
    // starting a second parameter at "&".
    return macos_settings_base_url(major_version) + "?" + net_http::form_encode({ { "id", std::string(bundle_identifier) } });
}

} // namespace notifications::permission_contract
