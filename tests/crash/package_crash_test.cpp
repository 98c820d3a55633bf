// Kills the package driver at every crash point of export, snapshot copy and
// staging, then starts it again: the disk must hold the old or the new file,
// complete snapshots with readable descriptors, and no staged leftovers. An
// install recovery killed on its way is finished by the next one.

#include "fs/crash_points.h"
#include "fs/scoped_temp_dir.h"
#include "runtime/child_process.h"
#include "template_package_broker/install_journal.h"
#include "template_package_broker/package_build.h"
#include "template_package_broker/package_services_for_test.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

namespace package_crash_test {

namespace stdfs = std::filesystem;
std::string const PACKAGE_DRIVER = PACKAGE_DRIVER_PATH;

runtime::ExitStatus run_package_driver(std::string const& command, stdfs::path const& root, std::optional<std::string> crash_at)
{
    runtime::Command spec { .argv = { PACKAGE_DRIVER, command, root.string() } };
    spec.environment = runtime::environment_with({ { "ORVEX_TEST_CRASH_AT", crash_at.value_or("") } });
    auto child = runtime::Child::spawn(spec);
    EXPECT_TRUE(child);
    return *child->wait();
}

std::map<std::string, std::string> files_below(stdfs::path const& dir)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : stdfs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out[stdfs::relative(entry.path(), dir).string()] = *file_io::default_fs().read_file(entry.path());
    return out;
}

std::vector<std::string> passes_of(std::string_view name, std::vector<int> const& passes)
{
    std::vector<std::string> out;
    for (int pass : passes)
        out.push_back(std::string(name) + ":" + std::to_string(pass));
    return out;
}

TEST(PackageCrash, an_export_killed_at_any_point_leaves_the_old_or_the_new_file)
{
    std::string const fresh(300'000, 'n');
    for (auto const name : file_io::crash_points::PACKAGE_EXPORT) {
        file_io::ScopedTempDir tmp;
        stdfs::create_directories(tmp.path() / "work");
        stdfs::create_directories(tmp.path() / "chosen");
        file_io::put_file(tmp.path() / "work" / "package.zip", fresh);
        file_io::put_file(tmp.path() / "chosen" / "t.zip", "old");
        ASSERT_EQ(run_package_driver("export", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << name;
        auto const text = *file_io::default_fs().read_file(tmp.path() / "chosen" / "t.zip");
        EXPECT_TRUE(text == "old" || text == fresh) << name << ": " << text.size() << " bytes";
    }
}

TEST(PackageCrash, a_snapshot_copy_killed_at_any_point_restarts_to_a_complete_copy)
{
    for (auto const name : file_io::crash_points::PACKAGE_SNAPSHOT) {
        for (auto const& spec : passes_of(name, { 1, 2 })) {
            file_io::ScopedTempDir tmp;
            stdfs::create_directories(tmp.path() / "source" / "attachments");
            file_io::put_file(tmp.path() / "source" / "TEMPLATE.md", "# T\n");
            file_io::put_file(tmp.path() / "source" / "attachments" / "a.bin", std::string(100'000, 'a'));
            auto const killed = run_package_driver("snapshot", tmp.path(), spec);
            // The second pass of a point the first copy skips is not reached.
            if (killed.code() == 0)
                continue;
            ASSERT_EQ(killed.signal(), SIGKILL) << spec;
            ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << spec;
            auto const broker = tmp.path() / "data" / "template-package-broker";
            EXPECT_EQ(files_below(broker / "snapshots" / "snap" / std::string(64, 'a')), files_below(tmp.path() / "source")) << spec;
            for (auto const& entry : stdfs::directory_iterator(broker / "managed")) {
                if (entry.path().extension() != ".json")
                    continue;
                auto const descriptor = nlohmann::json::parse(*file_io::default_fs().read_file(entry.path()), nullptr, false);
                EXPECT_TRUE(descriptor.is_object() && descriptor["snapshot_id"] == "snap") << spec << " " << entry.path();
            }
        }
    }
}

TEST(PackageCrash, a_staging_killed_at_any_point_leaves_nothing_staged_after_the_restart)
{
    for (auto const name : file_io::crash_points::PACKAGE_STAGING) {
        file_io::ScopedTempDir tmp;
        stdfs::create_directories(tmp.path() / "template");
        file_io::put_file(tmp.path() / "template" / "TEMPLATE.md", "# T\n");
        package_services_double::Services doubles;
        ASSERT_TRUE(template_package_broker::build_v2_archive(file_io::default_fs(),
            { tmp.path() / "template", tmp.path() / "package.zip", tmp.path() / "work", 1, {}, {}, nullptr }, doubles.services()));
        ASSERT_EQ(run_package_driver("stage", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        EXPECT_EQ(file_io::sorted_names_in(tmp.path() / "cache" / "template-package-broker" / "staged").size(), 1u) << name;
        ASSERT_EQ(run_package_driver("restart", tmp.path(), std::nullopt).code(), 0) << name;
        EXPECT_FALSE(stdfs::exists(tmp.path() / "cache" / "template-package-broker" / "staged")) << name;
    }
}

TEST(PackageCrash, an_install_recovery_killed_at_any_point_is_finished_by_the_next)
{
    namespace tpb = template_package_broker;
    std::string const ref = "install_" + std::string(32, 'c');
    for (auto const name : file_io::crash_points::INSTALL_RECOVERY) {
        file_io::ScopedTempDir tmp;
        stdfs::path const templates = tmp.path() / "templates";
        stdfs::create_directories(templates / tpb::install_backup_name("weekly", ref));
        stdfs::create_directories(templates / tpb::install_partial_name("weekly", ref) / "skills");
        file_io::put_file(templates / tpb::install_backup_name("weekly", ref) / "TEMPLATE.md", "old");
        file_io::put_file(templates / tpb::install_partial_name("weekly", ref) / "skills" / "SKILL.md", "new");
        file_io::put_file(templates / tpb::install_journal_name("weekly"),
            tpb::install_journal_text({ 1, "weekly", tpb::install_partial_name("weekly", ref), tpb::install_backup_name("weekly", ref), true }));
        ASSERT_EQ(run_package_driver("recover", tmp.path(), std::string(name)).signal(), SIGKILL) << name;
        ASSERT_EQ(run_package_driver("recover", tmp.path(), std::nullopt).code(), 0) << name;
        EXPECT_EQ(files_below(templates), (std::map<std::string, std::string> { { "weekly/TEMPLATE.md", "old" } })) << name;
        EXPECT_EQ(file_io::default_fs().list_dir(templates).value(), std::vector<std::string> { "weekly" }) << name;
    }
}

TEST(PackageCrash, without_a_crash_point_named_each_operation_runs_to_the_end)
{
    file_io::ScopedTempDir tmp;
    stdfs::create_directories(tmp.path() / "work");
    file_io::put_file(tmp.path() / "work" / "package.zip", "zip");
    EXPECT_EQ(run_package_driver("export", tmp.path(), std::nullopt).code(), 0);
    EXPECT_EQ(*file_io::default_fs().read_file(tmp.path() / "chosen" / "t.zip"), "zip");
}

} // namespace package_crash_test
