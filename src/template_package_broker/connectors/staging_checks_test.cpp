/*
 * Checks that a staging stops at the right step when its template, instance, identity or root
 * changes after capture. The tests take a StagingPrepared from a small signed-in template, alter
 * one thing on disk or in the identity, then run the guard and compare the exact error. The order
 * matters: a capture made after the change would already contain it and the guard would pass. The
 * last test reads the progress line back from the log files.
 */
#include "template_package_broker/connectors/staging_checks.h"

#include "logging/log_test_support.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/store_primitives.h"

namespace staging_checks_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

class StagingChecks : public SignedInHome {
protected:
    // Also called directly by the test that loops over its cases, so it has to leave a complete
    // template each time.
    void SetUp() override
    {
        SignedInHome::SetUp();
        m_dir = m_root / "t1";
        write_text(m_dir / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        write_text(m_dir / "template-dependencies.json", m_manifest);
        write_text(m_dir / "TEMPLATE.md", "# t1\n");
    }

    // Reads the identity at the moment of the call and dereferences it unchecked, so the fixture
    // must be signed in.
    StagingPrepared prepared(std::optional<std::string> digest = std::nullopt)
    {
        return { m_root, *mcp_editable_config::current_template_maintenance_identity(), m_dir, "tinst_1", m_manifest,
            std::move(digest) };
    }

    Result<void> guard(StagingPrepared const& captured, SourceStillCurrent source = nullptr)
    {
        return staging_guard(file_io::default_fs(), captured, source);
    }

    std::string m_manifest = R"({"schema_version":1,"dependencies":[]})";
    fs::path m_dir;
};

TEST_F(StagingChecks, a_change_between_two_steps_stops_the_staging)
{
    // Only rows with with_digest pass this on. The others must be caught by the checks that need
    // no tree digest.
    auto const digest = installed_tree_digest(file_io::default_fs(), m_dir).value();
    struct Case {
        char const* what;
        std::function<void()> change;
        std::string_view error;
        bool with_digest = false;
    } const cases[] = {
        { "nothing", [] {}, {}, true },
        { "whitespace in the manifest",
            [&] { write_text(m_dir / "template-dependencies.json", R"({"schema_version": 1,"dependencies":[]})"); },
            INSTALL_CONFLICT },
        { "the manifest a link to the same bytes",
            [&] {
                // The bytes are identical and only the kind of file differs, hence
                // MANIFEST_INVALID and not the INSTALL_CONFLICT of changed content.
                write_text(m_home / "copy.json", m_manifest);
                fs::remove(m_dir / "template-dependencies.json");
                fs::create_symlink(m_home / "copy.json", m_dir / "template-dependencies.json");
            },
            MANIFEST_INVALID },
        { "another instance", [&] { write_text(m_dir / "template-instance.json", R"({"template_instance_id":"tinst_2"})"); },
            INSTALL_CONFLICT },
        { "another tree", [&] { write_text(m_dir / "TEMPLATE.md", "# changed\n"); }, INSTALL_CONFLICT, true },
        { "the company switched", [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2"); },
            IDENTITY_CHANGED },
    };
    for (auto const& c : cases) {
        auto const captured = prepared(c.with_digest ? std::optional(digest) : std::nullopt);
        c.change();
        auto const checked = guard(captured);
        // An empty string stands for success, which is what the "nothing" row expects.
        EXPECT_EQ(checked ? std::string_view() : std::string_view(checked.error()), c.error) << c.what;
        // Run by hand so that each row starts from a fresh template and identity. The framework's
        // own final TearDown then pairs with the last SetUp.
        TearDown();
        SetUp();
    }
}

TEST_F(StagingChecks, the_steps_run_in_order)
{
    auto const captured = prepared();
    bool asked = false;
    // Fails with an error that no earlier step returns and records the call, so the test can tell
    // whether the guard got this far.
    auto const source = [&]() -> Result<void> {
        asked = true;
        return fail("template.package.ref_invalid");
    };
    // One trailing space is still valid JSON, but the manifest is compared byte by byte.
    write_text(m_dir / "template-dependencies.json", m_manifest + " ");
    EXPECT_EQ(guard(captured, source).error(), INSTALL_CONFLICT);
    EXPECT_FALSE(asked) << "the snapshot comes before the source";
    write_text(m_dir / "template-dependencies.json", m_manifest);
    EXPECT_EQ(guard(captured, source).error(), "template.package.ref_invalid");
    EXPECT_TRUE(asked);

    execution_cancel::Cancellation cancelled;
    cancelled.cancel();
    // Puts the cancellation into effect for the rest of the test. The source would still fail
    // here, so CANCELLED shows that this check runs before it.
    execution_cancel::Restore scope(cancelled);
    EXPECT_EQ(guard(captured, source).error(), CANCELLED);
    EXPECT_EQ(prepared_identity_guard(m_root, captured.identity).error(), CANCELLED);
}

TEST_F(StagingChecks, a_manifest_of_exactly_the_limit_is_compared_in_full)
{
    // m_manifest still holds the short text of 38 bytes here, so 1,048,538 spaces bring the total
    // to exactly 1,048,576.
    std::string const exact = R"({"schema_version":1,"dependencies":[]})" + std::string(1'048'576 - m_manifest.size(), ' ');
    m_manifest = exact;
    write_text(m_dir / "template-dependencies.json", exact);
    EXPECT_TRUE(guard(prepared()));
    write_text(m_dir / "template-dependencies.json", exact + " ");
    auto captured = prepared();
    // The captured bytes match the file, which leaves its size of 1,048,577 as the only reason to
    // refuse it.
    captured.manifest_bytes = exact + " ";
    EXPECT_EQ(guard(captured).error(), MANIFEST_INVALID);
}

TEST_F(StagingChecks, the_prepared_identity_must_stay_signed_in)
{
    auto const identity = *mcp_editable_config::current_template_maintenance_identity();
    EXPECT_TRUE(prepared_identity_guard(m_root, identity));
    EXPECT_EQ(prepared_identity_guard(m_root / "elsewhere", identity).error(), IDENTITY_CHANGED);
    // Committing an identity again is enough to make the captured one stale, even without a
    // sign-out.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    EXPECT_EQ(prepared_identity_guard(m_root, identity).error(), IDENTITY_CHANGED) << "a new revision";
}

TEST_F(StagingChecks, the_progress_line_counts_whole_milliseconds_from_the_start)
{
    // A fixed start and an injected clock make the elapsed time exact: 2500.9 ms is logged as
    // 2500.
    auto const started = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
    log_staging_progress("connector-config_1", started, "acceptance_complete",
        [&] { return started + std::chrono::microseconds(2'500'900); });
    std::string logged;
    for (auto const& line : logging::testing::read_log_lines(app_home() / "logs")) {
        // Parsing without exceptions yields a discarded value for a line that is not JSON, and
        // is_object() then skips it.
        auto const entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == "template.connector.prepare") {
            EXPECT_EQ(entry.value("component", ""), "template-connector");
            EXPECT_EQ(entry.value("level", ""), "info");
            logged = entry.value("message", "");
        }
    }
    // If no line matched, logged is still empty and this fails, so a missing entry cannot pass
    // unnoticed.
    EXPECT_EQ(logged, "operation=connector-config_1 phase=acceptance_complete elapsedMs=2500");
}

} // namespace staging_checks_test
