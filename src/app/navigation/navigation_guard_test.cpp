/*
 * Checks the navigation guard through its plugin, as a caller would use it, with openers that
 * record or refuse the URL instead of starting anything. Two table-driven tests send URLs through
 * the navigation and new-window handlers and compare three results: the decision, what reached the
 * opener, and the log. The log is read back from its written lines and compared as a growing list,
 * so the order of the cases matters. A last test covers an opener that fails.
 */
#include "app/navigation/navigation_guard.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace navigation {

// gtest finds this by argument-dependent lookup, so it must sit in the enum's namespace; failures
// then show names rather than a raw value.
void PrintTo(NavigationDecision decision, std::ostream* out)
{
    *out << (decision == NavigationDecision::Allow ? "Allow" : "Deny");
}

} // namespace navigation

namespace {

using logging::testing::LogTest;
using logging::testing::read_log_lines;
using navigation::NavigationDecision;
using nlohmann::json;

struct Entry {
    std::string level;
    std::string event;
    std::string message;

    // EXPECT_EQ on vectors of entries needs this.
    bool operator==(Entry const&) const = default;
};

// Stands in Entry's namespace so that gtest finds it and prints readable entries on a mismatch.
std::ostream& operator<<(std::ostream& out, Entry const& entry)
{
    return out << entry.level << " " << entry.event << " " << entry.message;
}

// Deny alone cannot tell a hand-off from a block, so the URLs that reached the opener are kept
// beside the decision.
struct Asked {
    NavigationDecision decision;
    // What the guard handed to the system.
    std::vector<std::string> opened;
};

class NavigationGuard : public LogTest {
protected:
    // One request through one of the guard's handlers, with an opener that
    // always succeeds.
    static Asked ask(navigation::NavigationHandler navigation::NavigationPlugin::*handler, char const* window, char const* url)
    {
        // Declared before the plugin, whose opener writes to it by reference. The handler calls
        // the opener before it returns, so the list is complete when `asked` is returned.
        Asked asked;
        auto const plugin = navigation::main_navigation_guard_plugin([&](std::string_view target) -> std::expected<void, std::string> {
            asked.opened.emplace_back(target);
            return {};
        });
        EXPECT_EQ(plugin.name, "main-navigation-guard");
        // The member pointer picks which of the two handlers runs, so both table tests share this
        // setup.
        asked.decision = (plugin.*handler)(window, url);
        return asked;
    }

    // Reads the whole log on each call, in the order written, and checks on the way that component
    // and source are the same on each line.
    std::vector<Entry> entries() const
    {
        std::vector<Entry> out;
        for (auto const& line : read_log_lines(logs())) {
            auto const entry = json::parse(line);
            EXPECT_EQ(entry["component"], "desktop-app");
            EXPECT_EQ(entry["source"], "desktop");
            out.push_back({ entry["level"], entry["event"], entry["message"] });
        }
        return out;
    }
};

// The cases go from the application's own origin, through links for the system, to blocked URLs
// and other windows. Capitals in a scheme or host make no difference, and port 80 on http counts
// as no port. A host that only begins with orvex.localhost is an outside page, and a text that is
// no URL logs an empty protocol and host. Another window label, even "Main", is let through.
TEST_F(NavigationGuard, decides_each_navigation_of_the_main_window)
{
    constexpr auto Allow = NavigationDecision::Allow;
    constexpr auto Deny = NavigationDecision::Deny;
    struct Case {
        char const* window;
        char const* url;
        NavigationDecision decision;
        bool opened;
        // None means that the request must add nothing to the log.
        std::optional<Entry> entry;
    } const cases[] = {
        { "main", "orvex://localhost/index.html?session=1#top", Allow, false, {} },
        { "main", "ORVEX://localhost/", Allow, false, {} },
        { "main", "https://orvex.localhost/assets/app.js", Allow, false, {} },
        { "main", "http://orvex.localhost:80/", Allow, false, {} },
        { "main", "https://example.com/private/path?token=abc",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=https host=example.com" } },
        { "main", "HTTPS://Docs.Example.COM/guide",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=https host=docs.example.com" } },
        { "main", "http://orvex.localhost:8443/",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=http host=orvex.localhost" } },
        { "main", "https://user@orvex.localhost.evil.example/",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=https host=orvex.localhost.evil.example" } },
        { "main", "mailto:someone@example.com?subject=hi",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=mailto host=" } },
        { "main", "tel:+15551234567",
            Deny, true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=tel host=" } },
        { "main", "orvex://evil.example/", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=orvex host=evil.example" } },
        { "main", "orvex://localhost:1420/", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=orvex host=localhost" } },
        { "main", "file:///etc/passwd", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=file host=" } },
        { "main", "about:blank", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=about host=" } },
        { "main", "data:text/html,hi", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=data host=" } },
        { "main", "javascript:alert(1)", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=javascript host=" } },
        { "main", "not a url", Deny, false, Entry { "warn", "webview.navigation_blocked", "window=main protocol= host=" } },
        { "screenshot_capture_1", "file:///etc/passwd", Allow, false, {} },
        { "screenshot_capture_1", "https://example.com/", Allow, false, {} },
        { "Main", "about:blank", Allow, false, {} },
    };
    // Grows with the cases, as the log does: six hand-offs and then seven blocks make thirteen
    // lines, and the last three cases add none.
    std::vector<Entry> expected_entries;
    for (auto const& c : cases) {
        auto const asked = ask(&navigation::NavigationPlugin::on_navigation, c.window, c.url);
        EXPECT_EQ(asked.decision, c.decision) << c.window << " " << c.url;
        EXPECT_EQ(asked.opened, c.opened ? std::vector<std::string> { c.url } : std::vector<std::string> {}) << c.url;
        if (c.entry)
            expected_entries.push_back(*c.entry);
        // Compared after each case, so a stray line is reported with the URL that caused it.
        EXPECT_EQ(entries(), expected_entries) << c.window << " " << c.url;
    }
}

TEST_F(NavigationGuard, new_window_requests_open_nothing_in_the_application)
{
    // What a navigation would hand to the system goes there; everything
    // else, the page's own origin included, is refused.
    struct Case {
        char const* window;
        char const* url;
        bool opened;
        std::optional<Entry> entry;
    } const cases[] = {
        { "main", "https://example.com/docs?q=1", true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=https host=example.com" } },
        { "main", "http://orvex.localhost:8443/", true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=http host=orvex.localhost" } },
        { "main", "mailto:someone@example.com", true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=mailto host=" } },
        { "main", "tel:+15551234567", true, Entry { "info", "webview.external_navigation_handoff", "window=main protocol=tel host=" } },
        { "main", "orvex://localhost/index.html", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=orvex host=localhost" } },
        { "main", "https://orvex.localhost/index.html", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=https host=orvex.localhost" } },
        { "main", "javascript:alert(document.cookie)", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=javascript host=" } },
        { "main", "file:///etc/passwd", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=file host=" } },
        { "main", "about:blank", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol=about host=" } },
        { "main", "", false, Entry { "warn", "webview.navigation_blocked", "window=main protocol= host=" } },
        { "screenshot_capture_1", "https://example.com/", false, {} },
        { "screenshot_capture_1", "orvex://localhost/index.html", false, {} },
    };
    // Four hand-offs and six blocks give ten entries; the two requests from the other window are
    // denied without a line.
    std::vector<Entry> expected_entries;
    for (auto const& c : cases) {
        auto const asked = ask(&navigation::NavigationPlugin::on_new_window, c.window, c.url);
        // The table has no decision column because each request must be denied, those handed to
        // the system included.
        EXPECT_EQ(asked.decision, NavigationDecision::Deny) << c.window << " " << c.url;
        EXPECT_EQ(asked.opened, c.opened ? std::vector<std::string> { c.url } : std::vector<std::string> {}) << c.url;
        if (c.entry)
            expected_entries.push_back(*c.entry);
        EXPECT_EQ(entries(), expected_entries) << c.window << " " << c.url;
    }
}

TEST_F(NavigationGuard, a_link_the_system_cannot_open_is_logged_with_the_error)
{
    // Built here rather than through ask(), whose opener succeeds.
    auto const plugin = navigation::main_navigation_guard_plugin(
        [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("No such file or directory"); });
    EXPECT_EQ(plugin.on_navigation("main", "https://example.com/a?b"), NavigationDecision::Deny);
    Entry const failed { "warn", "webview.external_navigation_open_failed",
        "window=main protocol=https host=example.com error=No such file or directory" };
    // Exactly one line is expected: the failure entry takes the place of the hand-off entry rather
    // than following it.
    EXPECT_EQ(entries(), std::vector { failed });
}

} // namespace
