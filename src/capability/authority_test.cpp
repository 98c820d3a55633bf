/*
 * Checks the permission authority against the compiled-in policy and against small policies
 * written inline. Most cases share one authority, ask resolve for a decision on an operation,
 * window label and page origin, and compare the answer with a table written out by hand. The
 * tables are counted in several independent ways, by grant entry, by area and by window, so a
 * change of policy data usually shows up in more than one test and has to be carried into each
 * table. The remaining cases look at the path lists behind file operations, the exact refusal
 * texts and the errors that stop a build.
 */
#include "capability/authority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using capability::PermissionAuthority;

// The spelling of the origin that resolve accepts. The helpers below pass it throughout, so a
// refusal they see comes from the policy and not from the page.
constexpr char const* APP_ORIGIN = "orvex://localhost";
constexpr char const* MAIN = "main";
// A label with a suffix, so it is reached only through the wildcard of "screenshot_capture*". MAIN
// is granted by its exact name.
constexpr char const* OVERLAY = "screenshot_capture_1";
// This label and TAKEOVER match no window pattern of the policy. They stand for windows that must
// get nothing.
constexpr char const* OTHER = "settings";
constexpr char const* TAKEOVER = "cua_takeover_overlay";

// Built on first use and then shared by the tests, which is sound because nothing changes the
// authority after it is built. If the build fails, the failure is recorded once and an empty
// authority is returned, so later tests fail on their counts instead of reading a missing result.
PermissionAuthority const& authority()
{
    static PermissionAuthority const built = [] {
        auto result = capability::build_permission_authority("io.orvex.enterprise");
        EXPECT_TRUE(result) << result.error().to_string();
        return result ? std::move(*result) : PermissionAuthority {};
    }();
    return built;
}

// Reduces a decision to yes or no for a page of the application itself. Tests that need the
// matched entries or the reason call resolve directly.
bool allowed(std::string const& operation, char const* window)
{
    return capability::resolve(authority(), operation, window, APP_ORIGIN).has_value();
}

// Cuts out the text between the colon and the bar. For "plugin:fs|read_file" the colon is at 6, so
// start is 7, the bar is at 9 and the two characters taken are "fs".
std::string area_of(std::string const& operation)
{
    auto const start = operation.find(':') + 1;
    return operation.substr(start, operation.find('|') - start);
}

TEST(PermissionAuthority, grant_table_counts_follow_from_the_capabilities)
{
    auto const& grants = authority().grants;
    // Counts operations, not entries: any_of stops at the first entry whose window pattern
    // matches, so an operation granted three times to one window still counts once. This reads the
    // grant table directly and bypasses resolve.
    auto const operations_for = [&](char const* window) {
        return std::count_if(grants.begin(), grants.end(), [&](auto const& grant) {
            return std::any_of(grant.second.begin(), grant.second.end(),
                [&](auto const& entry) { return capability::matches_name(entry.window, window); });
        });
    };
    std::size_t entries = 0;
    for (auto const& [operation, list] : grants)
        entries += list.size();

    EXPECT_EQ(grants.size(), 124u);
    // An operation holds one entry for each way it is granted, so this exceeds the number of
    // operations. Main has 124 operations and 15 further entries for those granted more than once,
    // which makes 139. The overlays add one entry for each of their 92, giving 231.
    EXPECT_EQ(entries, 231u);
    EXPECT_EQ(operations_for(MAIN), 124);
    EXPECT_EQ(operations_for(OVERLAY), 92);
    EXPECT_EQ(operations_for(OTHER), 0);
    EXPECT_EQ(operations_for(TAKEOVER), 0);
    // With no denials the grant table alone decides. That is why the counts taken from it above
    // must equal those taken from resolve below; a denial in the policy could make the two differ.
    EXPECT_TRUE(authority().denials.empty());

    // The same counts seen through the decisions themselves.
    for (auto const& [window, count] : { std::pair { MAIN, 124 }, { OVERLAY, 92 }, { OTHER, 0 }, { TAKEOVER, 0 } }) {
        // Runs over every operation of the manifests, including those granted to nobody, so an
        // operation that resolve admits without a grant would raise the count.
        auto const& operations = authority().operations;
        EXPECT_EQ(std::count_if(operations.begin(), operations.end(),
                      [&](std::string const& operation) { return allowed(operation, window); }),
            count)
            << window;
    }
}

// Splits the totals by area, so a change that adds an operation in one area and drops one in
// another cannot cancel out. The main column adds up to 124 and the overlay column to 92, the same
// totals as in the table of grants.
TEST(PermissionAuthority, every_area_grants_what_the_policy_lists)
{
    // The operations column counts what the manifests declare, and the other two what each window
    // may call. For "window" that is 78 declared, 37 for main and 28 for an overlay.
    struct Case {
        char const* area;
        int operations;
        int main;
        int overlay;
    } const cases[] = {
        { "app", 15, 8, 8 },
        { "event", 4, 4, 4 },
        { "image", 5, 5, 5 },
        { "menu", 22, 22, 22 },
        { "path", 8, 8, 8 },
        { "resources", 1, 1, 1 },
        { "tray", 12, 12, 12 },
        { "webview", 18, 4, 4 },
        { "window", 78, 37, 28 },
        { "clipboard", 6, 0, 0 },
        { "dialog", 3, 3, 0 },
        { "fs", 27, 16, 0 },
        { "global-shortcut", 5, 3, 0 },
        { "shell", 5, 1, 0 },
    };
    std::size_t listed = 0;
    for (auto const& c : cases) {
        int operations = 0, main = 0, overlay = 0;
        for (auto const& operation : authority().operations) {
            if (area_of(operation) != c.area)
                continue;
            ++operations;
            // The bool adds 0 or 1 to the count.
            main += allowed(operation, MAIN);
            overlay += allowed(operation, OVERLAY);
        }
        EXPECT_EQ(operations, c.operations) << c.area;
        EXPECT_EQ(main, c.main) << c.area;
        EXPECT_EQ(overlay, c.overlay) << c.area;
        listed += static_cast<std::size_t>(operations);
    }
    // Fails when the manifests gain an operation in an area that has no row here. The loop by
    // itself would pass over such an area without a word.
    EXPECT_EQ(listed, authority().operations.size());
    // One more than the 14 rows above. Since those rows already account for every operation, the
    // remaining manifest brings no area of its own into the count.
    EXPECT_EQ(authority().manifests.size(), 15u);
}

// Names individual operations where the counts only give totals, so swapping one grant for another
// within an area is noticed. The rows mix operations open to both windows, to main only and to
// neither.
TEST(PermissionAuthority, each_window_kind_gets_exactly_its_operations)
{
    struct Case {
        char const* operation;
        bool main;
        bool overlay;
    } const cases[] = {
        { "plugin:app|version", true, true },
        { "plugin:app|identifier", true, true },
        { "plugin:app|app_hide", false, false },
        { "plugin:app|set_dock_visibility", false, false },
        { "plugin:event|listen", true, true },
        { "plugin:event|emit_to", true, true },
        { "plugin:image|from_bytes", true, true },
        { "plugin:menu|popup", true, true },
        { "plugin:menu|set_as_help_menu_for_nsapp", true, true },
        { "plugin:path|resolve_directory", true, true },
        { "plugin:resources|close", true, true },
        { "plugin:tray|set_icon_with_as_template", true, true },
        { "plugin:webview|webview_size", true, true },
        { "plugin:webview|internal_toggle_devtools", true, true },
        { "plugin:webview|create_webview_window", false, false },
        { "plugin:webview|print", false, false },
        { "plugin:window|inner_size", true, true },
        { "plugin:window|outer_position", true, true },
        { "plugin:window|available_monitors", true, true },
        { "plugin:window|get_all_windows", true, true },
        { "plugin:window|internal_toggle_maximize", true, true },
        { "plugin:window|start_dragging", true, false },
        { "plugin:window|set_focus", true, false },
        { "plugin:window|set_min_size", true, false },
        { "plugin:window|close", false, false },
        { "plugin:window|hide", false, false },
        { "plugin:window|maximize", false, false },
        { "plugin:window|toggle_maximize", false, false },
        { "plugin:window|start_resize_dragging", false, false },
        { "plugin:clipboard|read_text", false, false },
        { "plugin:clipboard|write_image", false, false },
        { "plugin:dialog|message", true, false },
        { "plugin:dialog|open", true, false },
        { "plugin:fs|read_file", true, false },
        { "plugin:fs|read_text_file_lines_next", true, false },
        { "plugin:fs|create", false, false },
        { "plugin:fs|watch", false, false },
        { "plugin:global-shortcut|register", true, false },
        { "plugin:global-shortcut|register_all", false, false },
        { "plugin:shell|open", true, false },
        { "plugin:shell|execute", false, false },
        { "plugin:shell|spawn", false, false },
        { "plugin:shell|kill", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(allowed(c.operation, MAIN), c.main) << c.operation;
        EXPECT_EQ(allowed(c.operation, OVERLAY), c.overlay) << c.operation;
        // The bare label without a suffix must behave like a numbered overlay, because the star in
        // the pattern also matches an empty run.
        EXPECT_EQ(allowed(c.operation, "screenshot_capture"), c.overlay) << c.operation;
        // Near misses of the granted labels: a prefix before the overlay name, a capital letter
        // and an empty label. Patterns cover the whole label and respect case, so each is refused
        // even for operations that both real windows have.
        for (char const* window : { OTHER, TAKEOVER, "my_screenshot_capture_1", "Main", "" })
            EXPECT_FALSE(allowed(c.operation, window)) << c.operation << " in " << window;
    }
}

// Describes the gap between the two windows exactly. Every difference must fall in a listed area
// or be a listed window operation, and the final count shows that none of the expected differences
// is missing.
TEST(PermissionAuthority, overlays_lack_only_dialogs_files_shortcuts_opening_and_nine_window_operations)
{
    // These nine are the difference between the 37 window operations of main and the 28 of an
    // overlay.
    std::set<std::string> const window_main_only = {
        "plugin:window|center", "plugin:window|minimize", "plugin:window|unminimize", "plugin:window|show",
        "plugin:window|set_focus", "plugin:window|set_size", "plugin:window|set_min_size",
        "plugin:window|set_theme", "plugin:window|start_dragging",
    };
    std::set<std::string> const main_only_areas = { "dialog", "fs", "global-shortcut", "shell" };
    int main_only = 0;
    for (auto const& operation : authority().operations) {
        bool const in_main = allowed(operation, MAIN);
        bool const in_overlay = allowed(operation, OVERLAY);
        // Whatever an overlay may do, main may do too. An operation granted to overlays alone
        // would fail here, and the check below would not notice it.
        EXPECT_TRUE(in_main || !in_overlay) << operation;
        if (in_main && !in_overlay) {
            ++main_only;
            EXPECT_TRUE(main_only_areas.contains(area_of(operation)) || window_main_only.contains(operation))
                << operation;
        }
    }
    // Nine window operations, 3 dialog, 16 fs, 3 global-shortcut and 1 shell make 32, which is
    // also 124 less 92.
    EXPECT_EQ(main_only, 32);
}

// Resolve returns every entry that matches the window, not just the first. This matters for file
// operations, where each entry can bring its own path list and dropping one would narrow the paths
// allowed.
TEST(PermissionAuthority, some_operations_reach_the_main_window_through_several_entries)
{
    // Only operations with more than one entry for main are listed. Their surplus over one entry
    // each is 15, the difference between main's 139 entries and its 124 operations.
    struct Case {
        char const* operation;
        std::size_t entries;
    } const cases[] = {
        { "plugin:event|listen", 3 },
        { "plugin:event|emit", 3 },
        { "plugin:event|unlisten", 2 },
        { "plugin:event|emit_to", 2 },
        { "plugin:dialog|open", 2 },
        { "plugin:dialog|save", 2 },
        { "plugin:shell|open", 2 },
        { "plugin:fs|read_file", 2 },
        { "plugin:fs|read_text_file", 2 },
        { "plugin:fs|read_dir", 2 },
        { "plugin:fs|exists", 2 },
        { "plugin:fs|mkdir", 2 },
        { "plugin:fs|read_text_file_lines_next", 2 },
    };
    // A refusal counts as zero entries, so operations that are not granted can go through the same
    // comparison.
    auto const entries_for = [](std::string const& operation, char const* window) -> std::size_t {
        auto allowed = capability::resolve(authority(), operation, window, APP_ORIGIN);
        return allowed ? allowed->entries.size() : 0;
    };
    for (auto const& operation : authority().operations) {
        auto const special = std::find_if(std::begin(cases), std::end(cases),
            [&](Case const& c) { return operation == c.operation; });
        // An operation without a row is expected to have one entry if main may call it and none
        // otherwise; the bool converts to 1 or 0.
        std::size_t const expected_main = special != std::end(cases) ? special->entries : allowed(operation, MAIN);
        EXPECT_EQ(entries_for(operation, MAIN), expected_main) << operation;
        EXPECT_EQ(entries_for(operation, OVERLAY), allowed(operation, OVERLAY) ? 1u : 0u) << operation;
    }
}

// Follows a file operation from its grant entries to the path patterns they point to. Entries
// refer to lists by index, so the test pins the number and order of the lists as well as their
// contents.
TEST(PermissionAuthority, file_operations_carry_their_path_lists)
{
    std::vector<std::string> const roots = {
        "$HOME/.orvex", "$HOME/.orvex-test", "$HOME/.orvex-enterprise", "$HOME/.orvex-enterprise-test",
        "$HOME/.orvex-templates",
    };
    // Both forms are needed because a final "**" matches only what lies below a directory.
    // Operations given roots_and_below may also name the root itself, while the list called below
    // leaves the root out.
    std::vector<std::string> roots_and_below, below;
    for (auto const& root : roots) {
        roots_and_below.insert(roots_and_below.end(), { root, root + "/**" });
        below.push_back(root + "/**");
    }
    // The 16 rows are the 16 fs operations main may call. Three of them share list 7, so several
    // operations can point to one list, and changing that list changes all three.
    struct Case {
        char const* command;
        std::size_t list; // 1-based; 0 for none
        std::vector<std::string> const* patterns;
        std::size_t entries_without_list;
    } const cases[] = {
        { "read_file", 1, &roots_and_below, 1 },
        { "read_text_file", 2, &roots_and_below, 1 },
        { "read_dir", 3, &roots_and_below, 1 },
        { "exists", 4, &roots_and_below, 1 },
        { "mkdir", 5, &below, 1 },
        { "write_text_file", 6, &below, 0 },
        { "write_file", 7, &below, 0 },
        { "open", 7, &below, 0 },
        { "write", 7, &below, 0 },
        { "copy_file", 8, &below, 0 },
        { "remove", 9, &below, 0 },
        { "rename", 10, &below, 0 },
        { "lstat", 11, &roots_and_below, 0 },
        { "stat", 12, &roots_and_below, 0 },
        { "read_text_file_lines", 0, nullptr, 1 },
        { "read_text_file_lines_next", 0, nullptr, 2 },
    };
    // The table refers to lists 1 to 12, so the size is settled before any list is looked up.
    ASSERT_EQ(authority().path_lists.size(), 12u);
    for (auto const& c : cases) {
        auto allowed = capability::resolve(authority(), std::string("plugin:fs|") + c.command, MAIN, APP_ORIGIN);
        ASSERT_TRUE(allowed) << c.command;
        // A set, so that entries pointing to the same list count once. The stored index starts at
        // 0 and gets 1 added to compare with the table, where 0 is kept free to mean no list.
        std::set<std::size_t> lists;
        std::size_t without_list = 0;
        for (auto const& entry : allowed->entries) {
            if (entry.path_list)
                lists.insert(*entry.path_list + 1);
            else
                ++without_list;
        }
        EXPECT_EQ(without_list, c.entries_without_list) << c.command;
        if (c.list == 0) {
            EXPECT_TRUE(lists.empty()) << c.command;
            continue;
        }
        // Exactly one list may be reached. A second one would widen the paths of the operation
        // even if the expected list were still present.
        EXPECT_EQ(lists, std::set<std::size_t> { c.list }) << c.command;
        auto const& list = authority().path_lists.at(c.list - 1);
        EXPECT_EQ(list.allow, *c.patterns) << c.command;
        EXPECT_TRUE(list.deny.empty()) << c.command;
    }

    std::vector<std::string> const global = {
        "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
        "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
        "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**",
    };
    ASSERT_EQ(authority().global_scopes.size(), 1u);
    auto const& fs_global = authority().global_scopes.at("fs");
    EXPECT_EQ(fs_global.allow, global);
    EXPECT_TRUE(fs_global.deny.empty());

    auto read = capability::resolve(authority(), "plugin:fs|read_file", MAIN, APP_ORIGIN);
    ASSERT_TRUE(read);
    auto const scope = capability::path_scope(authority(), *read);
    // Read_file has one entry with a list and one without. The combined scope is the 10 patterns
    // of that list plus the 15 global ones, 25 in all, with repeats kept.
    EXPECT_EQ(scope.allow.size(), roots_and_below.size() + global.size());
}

// Scheme and host are compared as parsed parts and without regard to case, while a path, query or
// fragment makes no difference. A port, a user name, a longer host that merely begins with
// "localhost" or another scheme makes the page foreign.
TEST(PermissionAuthority, only_the_application_s_own_pages_may_call)
{
    struct Case {
        char const* origin;
        bool own;
    } const cases[] = {
        { "orvex://localhost", true },
        { "orvex://localhost/", true },
        { "orvex://localhost/index.html?orvex-window=screenshot-capture&monitor-id=1", true },
        { "ORVEX://LocalHost/index.html", true },
        { "orvex://localhost#top", true },
        { "orvex://localhost:8080/", false },
        { "orvex://localhost.example.com/", false },
        { "orvex://user@localhost/", false },
        { "orvex://other/", false },
        { "http://orvex.localhost/", false },
        { "https://example.com/", false },
        { "http://localhost:1420/", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(capability::is_app_content(c.origin), c.own) << c.origin;
        // Main is granted this operation, so the origin is the only thing that can change the
        // outcome. It shows that resolve applies the same rule as is_app_content.
        EXPECT_EQ(capability::resolve(authority(), "plugin:app|version", MAIN, c.origin).has_value(), c.own)
            << c.origin;
    }
}

// The texts are compared in full, because callers see them. A reason gives the window patterns
// that would have matched, and says so plainly when an operation is unknown or granted to no
// window.
TEST(PermissionAuthority, refusals_say_which_operation_and_why)
{
    // The label with a tab and quotes appears escaped in the text. For "plugin:window|close" the
    // same label is not mentioned at all, since no window holds a grant.
    struct Case {
        char const* operation;
        char const* window;
        char const* origin;
        char const* reason;
    } const cases[] = {
        { "plugin:dialog|open", OVERLAY, APP_ORIGIN,
            "\"plugin:dialog|open\" is not allowed in window \"screenshot_capture_1\"; it is granted to windows "
            "matching \"main\"" },
        { "plugin:app|version", TAKEOVER, APP_ORIGIN,
            "\"plugin:app|version\" is not allowed in window \"cua_takeover_overlay\"; it is granted to windows "
            "matching \"main\", \"screenshot_capture*\"" },
        { "plugin:clipboard|read_text", MAIN, APP_ORIGIN, "\"plugin:clipboard|read_text\" is granted to no window" },
        { "ping", MAIN, APP_ORIGIN, "\"ping\" is not a platform operation" },
        { "plugin:fs|frobnicate", MAIN, APP_ORIGIN, "\"plugin:fs|frobnicate\" is not a platform operation" },
        { "plugin:app|version", MAIN, "https://example.com/",
            "\"plugin:app|version\" is refused to remote content (\"https://example.com/\"): only the application's "
            "own pages may call platform operations" },
        { "plugin:window|close", "tab\t\"x\"", APP_ORIGIN,
            "\"plugin:window|close\" is granted to no window" },
        { "plugin:window|title", "tab\t\"x\"", APP_ORIGIN,
            "\"plugin:window|title\" is not allowed in window \"tab\\t\\\"x\\\"\"; it is granted to windows "
            "matching \"main\", \"screenshot_capture*\"" },
    };
    // A second authority built from the same data must give identical reasons, so the text cannot
    // depend on anything that varies from one build to the next.
    auto again = capability::build_permission_authority("io.orvex.enterprise");
    ASSERT_TRUE(again);
    for (auto const& c : cases) {
        auto outcome = capability::resolve(authority(), c.operation, c.window, c.origin);
        ASSERT_FALSE(outcome) << c.operation;
        EXPECT_EQ(outcome.error().reason, c.reason);
        EXPECT_EQ(capability::resolve(*again, c.operation, c.window, c.origin).error().reason, c.reason);
    }
}

// The label "kiosk_1" matches both "*" and "kiosk*", so it holds a grant from one capability and a
// denial from another. The denial wins for that operation only: "b" stays open to the kiosk and
// "a" stays open to main.
TEST(PermissionAuthority, a_matching_denial_wins_over_any_grant)
{
    // The manifest defines only "deny-a". The permissions "allow-a" and "allow-b" come from the
    // command names, so they can be used without being written out.
    auto built = capability::build_permission_authority(
        R"({"m": {"commands": ["a", "b"], "permissions": {"deny-a": {"commands": {"deny": ["a"]}}}}})",
        R"([{"identifier": "all", "windows": ["*"], "permissions": ["m:allow-a", "m:allow-b"]},
            {"identifier": "locked", "windows": ["kiosk*"], "permissions": ["m:deny-a"]}])",
        "test.app");
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_TRUE(capability::resolve(*built, "plugin:m|a", "main", APP_ORIGIN));
    EXPECT_TRUE(capability::resolve(*built, "plugin:m|b", "kiosk_1", APP_ORIGIN));
    auto denied = capability::resolve(*built, "plugin:m|a", "kiosk_1", APP_ORIGIN);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().reason,
        "\"plugin:m|a\" is denied to window \"kiosk_1\" by \"m:deny-a\" of capability \"locked\"");
}

// Each row holds one mistake, and the build must fail as a whole instead of skipping the faulty
// part. Rows with "[]" as capabilities show that manifests and the bundle identifier are checked
// even when nothing is granted.
TEST(PermissionAuthority, malformed_policy_data_fails_the_build)
{
    char const* const manifest = R"({"m": {"commands": ["a"]}})";
    // The message is only a part of the expected text. For broken input it is the opening that
    // tells which of the two texts was at fault, "permission manifests: " or "capabilities: ".
    struct Case {
        char const* manifests;
        char const* capabilities;
        char const* bundle;
        char const* message;
    } const cases[] = {
        { manifest, R"([{"identifier": "c", "windows": ["*"], "permissions": ["m:allow-z"]}])", "x.app",
            "unknown permission" },
        { manifest, R"([{"identifier": "c", "windows": ["*"], "permissions": ["n:allow-a"]}])", "x.app",
            "unknown permission" },
        { manifest, R"([{"identifier": "c", "windows": ["*"], "permissions": ["allow-a"]}])", "x.app",
            "a permission identifier names its manifest" },
        { manifest, R"([{"identifier": "c", "windows": ["a**"], "permissions": ["m:allow-a"]}])", "x.app",
            "\"**\" must form a whole path component" },
        { manifest, R"([{"identifier": "c", "windows": [], "permissions": []}])", "x.app",
            "a capability names at least one window" },
        { R"({"m": {"commands": ["a"], "default": ["default"]}})",
            R"([{"identifier": "c", "windows": ["*"], "permissions": ["m:default"]}])", "x.app",
            "permission sets nest too deeply" },
        { R"({"m": {"commands": ["a"], "permissions": {"p": {"commands": {"allow": ["z"]}}}}})", "[]", "x.app",
            "the permission names an operation the manifest lacks: z" },
        { R"({"m": {"commands": ["a"], "permissions": {"p": {"commands": {"allow": ["a"]},
              "scope": {"allow": [{"path": "/x"}]}}}}})",
            "[]", "x.app", "a permission names operations, a scope or a set, only one of them" },
        { manifest, R"([{"identifier": "c", "windows": ["*"], "permissions": [{"identifier": "m:allow-a",
              "allow": ["/x"]}]}])",
            "x.app", "a path pattern is an object with the single key \"path\"" },
        { "{", "[]", "x.app", "permission manifests: " },
        { manifest, R"([{"windows": ["*"]}])", "x.app", "capabilities: " },
        { manifest, "[]", "", "the bundle identifier must be a single directory name" },
        { manifest, "[]", "..", "the bundle identifier must be a single directory name" },
        { manifest, "[]", "a/b", "the bundle identifier must be a single directory name" },
    };
    for (auto const& c : cases) {
        auto built = capability::build_permission_authority(c.manifests, c.capabilities, c.bundle);
        ASSERT_FALSE(built) << c.message;
        // One code covers every cause, including a bad window pattern, for which parse_glob itself
        // reports "capability.invalid_glob".
        EXPECT_EQ(built.error().code, "capability.invalid_policy");
        EXPECT_NE(built.error().to_string().find(c.message), std::string::npos) << built.error().to_string();
    }
}

} // namespace
