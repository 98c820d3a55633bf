/*
 * Tests the transaction checks directly on files in a temporary template directory, and the
 * recover command against a queued gateway. For the command, the call runs on a second thread
 * while the test thread plays the gateway: it takes the request frame, then resolves it with a
 * reply. The order matters, as the reply must carry the request id from the frame. Most refusal
 * cases change one thing in an otherwise valid record, so that the refusal can be traced to that
 * change.
 */
#include "template_package_broker/recovery/authoring_recovery.h"

#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <future>

namespace authoring_recovery_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

// A valid backup name, but SetUp creates nothing there; a test that needs the directory makes it
// itself.
constexpr std::string_view BACKUP = ".template-authoring-backup-b1";

// A record that passes the checks for the fixture's template. The update replaces whole top-level
// keys, so a change to "bindings" must spell out the full array.
json transaction(json changes = json::object())
{
    json record { { "schemaVersion", 1 }, { "state", "prepared" }, { "backup", BACKUP },
        { "bindings", json::array({ { { "identity", { { "templateInstanceId", "tinst_1" } } } } }) } };
    record.update(changes);
    return record;
}

// Starts each test with template "t1" holding instance "tinst_1" and no transaction file.
class AuthoringTransaction : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        m_dir = m_root / "t1";
        write_text(m_dir / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
    }
    void write_transaction(std::string const& text) { write_text(m_dir / std::string(AUTHORING_TRANSACTION_NAME), text); }
    Result<std::string> instance() { return authoring_recovery_instance(file_io::default_fs(), m_dir); }

    fs::path m_dir;
};

TEST_F(AuthoringTransaction, anything_at_the_name_blocks_native_operations)
{
    auto const blocked = [&] { return ensure_no_authoring_transaction(file_io::default_fs(), m_dir); };
    // With no transaction file the check passes, which shows that the refusals below come from
    // what is put at the name.
    EXPECT_TRUE(blocked());
    auto const path = m_dir / std::string(AUTHORING_TRANSACTION_NAME);
    fs::create_directory(path);
    EXPECT_EQ(blocked().error(), AUTHORING_RECOVERY_REQUIRED);
    fs::remove(path);
    // The link's target is a valid transaction, so the refusal is due to the link and not to the
    // content.
    write_text(m_dir / "elsewhere.json", transaction().dump());
    fs::create_symlink(m_dir / "elsewhere.json", path);
    EXPECT_EQ(blocked().error(), AUTHORING_RECOVERY_REQUIRED);
    // A link is never read as the transaction either.
    EXPECT_EQ(instance().error(), AUTHORING_RECOVERY_REQUIRED);
}

TEST_F(AuthoringTransaction, the_file_is_held_to_its_rules)
{
    json non_text_binding = transaction();
    // Set in place, since the shallow update in transaction() cannot reach a nested value. The
    // number covers the type test that guards the string comparison.
    non_text_binding["bindings"][0]["identity"]["templateInstanceId"] = 1;
    struct Case {
        std::string text;
        Result<std::string> outcome;
    };
    auto const refused = Result<std::string>(std::unexpected(std::string(AUTHORING_RECOVERY_REQUIRED)));
    // Spaces after the record are valid JSON, so padding changes the size alone: 1,048,576 bytes
    // are accepted and one more is refused.
    std::string const padded = transaction().dump();
    // The second row shows that an empty bindings array is accepted, so the row with schemaVersion
    // 1.0 and no bindings is refused for its version alone.
    Case const cases[] = {
        { transaction().dump(), std::string("tinst_1") },
        { transaction({ { "state", "committed" }, { "bindings", json::array() } }).dump(), std::string("tinst_1") },
        { padded + std::string(1'048'576 - padded.size(), ' '), std::string("tinst_1") },
        { padded + std::string(1'048'577 - padded.size(), ' '), refused },
        { R"({"schemaVersion":1.0,"state":"prepared","backup":".template-authoring-backup-b1","bindings":[]})", refused },
        { transaction({ { "schemaVersion", "1" } }).dump(), refused },
        { transaction({ { "state", "open" } }).dump(), refused },
        { transaction({ { "backup", ".template-authoring-backup-" } }).dump(), refused },
        { transaction({ { "backup", ".template-authoring-backup-/x" } }).dump(), refused },
        { transaction({ { "backup", ".template-authoring-backup-." } }).dump(), refused },
        { transaction({ { "bindings", json::object() } }).dump(), refused },
        { transaction({ { "bindings", json::array({ { { "identity", json::object() } } }) } }).dump(), refused },
        { transaction({ { "bindings", json::array({ { { "identity", { { "templateInstanceId", "tinst_2" } } } } }) } }).dump(), refused },
        { non_text_binding.dump(), refused },
        { "not json", refused },
    };
    for (auto const& c : cases) {
        write_transaction(c.text);
        // The text is cut to 120 characters because the padded rows are about a megabyte long.
        EXPECT_EQ(instance(), c.outcome) << c.text.substr(0, 120);
    }
}

TEST_F(AuthoringTransaction, with_the_files_moved_away_the_backup_names_the_instance)
{
    // The binding names "tinst_b", which differs from the fixture's own instance, so success can
    // come only from the backup's file.
    write_transaction(transaction({ { "bindings", json::array({ { { "identity", { { "templateInstanceId", "tinst_b" } } } } }) } }).dump());
    fs::remove(m_dir / "template-instance.json");
    // No backup directory exists yet, so there is no place to read the instance from.
    EXPECT_EQ(instance().error(), INSTALL_CONFLICT);
    write_text(m_dir / std::string(BACKUP) / "template-instance.json", R"({"template_instance_id":"tinst_b"})");
    EXPECT_EQ(instance(), std::string("tinst_b"));
    // A plain file at the backup name gives the same code by another route: the directory probe
    // itself fails instead of answering false.
    fs::remove_all(m_dir / std::string(BACKUP));
    write_text(m_dir / std::string(BACKUP), "a file");
    EXPECT_EQ(instance().error(), INSTALL_CONFLICT);
}

class RecoverAuthoring : public AuthoringTransaction {
protected:
    // Runs on its own thread because recover_authoring waits for a reply that the test has yet to
    // send. The id and path are captured by value, as this function returns before the call is
    // done. By default the path is the transaction file, the one the command accepts.
    std::future<Result<void>> recover(std::string template_id = "t1", std::optional<fs::path> file = std::nullopt)
    {
        auto const path = file.value_or(m_dir / std::string(AUTHORING_TRANSACTION_NAME));
        return std::async(std::launch::async, [this, template_id, path] {
            return recover_authoring(file_io::default_fs(), &m_gateway.state, template_id, path.string());
        });
    }
    QueuedGateway m_gateway;
};

TEST_F(RecoverAuthoring, sends_the_instance_and_accepts_only_a_confirmation)
{
    write_transaction(transaction().dump());
    struct Case {
        json result;
        Result<void> outcome;
    };
    auto const stale = Result<void>(std::unexpected(std::string(MAINTENANCE_RECOVERY_REQUIRED)));
    Case const cases[] = {
        { { { "templateId", "t1" }, { "templateInstanceId", "tinst_1" }, { "recovered", true } }, {} },
        { { { "templateId", "t1" }, { "templateInstanceId", "tinst_1" }, { "recovered", "true" } }, stale },
        { { { "templateId", "t2" }, { "templateInstanceId", "tinst_1" }, { "recovered", true } }, stale },
        { nullptr, stale },
    };
    // Each round sends a new request, so the reply takes its id from the frame just received.
    // Apart from the first row, each result lacks a correct confirmation: a string for the
    // boolean, another template, or null.
    for (auto const& c : cases) {
        auto outcome = recover();
        auto const frame = m_gateway.next_frame();
        EXPECT_EQ(frame["name"], "template.authoring.recover");
        EXPECT_EQ(frame["params"], json({ { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } }));
        resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(), { { "ok", true }, { "result", c.result } }));
        EXPECT_EQ(outcome.get(), c.outcome) << c.result.dump();
    }
    // Even a confirmed recovery leaves the file in place here, since removing it is left to the
    // gateway; this is also why one transaction serves all rows.
    EXPECT_TRUE(fs::exists(m_dir / std::string(AUTHORING_TRANSACTION_NAME)));
}

TEST_F(RecoverAuthoring, refuses_before_asking_and_after_an_identity_switch)
{
    write_transaction(transaction().dump());
    // Both calls have finished by the time the queue is looked at, so a wait of 0ms is enough to
    // show that neither sent a request.
    EXPECT_EQ(recover("../t1").get().error(), PATH_INVALID);
    EXPECT_EQ(recover("t1", m_dir / "template-instance.json").get().error(), PATH_INVALID);
    EXPECT_TRUE(m_gateway.next_line(0ms).empty());

    auto outcome = recover();
    auto const frame = m_gateway.next_frame();
    // The frame has arrived, so the command has already noted the first identity. The reply below
    // is a full confirmation, which leaves the switch as the only ground for refusal.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    resolve_template_maintenance_frame(maintenance_reply(frame["requestId"].get<std::string>(),
        { { "ok", true }, { "result", { { "templateId", "t1" }, { "templateInstanceId", "tinst_1" }, { "recovered", true } } } }));
    EXPECT_EQ(outcome.get().error(), MAINTENANCE_RECOVERY_REQUIRED);
}

} // namespace authoring_recovery_test
