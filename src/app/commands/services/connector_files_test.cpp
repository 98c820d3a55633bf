/*
 * Exercises picking, exporting, publishing and staging connector packages against a fake gateway
 * and a scripted file chooser. Each test runs a command by name or calls the function beneath it,
 * then compares the reply, the queued frame, the reference registries and the files on disk.
 * Calling start_life first is what lets a frame be sent; tests that leave it out expect a dispatch
 * error and no leftovers. The registries are shared objects outside the fixture, so the checks for
 * size zero need them to be empty when the test begins.
 */
#include "shell_handle/app_handle.h"
#include "app/commands/gateway/fake_gateway_for_test.h"
#include "fs/private_temp_dir.h"
#include "fs/scoped_temp_dir.h"
#include "gateway_commands/connector_package_files.h"
#include "gateway_commands/enterprise_connector_package.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"

#include <unistd.h>

#include <cstdlib>

#include <filesystem>

namespace connector_files_test {

using gateway_commands::testing::FakeGateway;
using nlohmann::json;
namespace broker = file_selection_broker;
namespace stdfs = std::filesystem;

// Answer calls back with a path and Cancel with no value. Unavailable never calls back at all, and
// the commands are expected to turn that into package.file_dialog_unavailable.
enum class ChooserMode { Answer, Cancel, Unavailable };

// A chooser that answers at once as the test says and keeps what it was
// asked to show.
struct ChooserApp : app::AppHandle {
    ChooserMode mode = ChooserMode::Answer;
    std::string answer;
    // Holds copies, because choose_file receives its request by reference and the tests look at it
    // after the command has returned.
    std::vector<app::FileChooserRequest> shown;

    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
    // The request is recorded before the mode is looked at, so even an unanswered chooser counts
    // as shown. The callback runs inside this call, which means a command must cope with an answer
    // that arrives before choose_file returns. In Unavailable mode it is simply dropped at the end
    // of the call.
    void choose_file(app::FileChooserRequest const& request, app::FileChooserDone done) override
    {
        shown.push_back(request);
        if (mode == ChooserMode::Answer)
            done(answer);
        else if (mode == ChooserMode::Cancel)
            done(std::nullopt);
    }
};

struct ConnectorFiles : ::testing::Test {
    FakeGateway gateway;
    // Shared between the fixture and the gateway's states, so a test can change mode or answer
    // between two commands and the next command sees the change.
    std::shared_ptr<ChooserApp> chooser = std::make_shared<ChooserApp>();
    file_io::ScopedTempDir dir;

    // Registered under the base type app::AppHandle, not as ChooserApp, since the commands know
    // only the interface.
    ConnectorFiles() { gateway.states.manage<app::AppHandle>(chooser); }
};

TEST_F(ConnectorFiles, a_picked_package_is_registered_and_sent_as_a_source_reference)
{
    gateway.start_life();
    // The upper-case extension shows that the match ignores case, while the reply below must keep
    // the file's own spelling.
    auto const path = dir.path() / "Tool.ORVEX-CONNECTOR";
    file_io::put_file(path, "12345");
    chooser->answer = path.string();
    auto const reply = gateway.call("pick_connector_package_file", "{}");
    ASSERT_TRUE(reply.ok) << reply.value;
    auto const reference = reply.value["sourceFileRef"].get<std::string>();
    EXPECT_EQ(reply.value, (json { { "sourceFileRef", reference }, { "fileName", "Tool.ORVEX-CONNECTOR" }, { "byteSize", 5 } }));
    // The frame carries the full path, while the reply carries only the name, the size and the
    // reference. Both must hold the same reference, as it is the one thing that ties them
    // together.
    auto const frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["name"], "package.source_ref");
    EXPECT_EQ((*frame)["ref"], reference);
    EXPECT_EQ((*frame)["path"], path.string());
    EXPECT_TRUE(broker::issued_source_ref_registry::REGISTRY.contains(reference));
    ASSERT_EQ(chooser->shown.size(), 1u);
    // This refers into the chooser's vector, so no further chooser may be opened while it is in
    // use: a push_back could move the elements.
    auto const& shown = chooser->shown[0];
    EXPECT_FALSE(shown.save);
    EXPECT_EQ(shown.title, "Select Orvex Connector Package");
    EXPECT_EQ(shown.filter_name, "Orvex Connector Package");
    EXPECT_EQ(shown.extensions, std::vector<std::string> { "orvex-connector" });
}

// The reply is json so that one comparison covers both a null reply and an error code. The
// separate ok flag is needed because a cancel is a success with a null value.
struct PickRow {
    ChooserMode mode;
    std::string answer;
    json reply;
    bool ok;
};

TEST_F(ConnectorFiles, cancels_closed_choosers_and_bad_choices_send_nothing)
{
    gateway.start_life();
    file_io::put_file(dir.path() / "notes.txt", "x");
    // A folder with the right extension passes the name check and must be caught by the
    // regular-file check instead.
    stdfs::create_directory(dir.path() / "folder.orvex-connector");
    // The relative path has a valid extension and is still refused as a wrong type, so a choice
    // must be absolute. notes.txt exists and is refused for its extension alone, whereas
    // gone.orvex-connector has a good name but no file behind it.
    PickRow const rows[] = {
        { ChooserMode::Cancel, "", nullptr, true },
        { ChooserMode::Unavailable, "", "package.file_dialog_unavailable", false },
        { ChooserMode::Answer, "", "package.invalid_file_type", false },
        { ChooserMode::Answer, "relative.orvex-connector", "package.invalid_file_type", false },
        { ChooserMode::Answer, (dir.path() / "notes.txt").string(), "package.invalid_file_type", false },
        { ChooserMode::Answer, (dir.path() / "folder.orvex-connector").string(), "package.not_a_regular_file", false },
        { ChooserMode::Answer, (dir.path() / "gone.orvex-connector").string(), "package.not_a_regular_file", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.answer);
        chooser->mode = row.mode;
        chooser->answer = row.answer;
        for (auto const* command : { "pick_connector_package_file", "pick_connector_package_export_file" }) {
            // An export target need not exist yet, as the export test below shows, so the two rows
            // about regular files apply only to the source picker. That leaves 7 rows times 2
            // commands less 2, or 12 calls.
            if (std::string_view(command) == "pick_connector_package_export_file"
                && (row.reply == "package.not_a_regular_file"))
                continue;
            auto const reply = gateway.call(command, R"({"suggestedFileName":"a.orvex-connector"})");
            EXPECT_EQ(reply.ok, row.ok) << command;
            EXPECT_EQ(reply.value, row.reply) << command;
        }
    }
    // Checked once after the loop, so a frame or reference left by any of the calls fails the
    // test.
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(broker::issued_source_ref_registry::REGISTRY.size(), 0u);
}

TEST_F(ConnectorFiles, without_a_gateway_the_source_reference_is_withdrawn)
{
    auto const path = dir.path() / "a.orvex-connector";
    file_io::put_file(path, "x");
    chooser->answer = path.string();
    // The file is a valid package and start_life was not called, so the command gets as far as
    // sending and fails there. A reference that stayed registered would show in the size check
    // below.
    auto const reply = gateway.call("pick_connector_package_file", "{}");
    EXPECT_EQ(reply.value, "package.source_ref_dispatch_failed");
    EXPECT_EQ(broker::issued_source_ref_registry::REGISTRY.size(), 0u);
    auto const exported = gateway.call("pick_connector_package_export_file", R"({"suggestedFileName":"a.orvex-connector"})");
    EXPECT_EQ(exported.value, "package.export_ref_dispatch_failed");
}

TEST_F(ConnectorFiles, an_export_proposes_the_trimmed_name_and_sends_an_export_reference)
{
    gateway.start_life();
    auto const path = dir.path() / "Out.orvex-connector";
    chooser->answer = path.string();
    // The blanks around the suggestion are trimmed before the chooser sees it. The name in the
    // reply comes from the path the user chose, Out.orvex-connector, and not from the suggestion.
    auto const reply = gateway.call("pick_connector_package_export_file", R"({"suggestedFileName":" Tool.orvex-connector "})");
    ASSERT_TRUE(reply.ok) << reply.value;
    auto const reference = reply.value["exportFileRef"].get<std::string>();
    EXPECT_EQ(reply.value, (json { { "exportFileRef", reference }, { "fileName", "Out.orvex-connector" } }));
    ASSERT_EQ(chooser->shown.size(), 1u);
    EXPECT_TRUE(chooser->shown[0].save);
    EXPECT_EQ(chooser->shown[0].title, "Save Orvex Connector Package");
    EXPECT_EQ(chooser->shown[0].proposed_name, "Tool.orvex-connector");
    auto const frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["name"], "package.export_ref");
    EXPECT_EQ((*frame)["path"], path.string());
    // An export reference must not be found among the source references, or a file meant for
    // writing could be named as a package to read.
    EXPECT_FALSE(broker::issued_source_ref_registry::REGISTRY.contains(reference));
    EXPECT_FALSE(stdfs::exists(path));

    // The user can type another name in the chooser, so the extension is checked again on the
    // answer even though the suggestion was good.
    chooser->answer = (dir.path() / "renamed.zip").string();
    EXPECT_EQ(gateway.call("pick_connector_package_export_file", R"({"suggestedFileName":"a.orvex-connector"})").value,
        "package.invalid_file_type");
    EXPECT_TRUE(gateway.nothing_queued());
}

TEST_F(ConnectorFiles, a_bad_suggested_name_is_refused_before_any_chooser_opens)
{
    gateway.start_life();
    // These are, in order, an extension with no name before it, a wrong extension, a path in place
    // of a name, an empty name and one that is empty once trimmed.
    for (auto const* name : { ".orvex-connector", "tool.zip", "a/..", "", "  " }) {
        json const args = { { "suggestedFileName", name } };
        EXPECT_EQ(gateway.call("pick_connector_package_export_file", args.dump()).value, "package.invalid_file_type");
        EXPECT_EQ(gateway.call("prepare_connector_package_publish_file", args.dump()).value, "package.invalid_file_type");
    }
    // The explicit length keeps the string from ending at the NUL: 3 characters for a, NUL and b,
    // plus 16 for the extension, make 19. The name is accepted; the publish file on disk is named
    // after the process and the reference, not after this text.
    json const nul = { { "suggestedFileName", std::string("a\0b.orvex-connector", 19) } };
    EXPECT_TRUE(gateway.call("prepare_connector_package_publish_file", nul.dump()).ok);
    EXPECT_TRUE(chooser->shown.empty());
}

TEST_F(ConnectorFiles, a_publish_file_is_registered_before_its_frame_and_cleaned_up_later)
{
    gateway.start_life();
    std::vector<std::string> scheduled;
    // The callback stands where a delayed cleanup would be arranged. It only records the
    // reference, so nothing is removed until the test calls clean_up_publish_file itself.
    gateway_commands::PublishFilePlace const place { dir.path(), [&](std::string reference) {
                                                        scheduled.push_back(std::move(reference));
                                                    } };
    auto answer = gateway_commands::prepare_connector_package_publish_file(*gateway.state, " T.orvex-connector ", place);
    ASSERT_TRUE(answer) << answer.error();
    auto const reference = (*answer)["exportFileRef"].get<std::string>();
    // Comparing the dumped text also fixes the order of the keys, which comparing json values
    // would not do.
    EXPECT_EQ(answer->dump(), R"({"exportFileRef":")" + reference + R"(","fileName":"T.orvex-connector"})");
    auto const path = dir.path() / ("orvex-publish-" + std::to_string(::getpid()) + "-" + reference);
    auto const frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["name"], "package.export_ref");
    EXPECT_EQ((*frame)["path"], path.string());
    EXPECT_FALSE(stdfs::exists(path)) << "the Gateway writes it, not the native side";
    ASSERT_EQ(scheduled, std::vector<std::string> { reference });

    file_io::put_file(path, "written by the Gateway");
    // The file is put in place first, so this shows the cleanup removing both what was written and
    // the registry entry. The expiry is taken from the frame, so the test needs no waiting.
    gateway_commands::clean_up_publish_file(reference, (*frame)["expiresAt"].get<std::uint64_t>());
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_EQ(broker::issued_package_publish_ref_registry::REGISTRY.take(reference, 0).error(),
        "package.publish_ref_unavailable");
}

TEST_F(ConnectorFiles, without_a_gateway_the_publish_reference_is_withdrawn)
{
    std::vector<std::string> scheduled;
    gateway_commands::PublishFilePlace const place { dir.path(), [&](std::string reference) {
                                                        scheduled.push_back(std::move(reference));
                                                    } };
    auto answer = gateway_commands::prepare_connector_package_publish_file(*gateway.state, "T.orvex-connector", place);
    EXPECT_EQ(answer.error(), "package.export_ref_dispatch_failed");
    EXPECT_EQ(broker::issued_package_publish_ref_registry::REGISTRY.size(), 0u);
    // Cleanup is scheduled only for a reference that was really handed out; here it has already
    // been withdrawn.
    EXPECT_TRUE(scheduled.empty());
}

// The live places are the per-user private folder, never the shared one;
// without it nothing is written or handed out.
TEST_F(ConnectorFiles, package_files_live_in_the_private_temporary_folder_or_nowhere)
{
    auto const shared = dir.path() / "shared";
    stdfs::create_directories(shared);
    ::setenv("TMPDIR", shared.c_str(), 1);
    // The place is worked out anew on each call, which is why changing TMPDIR between calls takes
    // effect.
    EXPECT_EQ(gateway_commands::live_publish_file_place().temp_dir, shared);
    EXPECT_EQ(gateway_commands::live_connector_package_staging_place().temp_dir, shared);
    ::unsetenv("TMPDIR");
    auto const private_dir = file_io::per_user_temp_dir();
    // When there is no private folder the place holds an empty path. The rest of this test passes
    // such empty paths and expects a refusal, not a fallback to another folder.
    EXPECT_EQ(gateway_commands::live_publish_file_place().temp_dir, private_dir.value_or(stdfs::path()));
    EXPECT_NE(gateway_commands::live_publish_file_place().temp_dir, stdfs::path("/tmp"));

    gateway.start_life();
    std::vector<std::string> scheduled;
    gateway_commands::PublishFilePlace const nowhere { {}, [&](std::string reference) { scheduled.push_back(std::move(reference)); } };
    auto const published = gateway_commands::prepare_connector_package_publish_file(*gateway.state, "T.orvex-connector", nowhere);
    // Either branch gives a string, so if the call wrongly succeeds, the failure message shows the
    // reply it gave.
    EXPECT_EQ(published ? published->dump() : published.error(), "package.export_ref_dispatch_failed");
    gateway_commands::ConnectorPackageStagingPlace const no_stage { &file_io::default_fs(), {}, [](auto, auto) { } };
    auto const staged = gateway_commands::stage_downloaded_connector_package(*gateway.state,
        { "pkg", "res-1", "rel-1", std::string(64, 'a'), std::nullopt }, "T.orvex-connector", no_stage);
    EXPECT_EQ(staged ? staged->dump() : staged.error(), "package.stage_write_failed");
    // The gateway is alive here, so a frame could have been sent; the wait of up to 200
    // milliseconds gives a late one time to appear.
    EXPECT_FALSE(gateway.next_frame(std::chrono::milliseconds(200))) << "no reference is sent";
    EXPECT_TRUE(scheduled.empty());
}

// Keeps a delayed action together with its delay, so that a test can check the time and then run
// the action by hand.
struct ScheduledAction {
    std::chrono::seconds delay;
    std::function<void()> action;
};

// The returned callback holds the vector by reference, so the vector must outlive the place and
// every copy of it.
gateway_commands::ConnectorPackageStagingPlace staging_place(stdfs::path const& dir, std::vector<ScheduledAction>& scheduled)
{
    return { &file_io::default_fs(), dir, [&scheduled](std::chrono::seconds delay, std::function<void()> action) {
                scheduled.push_back({ delay, std::move(action) });
            } };
}

auth_nemora::DownloadedConnectorPackage downloaded_package(std::string bytes, std::optional<std::uint64_t> version)
{
    return { std::move(bytes), "res-1", "rel-1", std::string(64, 'a'), version };
}

TEST_F(ConnectorFiles, a_downloaded_enterprise_package_is_staged_privately_and_deleted_when_its_time_is_up)
{
    gateway.start_life();
    std::vector<ScheduledAction> scheduled;
    auto answer = gateway_commands::stage_downloaded_connector_package(*gateway.state, downloaded_package("pkg", 3),
        " Tool.ORVEX-CONNECTOR", staging_place(dir.path(), scheduled));
    ASSERT_TRUE(answer) << answer.error();
    auto const reference = (*answer)["sourceFileRef"].get<std::string>();
    // The keys must come out in this order. A json type that sorts its keys would put byteSize
    // first. The name is returned as given, with its leading blank and upper-case extension.
    EXPECT_EQ(answer->dump(), R"({"sourceFileRef":")" + reference + R"(","fileName":" Tool.ORVEX-CONNECTOR","byteSize":3})");
    auto const path = gateway_commands::staged_connector_package_path(dir.path(), reference);
    // The path above comes from the code's own helper, so this line spells out the name
    // independently. The staged file always gets the lower-case extension, whatever the download
    // was called.
    EXPECT_EQ(path.filename().string(), "orvex-enterprise-" + std::to_string(::getpid()) + "-" + reference + ".orvex-connector");
    EXPECT_EQ(file_io::default_fs().read_file(path).value_or(""), "pkg");
    // The mask leaves out special bits such as set-user-ID; what remains must be read and write
    // for the owner alone, mode 0600.
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
    auto const frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["originKind"], "orvex_enterprise");
    EXPECT_EQ((*frame)["packageLineage"]["installedVersionNo"], 3);
    EXPECT_TRUE(broker::issued_source_ref_registry::REGISTRY.contains(reference));

    ASSERT_EQ(scheduled.size(), 1u);
    // 600 seconds is ten minutes, and the file has to stay in place until the action runs.
    EXPECT_EQ(scheduled[0].delay, std::chrono::seconds(600));
    EXPECT_TRUE(stdfs::exists(path));
    scheduled[0].action();
    EXPECT_FALSE(stdfs::exists(path));
    // A second run finds the file already gone and must pass quietly.
    scheduled[0].action();
}

TEST_F(ConnectorFiles, an_enterprise_package_that_cannot_be_handed_over_leaves_no_file)
{
    std::vector<ScheduledAction> scheduled;
    struct Row {
        std::string bytes;
        std::string file_name;
        std::string_view code;
    };
    // Only the first row reaches the sending step, which fails because start_life was not called,
    // so its staged file has to be removed again. The other rows are refused for the name or for
    // having no bytes, and an empty download shares the error code of a bad name.
    Row const rows[] = {
        { "pkg", "Tool.orvex-connector", "package.source_ref_dispatch_failed" },
        { "pkg", "Tool.zip", "package.invalid_file_type" },
        { "pkg", ".orvex-connector", "package.invalid_file_type" },
        { "", "Tool.orvex-connector", "package.invalid_file_type" },
    };
    for (Row const& row : rows) {
        auto answer = gateway_commands::stage_downloaded_connector_package(*gateway.state,
            downloaded_package(row.bytes, std::nullopt), row.file_name, staging_place(dir.path(), scheduled));
        EXPECT_EQ(answer.error(), row.code) << row.file_name;
    }
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
    EXPECT_TRUE(scheduled.empty());
}

} // namespace connector_files_test
