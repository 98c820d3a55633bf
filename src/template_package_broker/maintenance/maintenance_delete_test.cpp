/*
 * Runs template deletes on real directories and checks the tree, the marker, the receipt and the
 * Gateway requests they leave. The first tests cover a complete delete and the refusals before and
 * after maintenance begins. The later ones use a filesystem wrapper that fails chosen calls to
 * stop a delete at a known point, and then step loops that break it and its retry at one step
 * after another. Those loops share an invariant on the state left on disk.
 */
#include "template_package_broker/maintenance/maintenance_delete.h"

#include "template_package_broker/maintenance/maintenance_for_test.h"
#include "fs/step_loop.h"
#include "template_package_broker/maintenance/maintenance_retry.h"
#include "template_package_broker/package/package_verify.h"

#include <fcntl.h>

namespace maintenance_delete_test {

using namespace maintenance_testing;
namespace fs = std::filesystem;

// Fails the calls `refuse` picks with its errno.
class RefusingFs : public file_io::FsWrapper {
public:
    using Pick = std::function<int(std::string_view call, fs::path const& path)>;
    // The picker is called for each unlink and directory sync, so it can count calls or remember
    // earlier ones. Zero lets the call through.
    RefusingFs(file_io::Fs& target, Pick refuse)
        : FsWrapper(target)
        , m_refuse(std::move(refuse))
    {
    }
    // A refused unlink never reaches the target, so the entry stays on disk. The name may be
    // relative to dirfd, so a picker cannot count on a full path here.
    base::Result<void> unlinkat(int dirfd, fs::path const& name, int flags) override
    {
        if (int const err = m_refuse("unlinkat", name))
            return std::unexpected(base::Error::from_errno("fs.io", name.string(), err));
        return target().unlinkat(dirfd, name, flags);
    }
    base::Result<void> sync_dir(fs::path const& dir) override
    {
        if (int const err = m_refuse("sync_dir", dir))
            return std::unexpected(base::Error::from_errno("fs.io", dir.string(), err));
        return target().sync_dir(dir);
    }

private:
    Pick m_refuse;
};

// The template holds a nested skill and a link to a directory outside the root, so a removal has
// to descend into one and must not descend into the other.
class TemplateDelete : public MaintenanceCase {
protected:
    void SetUp() override
    {
        MaintenanceCase::SetUp();
        write_text(m_root / "t1" / "skills" / "a" / "SKILL.md", "skill");
        write_text(m_outside / "kept.txt", "outside");
        // If the removal followed this link, it would take kept.txt with it.
        fs::create_directory_symlink(m_outside, m_root / "t1" / "skills" / "outside");
    }
    void TearDown() override
    {
        // Cleanup errors go into a code and are dropped, so they cannot throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(m_outside, ignored);
        MaintenanceCase::TearDown();
    }

    Result<void> run_delete(std::string const& id, fs::path const& entry, file_io::Fs& fs = file_io::default_fs())
    {
        // Only the filesystem is replaced; the gateway and the settled callback stay the fixture's
        // own, so their effects can still be counted.
        auto with = services();
        MaintenanceServices const given { fs, with.gateway, with.settled };
        return delete_template_v2(given, id, entry.string());
    }

    fs::path entry_of(std::string const& id, char const* name = "TEMPLATE.md") const { return m_root / id / name; }

    fs::path m_outside = make_case_directory();
};

TEST_F(TemplateDelete, removes_the_directory_in_place_and_leaves_a_receipt)
{
    AutoCore core(m_gateway);
    ASSERT_TRUE(run_delete("t1", entry_of("t1")));
    EXPECT_FALSE(fs::exists(m_root / "t1"));
    EXPECT_TRUE(fs::exists(m_outside / "kept.txt")) << "a link inside is removed, its target kept";
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_TRUE(receipt_exists());
    EXPECT_EQ(m_settled, 1);
    // Exactly two requests in this order: nothing is asked of the Gateway between the grant and
    // the finish.
    EXPECT_EQ(core.names(), (std::vector<std::string> { "template.maintenance.begin", "template.maintenance.finish" }));
}

TEST_F(TemplateDelete, refusals_before_maintenance_begins_ask_the_core_nothing)
{
    write_text(m_root / "t1" / "manifest.json", "{}");
    // A directory carries the name of the entry file. The name alone would pass, so the check has
    // to look at what is there.
    fs::create_directories(m_root / "t2" / "TEMPLATE.md");
    write_text(m_root / "t2" / "template-instance.json", R"({"template_instance_id":"tinst_2"})");
    // The link leads to a valid template, yet a template directory must be a real directory.
    fs::create_directory_symlink(m_root / "t1", m_root / "linked");
    seed_template("t3", "tinst_3");
    // An unfinished authoring transaction owns the directory until it is recovered; the file's
    // presence is what blocks the delete.
    write_text(m_root / "t3" / ".template-authoring-transaction.json", "{}");
    seed_template("t4", "tinst_4");
    fs::remove(entry_of("t4"));
    // The entry file is a link to another template's real TEMPLATE.md, so following it would find
    // a regular file and accept it.
    fs::create_symlink(entry_of("t1"), entry_of("t4"));
    struct Case {
        std::string id;
        fs::path entry;
        std::string_view error;
    } const cases[] = {
        { "t1", entry_of("t1", "manifest.json"), PATH_INVALID },
        { "t1", m_outside / "TEMPLATE.md", PATH_INVALID },
        { "t1", entry_of("t1", "skills"), PATH_INVALID },
        { "t2", entry_of("t2"), PATH_INVALID },
        { "t4", entry_of("t4"), PATH_INVALID },
        { "linked", entry_of("linked"), INSTALL_CONFLICT },
        { "t3", entry_of("t3"), AUTHORING_RECOVERY_REQUIRED },
        { "..", m_root / "TEMPLATE.md", PATH_INVALID },
    };
    AutoCore core(m_gateway);
    for (auto const& c : cases)
        EXPECT_EQ(run_delete(c.id, c.entry).error(), c.error) << c.id << " " << c.entry;
    // No request was made, not even a begin, so none of the refusals left an operation open on the
    // Gateway.
    EXPECT_TRUE(core.names().empty());
    EXPECT_EQ(m_settled, 0);
    EXPECT_TRUE(fs::exists(entry_of("t1")));
    EXPECT_TRUE(fs::exists(m_root / "t1" / "template-instance.json"));

    // A WORKFLOW.md that is not there passes the path check.
    ASSERT_TRUE(run_delete("t1", entry_of("t1", "WORKFLOW.md")));
    // Only the entry's name and place were asked for: the template had just a TEMPLATE.md and is
    // deleted all the same.
    EXPECT_FALSE(fs::exists(m_root / "t1"));
}

TEST_F(TemplateDelete, the_directory_must_hold_the_operations_instance)
{
    struct Case {
        char const* what;
        std::function<void()> change;
        std::string_view error;
    } const cases[] = {
        { "another instance", [&] { write_text(m_root / "t1" / "template-instance.json", R"({"template_instance_id":"tinst_9"})"); },
            MAINTENANCE_RECOVERY_REQUIRED },
        { "no instance record while active", [&] { fs::remove(m_root / "t1" / "template-instance.json"); },
            MAINTENANCE_RECOVERY_REQUIRED },
        { "a link for the directory",
            [&] {
                // The real directory, with the right instance record, is moved aside and linked
                // back. The link is the only thing wrong.
                fs::rename(m_root / "t1", m_root / "t1.real");
                fs::create_directory_symlink(m_root / "t1.real", m_root / "t1");
            },
            INSTALL_CONFLICT },
    };
    for (auto const& c : cases) {
        // The grant is taken while the template is intact and the change made afterwards, so it is
        // the removal's own check that has to notice it.
        auto guard = granted();
        c.change();
        EXPECT_EQ(delete_maintained_template(guard).error(), c.error) << c.what;
        // The phase must not have moved. Under "mutating" a later attempt would take a missing
        // instance record as its own work and go on deleting.
        EXPECT_EQ(marker()->phase, "active") << c.what;
        EXPECT_TRUE(fs::exists(m_root / "t1" / "TEMPLATE.md")) << c.what;
        std::error_code ignored;
        fs::remove(marker_path(), ignored);
        // Takes away the link case's link. On a directory with files it fails, the error is
        // dropped, and remove_all below clears the tree before the template is seeded again.
        fs::remove(m_root / "t1", ignored);
        fs::remove_all(m_root / "t1.real", ignored);
        fs::remove_all(m_root / "t1", ignored);
        seed_template("t1", "tinst_1");
    }
}

TEST_F(TemplateDelete, a_stopped_removal_is_completed_by_the_next_attempt)
{
    int unlinks = 0;
    RefusingFs failing(file_io::default_fs(), [&](std::string_view call, fs::path const&) {
        // Only unlink calls are counted, as && stops at the first false part. The first one passes
        // and the second fails with EIO, so the delete stops with the removal under way.
        return call == "unlinkat" && ++unlinks == 2 ? EIO : 0;
    });
    {
        AutoCore core(m_gateway);
        EXPECT_EQ(run_delete("t1", entry_of("t1"), failing).error(), MAINTENANCE_RECOVERY_REQUIRED);
    }
    // The marker stays at "mutating" and there is no receipt, which is the state a retry starts
    // from.
    EXPECT_EQ(marker()->phase, "mutating");
    EXPECT_TRUE(fs::exists(m_root / "t1"));
    EXPECT_FALSE(receipt_exists());

    // Gone already, or half gone without its instance record: both complete.
    fs::remove(m_root / "t1" / "template-instance.json");
    // With the instance record gone, the delete below succeeds only if the guard carries
    // "mutating"; the same tree under "active" is refused in the test above.
    auto guard = granted();
    ASSERT_TRUE(delete_maintained_template(guard));
    EXPECT_FALSE(fs::exists(m_root / "t1"));
    EXPECT_EQ(marker()->phase, "settled");
    // Puts the phase back while the directory is already gone, so the second call skips the
    // removal and just moves the phases.
    ASSERT_TRUE(guard.mark_phase("mutating"));
    ASSERT_TRUE(delete_maintained_template(guard));
    EXPECT_EQ(marker()->phase, "settled");
}

TEST_F(TemplateDelete, a_failed_root_sync_after_the_removal_is_a_stage_failure)
{
    // The root may be synced earlier in the operation too. The flag and the test that t1 is gone
    // let those calls pass, so the failure falls on a sync after the whole tree was removed.
    bool removed = false;
    RefusingFs failing(file_io::default_fs(), [&](std::string_view call, fs::path const& path) {
        if (call == "unlinkat")
            removed = true;
        return call == "sync_dir" && removed && path == m_root && !fs::exists(m_root / "t1") ? EIO : 0;
    });
    AutoCore core(m_gateway);
    EXPECT_EQ(run_delete("t1", entry_of("t1"), failing).error(), STAGE_FAILED);
    // "settled" is written only after the sync, so the marker still says "mutating" although the
    // directory is gone. A retry then has just the phases left to move.
    EXPECT_EQ(marker()->phase, "mutating");
    EXPECT_FALSE(fs::exists(m_root / "t1"));
}

// Every step of a delete and of the retry that carries a stopped one on,
// failed or cut off by a power loss: the marker is absent or complete, and
// a template that is no longer whole has a marker past "active" or a receipt.
TEST_F(TemplateDelete, every_fault_of_a_delete_or_a_retry_leaves_a_readable_state)
{
    fs::remove(m_root / "t1" / "skills" / "outside");
    AutoCore core(m_gateway);
    // One missing file is enough to count the template as changed, since a removal may take the
    // entries in any order.
    auto const whole = [&] {
        return fs::exists(m_root / "t1" / "TEMPLATE.md") && fs::exists(m_root / "t1" / "skills" / "a" / "SKILL.md")
            && fs::exists(m_root / "t1" / "template-instance.json");
    };
    auto const invariant = [&](fs::path const&) -> std::string {
        std::error_code ignored;
        // symlink_status looks at the name itself, so even a dangling link counts as a marker.
        // That keeps "absent", which is fine, apart from "there but unreadable", which is not.
        bool const marked = fs::exists(fs::symlink_status(marker_path(), ignored));
        auto const read = marked ? marker() : Result<NativeMaintenanceMarker>(std::unexpected(std::string("none")));
        if (marked && !read)
            return "a marker that cannot be read";
        // A receipt says the delete is done, so it must not appear before the tree is gone.
        if (receipt_exists() && fs::exists(m_root / "t1"))
            return "a receipt while the template is on disk";
        // For example, with SKILL.md gone and no receipt, a marker at "active" is reported, while
        // one at "mutating" or "settled" passes.
        if (!whole() && !receipt_exists() && !(read && (read->phase == "mutating" || read->phase == "settled")))
            return "a changed template without a marker past active";
        return {};
    };
    // Each run starts from the same whole template in an emptied root, so what an earlier broken
    // run left there cannot affect the next one.
    auto const reseed = [&] {
        for (auto const& entry : fs::directory_iterator(m_root))
            fs::remove_all(entry.path());
        seed_template("t1", "tinst_1");
        write_text(m_root / "t1" / "skills" / "a" / "SKILL.md", "skill");
    };
    // The errors a broken run may answer with.
    std::vector<std::string> const allowed { std::string(MAINTENANCE_RECOVERY_REQUIRED), std::string(STAGE_FAILED),
        std::string(INSTALL_CONFLICT), std::string(AUTHORING_RECOVERY_REQUIRED), std::string(PATH_INVALID) };
    // Turns a result into the loop's form, where an empty optional means success and a string is
    // the error.
    auto const answered = [](Result<void> const& done) -> std::optional<std::string> {
        if (done)
            return std::nullopt;
        return done.error();
    };

    // The faulty filesystem goes through the whole delete, so marker writes and syncs are broken
    // as well as unlinks. Seeding and the invariant use the real one.
    file_io::StepLoop const deleting {
        [&](fs::path const&) { reseed(); },
        [&](file_io::Fs& faulty, fs::path const&) { return answered(run_delete("t1", entry_of("t1"), faulty)); },
        nullptr, nullptr, invariant, allowed,
    };
    for (auto const& broken : file_io::run_step_loop(deleting))
        ADD_FAILURE() << "delete: " << broken;

    // The marker as a stopped delete leaves it: the phase is already "mutating" while the grant
    // inside it is still "active". The grant repeats the marker's operation id, template and
    // instance, and the retry below names the same three.
    NativeMaintenanceMarker stopped { 1, "maint_" + std::string(32, 'b'), "t1", "tinst_1", "delete", "user-1", "company-1",
        "mutating", MaintenanceGrant { "maint_" + std::string(32, 'b'), "t1", "tinst_1", "delete", "key-1", "token-1", "active",
                        std::nullopt },
        std::nullopt };
    file_io::StepLoop const retrying {
        [&](fs::path const&) {
            reseed();
            // Written after the reseed, which empties the root, and through the default
            // filesystem, so that no fault falls on the setup.
            ASSERT_TRUE(write_maintenance_marker(file_io::default_fs(), marker_path(), stopped, true));
        },
        [&](file_io::Fs& faulty, fs::path const&) -> std::optional<std::string> {
            auto with = services();
            MaintenanceServices const given { faulty, with.gateway, with.settled };
            // The retry is run on a whole tree with a marker at "mutating", as after a crash
            // between the phase write and the first unlink.
            auto const receipt = retry_maintenance(given, { stopped.operation_id, "t1", "tinst_1",
                mcp_editable_config::current_template_maintenance_identity()->cloudIdentityRevision });
            if (receipt)
                return std::nullopt;
            return receipt.error();
        },
        nullptr, nullptr, invariant, allowed,
    };
    for (auto const& broken : file_io::run_step_loop(retrying))
        ADD_FAILURE() << "retry: " << broken;
}

} // namespace maintenance_delete_test
