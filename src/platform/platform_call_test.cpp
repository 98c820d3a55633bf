/*
 * Checks the admission of platform calls against an authority built for "io.orvex.test", with a
 * temporary directory as home. The fixture makes the directories and the authority anew for each
 * test; admit then wraps one call and returns the grant or the refusal. The larger tests are
 * tables in which an empty refusal means granted and anything else is compared word for word, so a
 * change to the authority's wording shows up here too. No operation is run: only its name,
 * arguments, window, origin and size count.
 */
#include "platform/platform_call.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char const* APP = "orvex://localhost/index.html";
constexpr char const* MAIN = "main";
// Carries a suffix, so it is granted only what the pattern "screenshot_capture*" is granted.
constexpr char const* OVERLAY = "screenshot_capture_2";
// Fits neither "main" nor "screenshot_capture*", the patterns that the expected texts name.
constexpr char const* TAKEOVER = "cua_takeover_overlay";

// Every case runs in a home of its own: the file scopes are below it.
class PlatformCallAdmission : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the authority is built, so that a home read while building or later is the
        // temporary one.
        setenv("HOME", m_home.path().c_str(), 1);
        // Values from the machine running the tests could lead out of the temporary home. With
        // these unset the cases can expect the default places below it, such as .local/state and
        // .local/share.
        for (char const* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            unsetenv(variable);
        fs::create_directories(m_home.path() / ".orvex/sessions");
        fs::create_directories(m_home.path() / ".local/state/io.orvex.test/logs");
        fs::create_directories(m_home.path() / ".ssh");
        std::ofstream(m_home.path() / ".orvex/sessions/a.json") << "{}";
        // A link from inside the granted tree to a directory outside it, for the case that reads
        // through ".orvex/keys".
        fs::create_directory_symlink(m_home.path() / ".ssh", m_home.path() / ".orvex/keys");
        auto built = capability::build_permission_authority("io.orvex.test");
        // A fatal failure in SetUp keeps the test body from running, so no test sees an authority
        // that was not built.
        ASSERT_TRUE(built) << built.error().to_string();
        m_authority = std::move(*built);
    }

    // "~" stands for the test's home in paths and in the expected texts.
    std::string at_home(std::string text) const
    {
        // A text without '~' comes back unchanged, so each path and expected text can be passed
        // through here.
        for (auto at = text.find('~'); at != std::string::npos; at = text.find('~', at + 1))
            text.replace(at, 1, m_home.path().string());
        return text;
    }

    // The size is a number chosen by the test and not measured from args, so a call of 32 MiB can
    // be claimed without building one. PlatformCall keeps args by reference and the texts as
    // views, which holds because it lives no longer than this call.
    std::expected<capability::Allowed, std::string> admit(
        char const* window, std::string_view operation, nlohmann::json const& args, char const* origin = APP, std::size_t size = 64)
    {
        return admit_platform_call(m_authority, PlatformCall{window, origin, operation, args, size});
    }

    file_io::ScopedTempDir m_home;
    capability::PermissionAuthority m_authority;
};

TEST_F(PlatformCallAdmission, EachWindowKindGetsItsOperationsAndOthersTheAuthoritysRefusal)
{
    // The refusal tells the caller which window patterns hold the grant, so these lists are part
    // of the expected text.
    std::string const both = "; it is granted to windows matching \"main\", \"screenshot_capture*\"";
    std::string const main_only = "; it is granted to windows matching \"main\"";
    // The labels try the edges of the pattern: "screenshot_capture" fits with nothing in place of
    // the star, "my_screenshot_capture" does not because the match begins at the first character,
    // and "Main" does not because case counts. The refusals come in three kinds: granted to other
    // windows, known but granted to no window, and not a platform operation at all.
    struct Case {
        char const* window;
        char const* operation;
        nlohmann::json args;
        std::string refusal; // empty: granted
    } const cases[] = {
        {MAIN, "plugin:app|version", {}, ""},
        {OVERLAY, "plugin:app|version", {}, ""},
        {TAKEOVER, "plugin:app|version", {}, "\"plugin:app|version\" is not allowed in window \"cua_takeover_overlay\"" + both},
        {"screenshot_capture", "plugin:event|emit", {}, ""},
        {"my_screenshot_capture", "plugin:event|emit", {},
            "\"plugin:event|emit\" is not allowed in window \"my_screenshot_capture\"" + both},
        {"Main", "plugin:event|listen", {}, "\"plugin:event|listen\" is not allowed in window \"Main\"" + both},
        {MAIN, "plugin:window|start_dragging", {}, ""},
        {OVERLAY, "plugin:window|start_dragging", {},
            "\"plugin:window|start_dragging\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {OVERLAY, "plugin:window|internal_toggle_maximize", {}, ""},
        {OVERLAY, "plugin:window|available_monitors", {}, ""},
        {OVERLAY, "plugin:menu|popup", {}, ""},
        {OVERLAY, "plugin:tray|new", {}, ""},
        {MAIN, "plugin:window|minimize", {}, ""},
        {OVERLAY, "plugin:window|minimize", {}, "\"plugin:window|minimize\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {MAIN, "plugin:dialog|open", {}, ""},
        {OVERLAY, "plugin:dialog|open", {}, "\"plugin:dialog|open\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {OVERLAY, "plugin:global-shortcut|register", {},
            "\"plugin:global-shortcut|register\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {MAIN, "plugin:shell|open", {}, ""},
        {OVERLAY, "plugin:shell|open", {}, "\"plugin:shell|open\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {OVERLAY, "plugin:fs|read_file", {{"path", "~/.orvex/sessions/a.json"}},
            "\"plugin:fs|read_file\" is not allowed in window \"screenshot_capture_2\"" + main_only},
        {MAIN, "plugin:clipboard|read_text", {}, "\"plugin:clipboard|read_text\" is granted to no window"},
        {MAIN, "plugin:shell|execute", {}, "\"plugin:shell|execute\" is granted to no window"},
        {MAIN, "plugin:window|close", {}, "\"plugin:window|close\" is granted to no window"},
        {MAIN, "plugin:window|hide", {}, "\"plugin:window|hide\" is granted to no window"},
        {MAIN, "plugin:webview|create_webview", {}, "\"plugin:webview|create_webview\" is granted to no window"},
        {MAIN, "plugin:global-shortcut|register_all", {}, "\"plugin:global-shortcut|register_all\" is granted to no window"},
        {MAIN, "window.minimize", {}, "\"window.minimize\" is not a platform operation"},
        {MAIN, "plugin:window|fly", {}, "\"plugin:window|fly\" is not a platform operation"},
        {MAIN, "ping", {}, "\"ping\" is not a platform operation"},
    };
    // The overlay's read_file case passes its path with the '~' still in it. That does not matter,
    // because the window is refused before a path is looked at.
    for (auto const& c : cases) {
        // Cases written with {} hold null, which is passed on as an empty object.
        auto admitted = admit(c.window, c.operation, c.args.is_null() ? nlohmann::json::object() : c.args);
        // The streamed text is evaluated only when the check fails, so error() is not read from a
        // grant. In the other branch a grant is compared as the word "granted" for the same
        // reason.
        if (c.refusal.empty())
            EXPECT_TRUE(admitted) << c.window << " " << c.operation << ": " << admitted.error();
        else
            EXPECT_EQ(admitted ? std::string("granted") : admitted.error(), at_home(c.refusal)) << c.window << " " << c.operation;
    }
}

// The window is "main" throughout and the last check is granted, so the refusals before it come
// from the origin alone.
TEST_F(PlatformCallAdmission, OnlyTheApplicationsOwnPagesAreAdmitted)
{
    std::string const remote = "\"plugin:app|name\" is refused to remote content (\"https://evil.example/\"): "
                               "only the application's own pages may call platform operations";
    EXPECT_EQ(admit(MAIN, "plugin:app|name", {}, "https://evil.example/").error(), remote);
    // A longer host name that begins like the application's, another scheme and an empty origin
    // are each refused.
    EXPECT_FALSE(admit(MAIN, "plugin:app|name", {}, "orvex://localhost.evil.example/"));
    EXPECT_FALSE(admit(MAIN, "plugin:app|name", {}, "http://orvex.localhost/"));
    EXPECT_FALSE(admit(MAIN, "plugin:app|name", {}, ""));
    // A path and a query after the origin do not stand in the way.
    EXPECT_TRUE(admit(MAIN, "plugin:app|name", {}, "orvex://localhost/index.html?orvex-window=screenshot-capture"));
}

// The granted paths depend on the operation. read_dir may name "~/.orvex" itself, while mkdir may
// only name something below it; remove is refused "~/.orvex-templates" but may take a file below
// it, even in a hidden directory. read_text_file_lines gets the logs but not the session file that
// read_text_file may read.
TEST_F(PlatformCallAdmission, FileSystemCallsAreAdmittedOnlyInsideTheirPaths)
{
    std::string const outside = ", outside the paths this window may use";
    // A path is judged by where it leads. Dots are folded and links followed, and the refusal
    // names the target when it differs from the path given: "~/.orvex/../.ssh/id_ed25519" and the
    // linked "~/.orvex/keys/id_ed25519" both end at "~/.ssh/id_ed25519". The fixture does not
    // create that file, so the answer must not depend on its existence. A relative path is refused
    // before it is compared with the granted ones.
    struct Case {
        char const* operation;
        // With two ends both must pass, "from" first: the copy fails at "to", one rename already
        // at "from", and the rename without "to" only after its "from" has passed. The calls with
        // a "rid" are granted although no resource 7 was ever opened, because admission does not
        // look at handles.
        nlohmann::json args;
        std::string refusal; // empty: granted
    } const cases[] = {
        {"plugin:fs|read_text_file", {{"path", "~/.orvex/sessions/a.json"}}, ""},
        {"plugin:fs|read_dir", {{"path", "~/.orvex"}}, ""},
        {"plugin:fs|read_file", {{"path", "~/.ssh/id_ed25519"}},
            "forbidden path \"~/.ssh/id_ed25519\" for \"plugin:fs|read_file\": outside the paths this window may use"},
        {"plugin:fs|read_file", {{"path", "~/.orvex/../.ssh/id_ed25519"}},
            "forbidden path \"~/.orvex/../.ssh/id_ed25519\" for \"plugin:fs|read_file\": it leads to \"~/.ssh/id_ed25519\"" + outside},
        {"plugin:fs|read_text_file", {{"path", "~/.orvex/keys/id_ed25519"}},
            "forbidden path \"~/.orvex/keys/id_ed25519\" for \"plugin:fs|read_text_file\": it leads to \"~/.ssh/id_ed25519\"" + outside},
        {"plugin:fs|read_text_file", {{"path", "~/.orvex/sessions/./../sessions/a.json"}}, ""},
        {"plugin:fs|read_text_file", {{"path", "sessions/a.json"}},
            "forbidden path \"sessions/a.json\" for \"plugin:fs|read_text_file\": the path is not absolute"},
        {"plugin:fs|mkdir", {{"path", "~/.orvex"}},
            "forbidden path \"~/.orvex\" for \"plugin:fs|mkdir\": outside the paths this window may use"},
        {"plugin:fs|mkdir", {{"path", "~/.orvex/new"}}, ""},
        {"plugin:fs|remove", {{"path", "~/.orvex-templates"}},
            "forbidden path \"~/.orvex-templates\" for \"plugin:fs|remove\": outside the paths this window may use"},
        {"plugin:fs|remove", {{"path", "~/.orvex-templates/.hidden/t.json"}}, ""},
        {"plugin:fs|copy_file", {{"from", "~/.orvex/sessions/a.json"}, {"to", "~/.orvex/b.json"}}, ""},
        {"plugin:fs|copy_file", {{"from", "~/.orvex/sessions/a.json"}, {"to", "~/.ssh/authorized_keys"}},
            "forbidden path \"~/.ssh/authorized_keys\" for \"plugin:fs|copy_file\": outside the paths this window may use"},
        {"plugin:fs|rename", {{"from", "~/.ssh/id_ed25519"}, {"to", "~/.orvex/stolen"}},
            "forbidden path \"~/.ssh/id_ed25519\" for \"plugin:fs|rename\": outside the paths this window may use"},
        {"plugin:fs|rename", {{"from", "~/.orvex/sessions/a.json"}}, "plugin:fs|rename needs a text \"to\""},
        {"plugin:fs|read_text_file_lines", {{"path", "~/.orvex/sessions/a.json"}},
            "forbidden path \"~/.orvex/sessions/a.json\" for \"plugin:fs|read_text_file_lines\": outside the paths this window may use"},
        {"plugin:fs|read_text_file_lines", {{"path", "~/.local/state/io.orvex.test/logs/today.log"}}, ""},
        {"plugin:fs|read_text_file_lines_next", {{"rid", 7}}, ""},
        {"plugin:fs|write", {{"rid", 7}, {"data", {1, 2}}}, ""},
        {"plugin:fs|write_text_file", {{"path", "~/.local/share/io.orvex.test/notes.txt"}}, ""},
        {"plugin:fs|read_file", nlohmann::json::object(), "plugin:fs|read_file needs a text \"path\""},
        {"plugin:fs|read_file", {{"path", 42}}, "plugin:fs|read_file needs a text \"path\""},
    };
    for (auto const& c : cases) {
        // A copy, because the table is const and the '~' in its paths has to be replaced.
        nlohmann::json args = c.args;
        for (char const* name : {"path", "from", "to"}) {
            // A number such as 42 is left alone, since it must reach the admission as it is to be
            // refused for its type.
            if (args.contains(name) && args[name].is_string())
                args[name] = at_home(args[name]);
        }
        auto admitted = admit(MAIN, c.operation, args);
        if (c.refusal.empty())
            EXPECT_TRUE(admitted) << c.operation << " " << args.dump() << ": " << admitted.error();
        else
            EXPECT_EQ(admitted ? std::string("granted") : admitted.error(), at_home(c.refusal)) << c.operation << " " << args.dump();
    }
}

TEST_F(PlatformCallAdmission, OversizedCallsAreRefusedBeforeTheAuthorityIsAsked)
{
    // 32 * 1024 * 1024 is 33554432, so this is one byte too many, 33554433.
    auto const size = MAX_PLATFORM_CALL_BYTES + 1;
    // The call lacks its "path" as well; the text about the size shows that the size is tested
    // first.
    EXPECT_EQ(admit(MAIN, "plugin:fs|write_file", {}, APP, size).error(),
        "the call of plugin:fs|write_file is 33554433 bytes long; platform calls take at most 33554432");
    // This window is not granted the operation either, yet the refusal speaks of bytes and not of
    // the window.
    EXPECT_NE(admit(TAKEOVER, "plugin:app|name", {}, APP, size).error().find("bytes long"), std::string::npos);
    // The limit itself is still accepted.
    EXPECT_TRUE(admit(MAIN, "plugin:app|name", {}, APP, MAX_PLATFORM_CALL_BYTES));
}

TEST(PathArguments, NameBothEndsOfACopyOrRenameAndNoneForHandles)
{
    EXPECT_EQ(path_arguments("plugin:fs|read_file").size(), 1u);
    EXPECT_EQ(path_arguments("plugin:fs|rename").size(), 2u);
    EXPECT_EQ(path_arguments("plugin:fs|copy_file").size(), 2u);
    EXPECT_TRUE(path_arguments("plugin:fs|write").empty());
    EXPECT_TRUE(path_arguments("plugin:fs|read_text_file_lines_next").empty());
    // The name contains "path", but only the operations of the "plugin:fs|" area have path
    // arguments.
    EXPECT_TRUE(path_arguments("plugin:image|from_path").empty());
}

} // namespace
} // namespace platform
