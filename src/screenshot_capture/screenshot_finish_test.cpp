/*
 * Runs the commands that end a screenshot session with a result, along with the preview read, the
 * file writing and the discard. The session tests share a fixture that performs a whole start
 * first, so each begins with an active capture, open overlays and the Escape shortcut in place.
 * They then call one command and compare its answer with the state left behind: files, windows,
 * events and the operation flag. The writing and discard tests need no session and work in a
 * temporary directory of their own.
 */
#include "screenshot_capture/screenshot_finish.h"

#include "screenshot_capture/capture_files_for_test.h"
#include "screenshot_capture/session_commands.h"
#include "screenshot_capture/session_fixture_for_test.h"

#include <unistd.h>

#include <regex>

namespace screenshot_capture {
namespace {

using testing::SessionDesktop;

// Scripts display 1 as a 40 × 30 image of one colour, so a crop has a known size and known pixels.
// The copy in active outlives the session and lets a test compare the session id or preview path
// after a command has run.
struct FinishSession : SessionDesktop {
    FinishSession()
    {
        facility.display_images[1] = testing::solid_image(40, 30, 1, 2, 3);
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(start_screenshot_capture(session(), std::nullopt));
        active = *active_capture(manager);
        // Forgets what the start recorded, so calls found later belong to the command under test.
        app.calls.clear();
    }
    ActiveCapture active;
};

TEST_F(FinishSession, ConfirmSavesTheCropEndsTheSessionAndTellsMain)
{
    auto finished = finish_screenshot_capture(session(), { 5, 5, 10, 8 }, ScreenshotFinishAction::Confirm, std::nullopt);
    ASSERT_TRUE(finished) << finished.error();
    // The outer expected says the command succeeded, the inner optional that it produced an
    // attachment; saved below strips both layers.
    ASSERT_TRUE(*finished);
    auto const& saved = **finished;
    // Time and counter differ on each run, so the name is matched by pattern and the path is then
    // built from that name.
    EXPECT_TRUE(std::regex_match(saved.name, std::regex(R"(screenshot-\d+-\d+\.png)"))) << saved.name;
    EXPECT_EQ(saved.path, (temp.path() / "saved" / saved.name).string());
    EXPECT_EQ(std::tie(saved.mime_type, saved.width, saved.height), std::make_tuple(std::string("image/png"), 10u, 8u));
    EXPECT_EQ(saved.size_bytes, std::filesystem::file_size(saved.path));
    auto const json = attachment_result_json(saved);
    // Comparing the dumped text checks the key order as well, since ordered_json keeps the order
    // of insertion.
    EXPECT_EQ(json.dump(),
        nlohmann::ordered_json({ { "name", saved.name }, { "path", saved.path }, { "mimeType", "image/png" },
                                   { "sizeBytes", saved.size_bytes }, { "width", 10 }, { "height", 8 } })
            .dump());
    // The payload goes through plain nlohmann::json, which sorts its keys, so the text starts with
    // height and not with name. The vector also fixes the order: completed first, then settled.
    EXPECT_EQ(events_to_main(), (std::vector<std::string> { "main screenshot:capture-completed " + nlohmann::json(json).dump(),
                                    R"(main screenshot:capture-settled {"reason":"completed"})" }));
    EXPECT_FALSE(has_screenshot_capture(manager));
    EXPECT_EQ(capture_files(), std::vector<std::string> {});
    EXPECT_FALSE(overlay_open("1") || overlay_open("2"));
    EXPECT_FALSE(app.shortcuts.contains("Escape"));
    EXPECT_TRUE(app.windows.at("main").visible);
    EXPECT_FALSE(manager.operation_in_progress);
}

TEST_F(FinishSession, CopyPutsTheCropOnTheClipboardAndOnlySettles)
{
    auto finished = finish_screenshot_capture(session(), { 0, 0, 4, 3 }, ScreenshotFinishAction::Copy, "1");
    ASSERT_TRUE(finished) << finished.error();
    // Success with an empty optional: a copy has no attachment to describe.
    EXPECT_FALSE(*finished);
    ASSERT_TRUE(app.clipboard);
    EXPECT_EQ(std::tie(app.clipboard->width, app.clipboard->height), std::make_tuple(4u, 3u));
    // The source has one colour, so this proves the crop's size and channel order but not its
    // position.
    EXPECT_EQ(app.clipboard->rgba, testing::solid_image(4, 3, 1, 2, 3).rgba);
    EXPECT_EQ(events_to_main(), std::vector<std::string> { R"(main screenshot:capture-settled {"reason":"completed"})" });
    // Copying must not even create the output directory.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "saved"));
    EXPECT_FALSE(has_screenshot_capture(manager));
}

TEST_F(FinishSession, AFailureBeforeTheCleanUpLeavesTheSessionWhole)
{
    // One way for a finish to fail. The message is compared as a prefix, so a row can leave out
    // the system's own error text at the end.
    struct Row {
        char const* name;
        ScreenshotSelection selection;
        ScreenshotFinishAction action;
        std::optional<std::string_view> monitor;
        std::function<void(FinishSession&)> arrange;
        std::string message;
    };
    // A selection one pixel wide counts as no area. The last row puts a regular file where the
    // directory belongs and nothing removes it, so a Confirm row added after it would meet that
    // file too.
    std::vector<Row> const rows {
        { "no area", { 5, 5, 1, 8 }, ScreenshotFinishAction::Confirm, std::nullopt, [](FinishSession&) { },
            std::string(SELECT_AN_AREA) },
        { "unknown display", { 0, 0, 4, 4 }, ScreenshotFinishAction::Confirm, "7", [](FinishSession&) { },
            "No screenshot capture is available for display 7." },
        { "clipboard", { 0, 0, 4, 4 }, ScreenshotFinishAction::Copy, std::nullopt,
            [](FinishSession& t) { t.app.failures["clipboard "] = "no owner"; }, "Copy screenshot to clipboard failed: no owner" },
        { "output directory", { 0, 0, 4, 4 }, ScreenshotFinishAction::Confirm, std::nullopt,
            [](FinishSession& t) { file_io::put_file(t.temp.path() / "saved", "a file"); },
            "create screenshot output directory failed: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(*this);
        // Taken after arrange, so a file the arrangement itself creates cannot look like a change
        // made by the finish.
        auto const before = capture_files();
        auto const finished = finish_screenshot_capture(session(), row.selection, row.action, row.monitor);
        ASSERT_FALSE(finished);
        EXPECT_TRUE(finished.error().starts_with(row.message)) << finished.error();
        EXPECT_EQ(capture_files(), before);
        EXPECT_EQ(active_capture(manager)->session_id, active.session_id);
        EXPECT_TRUE(overlay_open("1") && overlay_open("2"));
        EXPECT_TRUE(app.shortcuts.contains("Escape"));
        EXPECT_TRUE(app.events_to.empty());
        EXPECT_FALSE(manager.operation_in_progress);
        // A scripted failure left in place would carry over into the next row.
        app.failures.clear();
    }
}

TEST_F(FinishSession, ABusyFlagRefusesAtOnce)
{
    manager.operation_in_progress = true;
    auto const finished = finish_screenshot_capture(session(), { 0, 0, 4, 4 }, ScreenshotFinishAction::Confirm, std::nullopt);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), BUSY);
    // The refused call never took the flag, so it must not clear it; otherwise a third call could
    // run beside the operation that holds it.
    EXPECT_TRUE(manager.operation_in_progress);
    EXPECT_TRUE(has_screenshot_capture(manager));
}

TEST_F(FinishSession, ThePreviewIsTheCapturesJpeg)
{
    auto const preview = read_screenshot_preview(manager, std::nullopt);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(*preview, testing::read_all(active.preview_path));
    EXPECT_EQ(testing::jpeg_size(*preview), std::make_pair(40u, 30u));
    // With the file gone the read fails although the session is still active, which shows that the
    // bytes come from disk on each call.
    std::filesystem::remove(active.preview_path);
    auto const gone = read_screenshot_preview(manager, "1");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("read screenshot preview failed: open: No such file or directory")) << gone.error();
    EXPECT_EQ(read_screenshot_preview(manager, "7").error(), "No screenshot capture is available for display 7.");
}

// Two calls in a row can fall into the same millisecond, and then only the counter in the name
// keeps the second save from landing on the first.
TEST(WriteOutput, TwoSavesInOneMillisecondGetTwoNames)
{
    file_io::ScopedTempDir dir;
    EncodedCapture const encoded { .bytes = "bytes", .extension = "jpg" };
    // Neither a nor b exists yet, so the first save has to create both levels.
    OutputPlace const place { .dir = dir.path() / "a" / "b" };
    auto first = write_output(encoded, place);
    auto second = write_output(encoded, place);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->first, second->first);
    EXPECT_EQ(first->second, 5u);
    EXPECT_EQ(testing::read_all(second->first), "bytes");
    EXPECT_EQ(file_io::sorted_names_in(dir.path() / "a" / "b").size(), 2u);
    EXPECT_TRUE(first->first.filename().string().ends_with(".jpg"));
}

// Paths are judged after links and dot segments are resolved, so the place a file really has
// decides, not the way it is spelled.
TEST(DiscardScreenshotAttachment, OnlyFilesDirectlyInTheOutputDirectory)
{
    file_io::ScopedTempDir dir;
    auto const out = dir.path() / "screenshots";
    std::filesystem::create_directories(out / "nested");
    file_io::put_file(out / "screenshot-1-1.png", "png");
    file_io::put_file(out / "nested" / "screenshot-1-2.png", "png");
    file_io::put_file(dir.path() / "outside.png", "png");
    std::filesystem::create_symlink(dir.path() / "outside.png", out / "link.png");
    OutputPlace const place { .dir = out };
    // An empty error means the discard must succeed. In the row with the embedded NUL, a C string
    // would end at that byte and name the real screenshot, so the path has to be refused whole.
    // The last row climbs out of nested, resolves to a direct child of the directory and is
    // deleted.
    struct Row {
        std::string path;
        std::string error;
    } const rows[] = {
        { (out / "link.png").string(), std::string(OUTSIDE_OUTPUT_DIR) },
        { (out / "nested" / "screenshot-1-2.png").string(), std::string(OUTSIDE_OUTPUT_DIR) },
        { (out / "nested" / ".." / ".." / "outside.png").string(), std::string(OUTSIDE_OUTPUT_DIR) },
        { (out / "missing.png").string(), "resolve screenshot attachment failed: No such file or directory" },
        { "", "resolve screenshot attachment failed: Invalid argument" },
        { (out / "screenshot-1-1.png").string() + std::string(1, '\0') + "x", "resolve screenshot attachment failed: Invalid argument" },
        { (out / "nested" / ".." / "screenshot-1-1.png").string(), "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        auto const discarded = discard_screenshot_attachment(row.path, place);
        if (row.error.empty())
            EXPECT_TRUE(discarded) << discarded.error();
        else
            EXPECT_EQ(discarded.error(), row.error);
    }
    EXPECT_FALSE(std::filesystem::exists(out / "screenshot-1-1.png"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside.png"));
    EXPECT_TRUE(std::filesystem::exists(out / "nested" / "screenshot-1-2.png"));
    // The output directory is resolved as well, and a missing one is reported under its own
    // message.
    EXPECT_EQ(discard_screenshot_attachment("x", { .dir = dir.path() / "none" }).error(),
        "resolve screenshot output directory failed: No such file or directory");
}

} // namespace
} // namespace screenshot_capture
