/*
 * Runs the capture store on real files in a temporary directory, so that kept and deleted captures
 * can be told apart on disk. The fixture makes captures with both files present and points the
 * manager at a file system that counts unlinks before passing them on. The tests move captures
 * through the active slot and the cache and then look at the files, the lookups and the counts.
 * The shortcut tests use FakeApp and the trace on stderr, and the last test checks the metadata
 * JSON without the fixture.
 */
#include "screenshot_capture/screenshot_capture_manager.h"

#include "shell_handle/fake_app_for_test.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace screenshot_capture {
namespace {

// Counts the unlinks per path, so a file deleted twice shows.
class CountingUnlinkFs final : public file_io::FsWrapper {
public:
    CountingUnlinkFs()
        : FsWrapper(file_io::default_fs())
    {
    }

    base::Result<void> unlink(std::filesystem::path const& path) override
    {
        // Counted before the real unlink, so an attempt on a file that is already gone still
        // shows. The key is the bare file name, which is enough because each session id names its
        // own files.
        ++unlinks[path.filename().string()];
        return target().unlink(path);
    }

    std::map<std::string, int> unlinks;
};

struct ManagerFixture : ::testing::Test {
    // Sends the manager's deletions through the counter instead of the default file system.
    ManagerFixture() { manager.fs = &fs; }

    // A capture whose two files exist; `window` makes it a window capture.
    ActiveCapture capture(std::string session, std::string monitor, bool window = false)
    {
        ActiveCapture made;
        made.session_id = session;
        made.source_path = dir.path() / (session + ".rgba");
        made.preview_path = dir.path() / (session + ".jpg");
        made.monitor_id = std::move(monitor);
        // The title is what capture_for_monitor checks, so it has to be set along with the mode
        // for the capture to count as a window capture.
        if (window)
            made.selected_window_title = "Editor";
        made.mode = window ? ScreenshotCaptureMode::Window : ScreenshotCaptureMode::Region;
        file_io::put_file(made.source_path, "rgba");
        file_io::put_file(made.preview_path, "jpg");
        return made;
    }

    bool files_exist(std::string const& session)
    {
        bool const source = std::filesystem::exists(dir.path() / (session + ".rgba"));
        bool const preview = std::filesystem::exists(dir.path() / (session + ".jpg"));
        // The two files of a capture must live and die together; one without the other fails the
        // test even where the caller only looks at the result.
        EXPECT_EQ(source, preview) << session;
        return source;
    }

    // Declared first and so destroyed last, after the members that work on files inside it. `fs`
    // likewise comes before the manager that points to it.
    file_io::ScopedTempDir dir;
    CountingUnlinkFs fs;
    ScreenshotCaptureManager manager;
    setup::testing::FakeApp app;
};

TEST_F(ManagerFixture, NothingCapturedAnswersTheTwoStateTexts)
{
    EXPECT_EQ(capture_for_monitor(manager, std::nullopt).error(), "No screenshot capture is active.");
    EXPECT_EQ(capture_for_monitor(manager, "7").error(), "No screenshot capture is available for display 7.");
    EXPECT_FALSE(has_screenshot_capture(manager));
}

TEST_F(ManagerFixture, OnlyTheCacheHoldingCapturesCountsAsCaptured)
{
    cache_monitor_capture(manager, capture("1-0", "1"));
    EXPECT_TRUE(has_screenshot_capture(manager));
    // Without an id the lookup does not fall back to the cache, even though a capture is held.
    EXPECT_EQ(capture_for_monitor(manager, std::nullopt).error(), "No screenshot capture is active.");
    EXPECT_EQ(capture_for_monitor(manager, "1")->session_id, "1-0");
}

TEST_F(ManagerFixture, MonitorLookupPrefersOnlyAnActiveWindowCaptureOfThatMonitor)
{
    struct Row {
        char const* name;
        bool window;
        char const* active_monitor;
        char const* asked;
        char const* answer;
    };
    // The cache always holds "cached-1" for monitor 1. Only the second row passes over it, since
    // there the active capture is a window capture of the monitor asked for. The last row shows
    // that an active window capture is not offered for another display.
    Row const rows[] = {
        {"region capture of the monitor", false, "1", "1", "cached-1"},
        {"window capture of the monitor", true, "1", "1", "active"},
        {"window capture of another monitor", true, "2", "1", "cached-1"},
        {"window capture, monitor not cached", true, "1", "3", "No screenshot capture is available for display 3."},
    };
    for (auto const& row : rows) {
        // A new manager for each row keeps the previous row's active capture out of the lookup.
        ScreenshotCaptureManager fresh;
        fresh.fs = &fs;
        cache_monitor_capture(fresh, capture("cached-1", "1"));
        replace_active(fresh, capture("active", row.active_monitor, row.window));
        auto found = capture_for_monitor(fresh, row.asked);
        // Compares the session id on success and the message on failure, so one column serves both
        // kinds of row.
        EXPECT_EQ(found ? found->session_id : found.error(), row.answer) << row.name;
        EXPECT_EQ(capture_for_monitor(fresh, std::nullopt)->session_id, "active") << row.name;
    }
}

TEST_F(ManagerFixture, ReplacingAnActiveCapturedMonitorKeepsItsFilesAndAWindowCapturesAreDeleted)
{
    ActiveCapture const monitor = capture("m-1", "1");
    cache_monitor_capture(manager, monitor);
    replace_active(manager, monitor);
    // m-1 leaves the active slot here, but the cache entry still names its source path, so its
    // files stay.
    replace_active(manager, capture("w-2", "1", true));
    EXPECT_TRUE(files_exist("m-1"));

    // w-2 has monitor id "1" like the cached entry, but no entry names its source path, so its
    // files go. Matching by monitor id would have kept them.
    replace_active(manager, monitor);
    EXPECT_FALSE(files_exist("w-2"));
    EXPECT_EQ(active_capture(manager)->session_id, "m-1");
}

TEST_F(ManagerFixture, CachingAMonitorAgainDeletesTheReplacedEntryEvenWhenActive)
{
    ActiveCapture const first = capture("m-1", "1");
    cache_monitor_capture(manager, first);
    replace_active(manager, first);
    // Replaces the cache entry while m-1 is still active. Caching does not consult the active
    // slot, unlike replace_active, which does consult the cache.
    cache_monitor_capture(manager, capture("m-2", "1"));
    EXPECT_FALSE(files_exist("m-1"));
    EXPECT_EQ(cached_monitor_capture(manager, "1")->session_id, "m-2");
}

TEST_F(ManagerFixture, ClearingDeletesACaptureActiveAndCachedOnce)
{
    ActiveCapture const shared = capture("m-1", "1");
    cache_monitor_capture(manager, shared);
    cache_monitor_capture(manager, capture("m-2", "2"));
    // m-1 is now held by two records, one active and one cached, while m-2 is only cached.
    replace_active(manager, shared);

    cleanup_all_captures(manager);
    EXPECT_FALSE(has_screenshot_capture(manager));
    EXPECT_FALSE(files_exist("m-1"));
    EXPECT_FALSE(files_exist("m-2"));
    // A cleanup per record instead of per source path would count 2 for both m-1 files.
    std::map<std::string, int> const once = {{"m-1.jpg", 1}, {"m-1.rgba", 1}, {"m-2.jpg", 1}, {"m-2.rgba", 1}};
    EXPECT_EQ(fs.unlinks, once);
}

TEST_F(ManagerFixture, OneOperationHoldsTheFlagAtATime)
{
    EXPECT_TRUE(try_begin_operation(manager));
    // The flag is not tied to a thread: the same thread is refused too until end_operation runs.
    EXPECT_FALSE(try_begin_operation(manager));
    end_operation(manager);
    EXPECT_TRUE(try_begin_operation(manager));
}

TEST_F(ManagerFixture, EscapeIsRegisteredOnceAndReleasedOnce)
{
    register_escape_shortcut(app, manager);
    // Ownership is already recorded, so this call returns before reaching the shell; the call list
    // below holds one registration.
    register_escape_shortcut(app, manager);
    unregister_escape_shortcut(app, manager);
    ::testing::internal::CaptureStderr();
    // The first release cleared the ownership flag, so this one only writes the trace and makes no
    // shell call.
    unregister_escape_shortcut(app, manager);
    std::string const trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.calls, (std::vector<std::string>{"register Escape", "unregister Escape"}));
    EXPECT_NE(trace.find("[desktop-screenshot] event=shortcut.escape_registration_preserved "
                         "screenshot capture did not own the shared Escape shortcut\n"),
        std::string::npos)
        << trace;
}

TEST_F(ManagerFixture, EscapeHeldByThePageIsPreserved)
{
    // The shortcut is taken before this module asks for it. Its registration then fails, the flag
    // stays false, and the release must leave the other holder's entry in place.
    app.shortcuts.insert("Escape");
    ::testing::internal::CaptureStderr();
    register_escape_shortcut(app, manager);
    unregister_escape_shortcut(app, manager);
    std::string const trace = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(manager.escape_registered);
    EXPECT_TRUE(app.shortcuts.contains("Escape"));
    EXPECT_NE(trace.find("[desktop-screenshot] WARN event=shortcut.escape_register_failed failed to register Escape "
                         "shortcut: shortcut \"Escape\" is already registered\n"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("event=shortcut.escape_registration_preserved"), std::string::npos) << trace;
}

TEST_F(ManagerFixture, AFailedReleaseIsTracedAsAWarning)
{
    register_escape_shortcut(app, manager);
    app.failures["unregister Escape"] = "BadAccess";
    ::testing::internal::CaptureStderr();
    unregister_escape_shortcut(app, manager);
    std::string const trace = ::testing::internal::GetCapturedStderr();
    // Ownership is given up before the shell is asked, so a failed release is traced but not tried
    // again by a later call.
    EXPECT_FALSE(manager.escape_registered);
    EXPECT_NE(trace.find("[desktop-screenshot] WARN event=shortcut.escape_unregister_failed failed to unregister Escape "
                         "shortcut: BadAccess\n"),
        std::string::npos)
        << trace;
}

TEST(ScreenshotMetadata, KeysKeepThePageOrder)
{
    ActiveCapture capture;
    capture.session_id = "5-1";
    capture.monitor_id = "64";
    capture.source_width = 1920;
    capture.source_height = 1080;
    capture.preview_width = 1920;
    capture.preview_height = 1080;
    // The negative x is a monitor to the left of the origin. 1.5 is exact in binary, so the float
    // prints as 1.5 with no rounding digits.
    capture.monitors = {{"64", "DELL U2720Q", -1920, 0, 1920, 1080, 1.5f}};
    // Comparing the whole text, not parsed values, is what fixes the order of the keys. An unset
    // window title is written as null and not left out.
    EXPECT_EQ(metadata_json(capture.metadata()).dump(),
        R"({"sessionId":"5-1","mode":"region","sourceWidth":1920,"sourceHeight":1080,"previewWidth":1920,)"
        R"("previewHeight":1080,"selectedMonitorId":"64","selectedWindowTitle":null,"monitors":[{"id":"64",)"
        R"("name":"DELL U2720Q","x":-1920,"y":0,"width":1920,"height":1080,"scaleFactor":1.5}]})");
    // The surrounding spaces must come through unchanged; the title is not trimmed.
    capture.selected_window_title = "  Notes ";
    capture.mode = ScreenshotCaptureMode::Window;
    auto const window = metadata_json(capture.metadata());
    EXPECT_EQ(window["mode"], "window");
    EXPECT_EQ(window["selectedWindowTitle"], "  Notes ");
}

} // namespace
} // namespace screenshot_capture
