/*
 * Drives the import commands through the real command table, with a scripted file chooser and a
 * fake Gateway in place of the live ones. The fixture gives each case its own home directory and a
 * signed-in identity, and the cases then switch that identity at chosen moments. They check that a
 * begin writes only after a valid choice, and that an inspection is thrown away when the identity
 * changed underneath it.
 */
#include "shell_handle/app_handle.h"
#include "app/dispatch/test_support.h"
#include "fs/scoped_temp_dir.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "app/commands/gateway/fake_gateway_for_test.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/store_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace template_import_commands_test {

namespace stdfs = std::filesystem;

// A shell whose package chooser answers at once, after whatever the case
// does while it is "open".
struct ImportChooserShell final : app::AppHandle {
    // Left empty, this plays the user dismissing the dialog; set, it is the path of the chosen
    // file.
    std::optional<std::string> answer;
    // Runs after the command has taken its context and before it sees the answer, which is the
    // window a switch must fall into.
    std::function<void()> while_open;

    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
    void choose_file(app::FileChooserRequest const&, app::FileChooserDone done) override
    {
        if (while_open)
            while_open();
        // The callback is called before choose_file returns, so the cases need no event loop to
        // deliver the answer.
        done(answer);
    }
};

// HOME in a fresh directory with a signed-in identity whose templates root
// does not exist yet; each case runs in its own process.
class ImportCommands : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last, so the directory outlives the states and the
    // shell that may still use it.
    file_io::ScopedTempDir m_tmp;
    app::ManagedStates m_states;
    std::shared_ptr<ImportChooserShell> m_shell = std::make_shared<ImportChooserShell>();
    stdfs::path m_root;

    void SetUp() override
    {
        // HOME must point into the temporary directory before the root is asked for below;
        // otherwise m_root would lie in the real home of whoever runs the tests.
        setenv("HOME", (m_tmp.path() / "home").c_str(), 1);
        unsetenv("USERPROFILE");
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        m_root = *template_package_broker::current_template_root();
        // Commands that declare an app handle find the shell through these states, so it has to be
        // managed before the first call.
        m_states.manage<app::AppHandle>(m_shell);
        // The content is no readable archive. That is enough here, because begin only takes the
        // file in and answers a prepared operation.
        file_io::put_file(m_tmp.path() / "picked.zip", "PK picked");
    }

    app::testing::Reply call(std::string command, std::string_view args = "{}")
    {
        return app::testing::call(app::testing::command_table(), m_states, std::move(command), args);
    }
};

TEST_F(ImportCommands, a_dismissed_dialog_answers_null_and_writes_nothing)
{
    auto const dismissed = call("template_package_broker_begin_import");
    ASSERT_TRUE(dismissed.ok) << dismissed.value;
    EXPECT_TRUE(dismissed.value.is_null());
    // The missing root shows that the directory is created only after a file was chosen, not when
    // the command starts.
    EXPECT_FALSE(stdfs::exists(m_root));
}

TEST_F(ImportCommands, a_begin_creates_the_missing_root_and_answers_the_prepared_operation)
{
    m_shell->answer = (m_tmp.path() / "picked.zip").string();
    auto const begun = call("template_package_broker_begin_import");
    ASSERT_TRUE(begun.ok) << begun.value;
    EXPECT_EQ(begun.value["state"], "prepared");
    // The key is the JSON text of an array with user and company, so a change of either one gives
    // a different key.
    EXPECT_EQ(begun.value["identityKey"], R"(["user-1","company-1"])");
    EXPECT_TRUE(stdfs::is_regular_file(m_root / ".imports" / begun.value["operationId"].get<std::string>() / "source.zip"));
    // A second command under the same identity finds the operation, which shows that it was
    // written to disk and not just answered. With one record there is no further page, hence the
    // null cursor.
    auto const listed = call("template_package_broker_list_imports");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value["operations"].size(), 1u);
    EXPECT_TRUE(listed.value["nextCursor"].is_null());
}

TEST_F(ImportCommands, an_identity_switched_while_the_dialog_is_open_writes_nothing)
{
    m_shell->answer = (m_tmp.path() / "picked.zip").string();
    // Only the company changes, so the case also proves that the check does not stop at the user
    // id.
    m_shell->while_open = [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2"); };
    auto const switched = call("template_package_broker_begin_import");
    EXPECT_FALSE(switched.ok);
    EXPECT_EQ(switched.value, "template.package.identity_changed");
    EXPECT_FALSE(stdfs::exists(m_root));
}

// An authored copy with one connector, whose verification the Gateway
// answers after the case's switch: the identity held for the inspection
// must still hold once it ends.
TEST_F(ImportCommands, an_identity_switched_during_an_inspection_fails_it_as_stale_maintenance_state)
{
    using nlohmann::json;
    // The same string is written to the file and hashed for the manifest below; editing just one
    // of them would make the digests disagree.
    std::string const snapshot = R"({"schema_version":1,"config":{}})";
    // The manifest carries this value with the sha256: prefix, while the Gateway's reply carries
    // the bare hex.
    std::string const package_hex(64, 'c');
    // The directory name is the templateId that the command is called with further down.
    auto const copy = m_root / "mine";
    auto const dependency = copy / "dependencies" / "dep_connector_cal";
    stdfs::create_directories(dependency);
    file_io::put_file(copy / "TEMPLATE.md", "# Mine\n");
    file_io::put_file(dependency / "config.snapshot.json", snapshot);
    file_io::put_file(dependency / "package.orvex-connector", "package");
    json const connector { { "id", "dep_connector_cal" }, { "kind", "connector" }, { "display_name", "Calendar" },
        { "package_digest", "sha256:" + package_hex },
        { "config_snapshot_path", "dependencies/dep_connector_cal/config.snapshot.json" },
        { "config_snapshot_digest", template_package_broker::sha256_digest(snapshot) } };
    json const manifest { { "schema_version", 1 }, { "dependencies", json::array({ connector }) } };
    file_io::put_file(copy / "template-dependencies.json", manifest.dump());
    file_io::put_file(copy / "template-instance.json", R"({"template_instance_id":"tinst_mine"})");

    // An empty error marks the case that must succeed. It guards against the other two passing
    // merely because the copy was never accepted.
    struct Case {
        char const* what;
        std::function<void()> while_verified;
        std::string error;
    } const cases[] = {
        { "nothing switched", [] {}, "" },
        { "another company",
            [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2"); },
            "template.package.maintenance_recovery_required" },
        { "another user", [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-2", "company-1"); },
            "template.package.maintenance_recovery_required" },
    };
    // The fake Gateway has its own managed states, so the fixture's shell must be registered there
    // too, before the life starts.
    gateway_commands::testing::FakeGateway gateway;
    gateway.states.manage<app::AppHandle>(m_shell);
    gateway.start_life();
    for (auto const& c : cases) {
        // The previous case may have left another identity in place, so each round starts again
        // from the one the table assumes.
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
        // The command is only started here. It stays in progress, waiting for its verification,
        // while this thread reads the frames it sends.
        auto reply = gateway.start("template_package_broker_inspect_local_copy", R"({"templateId":"mine","allowAuthored":true})");
        std::optional<json> verification;
        while (!verification) {
            auto const frame = gateway.next_frame();
            // A missing frame means that the command ended without asking for a verification; its
            // answer is put into the message, since that is where the reason will be.
            if (!frame)
                FAIL() << c.what << ": no verification sent, answered " << gateway_commands::testing::wait_reply(reply).value;
            if (frame->value("commandId", "").starts_with("cmd_template_connector_verify_"))
                verification = frame;
        }
        // The command is now between its first and second reading of the identity, because it
        // cannot finish the walk before the reply below arrives.
        c.while_verified();
        // The stdout router hands a verification reply straight to its waiter.
        ASSERT_TRUE(template_package_broker::resolve_connector_verification_frame({ { "type", "result" },
            { "commandId", verification->at("commandId") },
            { "payload", { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", package_hex } } } } } }))
            << c.what;
        auto const inspected = gateway_commands::testing::wait_reply(reply);
        if (c.error.empty()) {
            ASSERT_TRUE(inspected.ok) << c.what << " " << inspected.value;
            EXPECT_EQ(inspected.value["copyOrigin"], "authored") << c.what;
            EXPECT_EQ(inspected.value["state"], "complete") << c.what;
        } else {
            // The verification itself succeeded in these cases too, so the failure can only come
            // from the identity comparison after the walk.
            EXPECT_FALSE(inspected.ok) << c.what;
            EXPECT_EQ(inspected.value, c.error) << c.what;
        }
    }
}

} // namespace template_import_commands_test
