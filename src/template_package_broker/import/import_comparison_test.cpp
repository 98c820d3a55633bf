/*
 * Imports a small template through the journal into a signed-in store, then checks what the
 * comparison reports and when it refuses. The template goes in by begin_import and commit_import
 * directly, without the package steps. One guard reads a refusal text from the fixture, so a case
 * can make it fail, and the hook between comparison and second digest lets a case disturb the
 * template midway.
 */
#include "template_package_broker/import/import_comparison.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/import/import_commands.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"
#include "template_package_broker/store/control_channel_for_test.h"

#include <gtest/gtest.h>

namespace import_comparison_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_baseline;

// A template imported into the signed-in store, and guards that pass unless
// a case sets a refusal.
class ImportComparison : public template_control_testing::SignedInHome {
protected:
    file_io::ScopedTempDir m_tmp;
    file_io::Fs& m_fs = file_io::default_fs();
    // Read by the first guard at each call: empty lets the comparison through, any other text is
    // returned as the error.
    std::string m_refusal;
    ContentGuards m_guards {
        [this](stdfs::path const&) { return m_refusal.empty() ? Result<void>() : std::unexpected(m_refusal); },
        [](stdfs::path const&) { return Result<void>(); },
    };
    std::string m_template_id;

    void SetUp() override
    {
        SignedInHome::SetUp();
        auto const content = m_tmp.path() / "content";
        stdfs::create_directories(content / "attachments");
        file_io::put_file(content / "TEMPLATE.md", "# Weekly\n");
        file_io::put_file(content / "WORKFLOW.md", "steps\n");
        file_io::put_file(content / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        file_io::put_file(content / "attachments" / "a.txt", "alpha");
        // Two bytes are enough, because commit_import is handed the content directory and this
        // file is never unpacked.
        file_io::put_file(m_tmp.path() / "picked.zip", "PK");
        auto const ctx = import_commands::context();
        ASSERT_TRUE(ctx) << ctx.error();
        auto const begun = import_transaction::begin_import(m_fs, m_root, ctx->identity_key, m_tmp.path() / "picked.zip", 1);
        ASSERT_TRUE(begun) << begun.error();
        auto const receipt = import_transaction::commit_import(m_fs, m_root, begun->operation_id, ctx->identity_key, content,
            "Weekly", 2, [] { return Result<void>(); });
        ASSERT_TRUE(receipt) << receipt.error();
        // The id is known only after the import, so dir() is of use from here on.
        m_template_id = receipt->template_id;
    }

    stdfs::path dir() const { return m_root / m_template_id; }
};

TEST_F(ImportComparison, the_changes_since_import_are_answered_while_the_content_holds_still)
{
    // One edit, one removal and one addition, so each list below has exactly one entry and the
    // untouched files appear in none.
    file_io::put_file(dir() / "WORKFLOW.md", "steps, edited\n");
    stdfs::remove(dir() / "attachments" / "a.txt");
    file_io::put_file(dir() / "attachments" / "b.txt", "beta");
    auto const compared = compare_import(m_fs, m_guards, m_template_id);
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_EQ(compared->changes.changed_files, std::vector<std::string> { "WORKFLOW.md" });
    EXPECT_EQ(compared->changes.added_files, std::vector<std::string> { "attachments/b.txt" });
    EXPECT_EQ(compared->changes.deleted_files, std::vector<std::string> { "attachments/a.txt" });
    // The file in the store was already overwritten, so the initial text can only come from what
    // the import kept.
    EXPECT_EQ(compared->initial_workflow_markdown, "steps\n");
    EXPECT_EQ(compared->current_workflow_markdown, "steps, edited\n");
}

TEST_F(ImportComparison, a_comparison_is_refused_for_what_it_cannot_trust)
{
    // arrange runs before the comparison and between in the middle of it, where nullptr means no
    // disturbance. An id, when set, is asked for in place of the imported template's.
    struct Case {
        char const* what;
        std::function<void()> arrange;
        std::function<void()> between;
        std::string_view code;
        std::optional<std::string> id = std::nullopt;
    } const cases[] = {
        { "an invalid template id", [] {}, nullptr, PATH_INVALID, "../x" },
        { "a template never imported", [this] { stdfs::remove(dir() / "template-import-receipt.json"); }, nullptr,
            IMPORT_RECOVERY_REQUIRED },
        { "a receipt of another template",
            [this] {
                // Only the template id is altered and the receipt is written back in its canonical
                // form. It stays readable, so the refusal comes from the id not matching and not
                // from the parser.
                auto receipt = *import_transaction::read_import_receipt(*m_fs.read_file(dir() / "template-import-receipt.json"));
                receipt.template_id = "template-other";
                file_io::put_file(dir() / "template-import-receipt.json", *import_transaction::receipt_bytes(receipt));
            },
            nullptr, MANIFEST_INVALID },
        { "an authoring transaction", [this] { m_refusal = "template.package.authoring_recovery_required"; }, nullptr,
            "template.package.authoring_recovery_required" },
        { "a file added during the comparison", [] {}, [this] { file_io::put_file(dir() / "attachments" / "c.txt", "c"); },
            INSTALL_CONFLICT },
        { "a company switch during the comparison", [] {},
            [] { mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2"); },
            import_commands::IDENTITY_CHANGED },
    };
    for (auto const& c : cases) {
        // Called by hand to give each case a fresh import, since the cases delete receipts or add
        // files. The framework's own SetUp and TearDown still enclose the whole loop, so the calls
        // stay paired.
        TearDown();
        SetUp();
        m_refusal.clear();
        c.arrange();
        auto const compared = compare_import_with_hook(m_fs, m_guards, c.id.value_or(m_template_id), c.between);
        EXPECT_EQ(compared ? std::string() : compared.error(), std::string(c.code)) << c.what;
        // Undoes the company switch of the last case, which would otherwise outlast the
        // comparison.
        mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    }
}

} // namespace import_comparison_test
