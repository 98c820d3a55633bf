/*
 * Checks the parts of the permission contract that need no notification centre: the mapping from
 * settings to records, the JSON text, the version parser, the URLs and the coordinator, plus the
 * test for a path inside an application bundle. Most cases are tables of input and expected
 * result, where a missing optional stands for a refusal. The coordinator is exercised on one
 * thread, by joining from within a waiter.
 */
#include "notifications/availability.h"
#include "notifications/permission_contract.h"

#include <gtest/gtest.h>

namespace {

using namespace notifications::permission_contract;
using platform::NotificationSettings;

constexpr char const* PATH = "System Settings → Notifications → Orvex-Enterprise";

TEST(PermissionContract, settings_map_to_the_permission_table)
{
    struct Row {
        std::optional<NotificationSettings> settings;
        std::string status;
        std::optional<std::string> reason;
        bool can_request;
    };
    // Each pair is the authorization status, then the alert setting. The two rows with status 0
    // and the rows with status 2 show where the alert setting matters and where it does not.
    Row const rows[] = {
        { NotificationSettings { 0, 0 }, "not_requested", std::nullopt, true },
        { NotificationSettings { 0, 2 }, "not_requested", std::nullopt, true },
        { NotificationSettings { 1, 1 }, "blocked", "user_disabled", false },
        { NotificationSettings { 2, 1 }, "limited", "alerts_disabled", false },
        { NotificationSettings { 2, 0 }, "allowed", std::nullopt, false },
        { NotificationSettings { 2, 2 }, "allowed", std::nullopt, false },
        { NotificationSettings { 3, 2 }, "limited", "provisional", false },
    };
    for (auto const& row : rows) {
        auto permission = permission_from_settings(row.settings, PATH);
        ASSERT_TRUE(permission) << row.status;
        EXPECT_EQ(*permission, (NotificationPermission { row.status, row.reason, row.can_request, true, PATH }));
    }
}

// Covers a missing object, a status past the known ones (4) and an alert setting past 2. { 0, 3 }
// and { 2, 3 } carry valid statuses, so the alert setting alone makes them fail.
TEST(PermissionContract, unknown_numbers_and_a_missing_object_fail_the_query)
{
    // The alert setting is tested before the status.
    for (auto const& settings : { std::optional<NotificationSettings>(), std::optional(NotificationSettings { 4, 2 }),
             std::optional(NotificationSettings { 2, 3 }), std::optional(NotificationSettings { 0, 3 }) })
        EXPECT_EQ(permission_from_settings(settings, PATH), std::unexpected(std::string(QUERY_FAILED)));
}

TEST(PermissionContract, the_record_keeps_its_key_order_and_a_null_reason)
{
    // Compared as dumped text, since comparing parsed objects could miss a change in key order.
    EXPECT_EQ(permission_json(unavailable_permission(PATH)).dump(),
        R"({"status":"unavailable","reason":"missing_identity","canRequest":false,"canOpenSettings":true,)"
        R"("settingsPath":"System Settings → Notifications → Orvex-Enterprise"})");
    EXPECT_EQ(permission_json(*permission_from_settings(NotificationSettings { 0, 0 }, PATH)).dump(),
        R"({"status":"not_requested","reason":null,"canRequest":true,"canOpenSettings":true,)"
        R"("settingsPath":"System Settings → Notifications → Orvex-Enterprise"})");
}

TEST(PermissionContract, the_settings_path_falls_back_to_the_identifier)
{
    EXPECT_EQ(settings_path("Orvex-Enterprise", "io.orvex.enterprise"), PATH);
    // An empty product name counts as none.
    EXPECT_EQ(settings_path("", "io.orvex.enterprise"), "System Settings → Notifications → io.orvex.enterprise");
}

TEST(PermissionContract, product_versions_give_the_major_number_or_fail)
{
    struct Case {
        std::string output;
        std::optional<std::uint32_t> major;
    };
    // The refusals each stop at a different point: "9.3" is below 10, ".15" has nothing before the
    // dot, "1 3" has a space among the digits, the byte 0xff is not valid UTF-8, and 4294967296 is
    // one more than 32 bits hold. The last input is 10 MiB of the digit 1, which must be refused
    // as an overflow too.
    Case const cases[] = {
        { "15.1\n", 15 }, { "12.7.4", 12 }, { " 10 \n", 10 }, { "+13.0", 13 }, { "26", 26 },
        { "9.3", std::nullopt }, { "", std::nullopt }, { "x", std::nullopt }, { "-13", std::nullopt },
        { "++13", std::nullopt }, { "1 3", std::nullopt }, { ".15", std::nullopt }, { "4294967296", std::nullopt },
        { "4294967295", 4294967295u }, { std::string("15\xff", 3), std::nullopt }, { std::string(10 << 20, '1'), std::nullopt },
    };
    // Failure messages show at most 20 characters, because one input is megabytes long.
    for (auto const& [output, major] : cases) {
        auto parsed = macos_major_version(output);
        if (major)
            EXPECT_EQ(parsed, *major) << output.substr(0, 20);
        else
            EXPECT_EQ(parsed, std::unexpected(std::string(OPEN_SETTINGS_FAILED))) << output.substr(0, 20);
    }
}

TEST(PermissionContract, the_settings_url_depends_on_the_version_and_encodes_the_identifier)
{
    EXPECT_EQ(macos_settings_url("io.orvex.enterprise", 15),
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.orvex.enterprise");
    // 13 and 12 sit on either side of the boundary between the two panes.
    EXPECT_EQ(macos_settings_url("io.orvex.enterprise", 13),
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.orvex.enterprise");
    EXPECT_EQ(macos_settings_url("io.orvex.enterprise", 12),
        "x-apple.systempreferences:com.apple.preference.notifications?id=io.orvex.enterprise");
    // The space becomes "+" and the ampersand "%26", so the whole identifier stays one value.
    EXPECT_EQ(macos_settings_url("a b&c", 10), "x-apple.systempreferences:com.apple.preference.notifications?id=a+b%26c");
}

TEST(AuthorizationCoordinator, the_first_joiner_asks_and_every_waiter_hears_once_in_order)
{
    AuthorizationCoordinator coordinator;
    std::vector<std::string> heard;
    // std::to_string of a granted result gives "1", hence "a1" and "b1" below.
    EXPECT_TRUE(coordinator.join([&](AuthorizationResult const& result) { heard.push_back("a" + std::to_string(*result)); }));
    // This waiter joins again while complete is still calling waiters. With the mutex held that
    // would deadlock, and with the old list in place join would return false.
    EXPECT_FALSE(coordinator.join([&](AuthorizationResult const& result) {
        heard.push_back("b" + std::to_string(*result));
        // Waiters run after the lock is released, and the next join starts
        // a new request.
        EXPECT_TRUE(coordinator.join([&](AuthorizationResult const&) { heard.push_back("c"); }));
    }));
    coordinator.complete(true);
    // "c" is absent, because it joined after the list had been taken and belongs to the next
    // request.
    EXPECT_EQ(heard, (std::vector<std::string> { "a1", "b1" }));
    // Ends the request that the nested join began. Its waiter ignores the result, so the failure
    // is never dereferenced, and "a" and "b" are not called a second time.
    coordinator.complete(std::unexpected(std::string(REQUEST_FAILED)));
    EXPECT_EQ(heard, (std::vector<std::string> { "a1", "b1", "c" }));
    coordinator.complete(false);
    EXPECT_EQ(heard.size(), 3u) << "a complete without a request calls nobody";
}

TEST(NotificationAvailability, only_a_path_inside_an_app_bundle_counts)
{
    struct Case {
        std::optional<std::filesystem::path> path;
        bool available;
    };
    // The path may be the bundle itself or lie beneath it. The match is case-sensitive and covers
    // the whole extension, so ".App" and ".apps" do not count, nor does a directory named just
    // ".app". An unknown executable path counts as outside.
    Case const cases[] = {
        { "/Applications/Orvex.app/Contents/MacOS/orvex-desktop", true },
        { "/tmp/T.app/Contents/MacOS/invoke", true },
        { "/x/Orvex.app", true },
        { "/x/Orvex.App/Contents/MacOS/orvex-desktop", false },
        { "/x/Orvex.apps/Contents/MacOS/orvex-desktop", false },
        { "/x/.app/orvex-desktop", false },
        { "/usr/bin/orvex-desktop", false },
        { "orvex-desktop", false },
        { std::nullopt, false },
    };
    for (auto const& [path, available] : cases)
        EXPECT_EQ(notifications::path_is_in_app_bundle(path), available) << (path ? path->string() : "none");
}

} // namespace
