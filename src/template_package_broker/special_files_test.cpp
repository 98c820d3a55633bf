// Every place the store reads a file it expects to be a regular one, with a
// FIFO, a socket or a device planted there instead: each answers its own
// refusal at once, and none waits for a writer that never comes.

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/authoring_recovery.h"
#include "template_package_broker/connector_staging.h"
#include "template_package_broker/dependency_validation.h"
#include "template_package_broker/digest.h"
#include "template_package_broker/maintenance_markers.h"
#include "template_package_broker/package_verify.h"
#include "template_package_broker/preview.h"
#include "template_package_broker/store_primitives.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace special_files_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;
using file_io::SpecialFile;

std::string const CONNECTOR_MANIFEST = R"({"schema_version":1,"dependencies":[{"id":"dep_connector_a","kind":"connector",)"
                                       R"("display_name":"A","package_digest":"sha256:)"
    + std::string(64, 'a') + R"(","config_snapshot_path":"dependencies/dep_connector_a/config.snapshot.json",)"
    + R"("config_snapshot_digest":"sha256:)" + std::string(64, 'b') + R"("}]})";

struct Site {
    char const* name;
    // Where the special file goes, below the template directory `dir`.
    std::string planted;
    std::function<std::string(stdfs::path const& dir)> read;
    std::string refusal;
};

std::string error_of(auto const& outcome) { return outcome ? std::string("<answered>") : std::string(outcome.error()); }

std::vector<Site> sites()
{
    auto& fs = file_io::default_fs();
    mcp_editable_config::TemplateMaintenanceIdentity const identity { "user", "company", 1 };
    return {
        { "instance record", "template-instance.json", [&](stdfs::path const& dir) { return error_of(native_instance_id(fs, dir)); },
            std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "maintenance marker", "marker.json",
            [&](stdfs::path const& dir) { return error_of(read_maintenance_marker(fs, dir / "marker.json")); },
            std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "completion receipt", "../.t1.maintenance-completed.json",
            [&, identity](stdfs::path const& dir) {
                return error_of(completion_receipt(fs, dir.parent_path(), identity, "maint_1", "t1", "tinst_1"));
            },
            std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "authoring transaction", ".template-authoring-transaction.json",
            [&](stdfs::path const& dir) { return error_of(authoring_recovery_instance(fs, dir)); },
            std::string(AUTHORING_RECOVERY_REQUIRED) },
        { "connector description", "dependencies/dep_connector_a/resource.metadata.json",
            [&](stdfs::path const& dir) { return error_of(read_connector_description::read(fs, dir, "dep_connector_a")); },
            std::string(MANIFEST_INVALID) },
        { "staged dependency manifest", "template-dependencies.json",
            [&](stdfs::path const& dir) {
                return error_of(assert_connector_configuration_snapshot(fs, dir, "tinst_1", CONNECTOR_MANIFEST));
            },
            std::string(MANIFEST_INVALID) },
        { "local dependency manifest", "template-dependencies.json",
            [&](stdfs::path const& dir) {
                return error_of(validate_local_dependencies(fs, dir, std::vector<TemplatePackageFile> {}, {},
                    [](stdfs::path const&, std::string_view, std::string_view, std::vector<std::string> const&) {
                        return Result<void>();
                    }));
            },
            std::string(MANIFEST_INVALID) },
        { "connector snapshot", "dependencies/dep_connector_a/config.snapshot.json",
            [&](stdfs::path const& dir) {
                PackageFileIndex const index {
                    { "dependencies/dep_connector_a/config.snapshot.json",
                        { "dependencies/dep_connector_a/config.snapshot.json", 2, "sha256:" + std::string(64, 'b') } },
                    { "dependencies/dep_connector_a/package.orvex-connector",
                        { "dependencies/dep_connector_a/package.orvex-connector", 1, "sha256:" + std::string(64, 'a') } },
                };
                return error_of(validate_dependency_manifest_with_proofs(fs, CONNECTOR_MANIFEST, index, dir,
                    [](stdfs::path const&, std::string_view) { return Result<void>(); }, {}, nullptr));
            },
            std::string(MANIFEST_INVALID) },
        { "staged package manifest", "manifest.json",
            [&](stdfs::path const& dir) {
                return error_of(preview::preview(fs, dir, "sha256:" + std::string(64, 'a'), "dep_connector_a", {}));
            },
            std::string(MANIFEST_INVALID) },
        { "staged package file", "dependencies/dep_connector_a/SKILL.md",
            [&](stdfs::path const& dir) {
                return error_of(preview::read_staged_file(fs, dir, { "dependencies/dep_connector_a/SKILL.md", 0, "" }));
            },
            std::string(REF_INVALID) },
        { "package archive", "package.zip",
            [&](stdfs::path const& dir) {
                return error_of(verify_and_extract(fs, dir / "package.zip", dir / "out", ArchiveLimits {}, {}));
            },
            "template.package.invalid_zip" },
        { "file digest", "attachment.bin", [&](stdfs::path const& dir) { return error_of(sha256_file(fs, dir / "attachment.bin")); },
            std::string(STAGE_FAILED) },
    };
}

TEST(SpecialFiles, each_read_site_refuses_a_fifo_socket_or_device_without_waiting)
{
    struct Kind {
        char const* name;
        SpecialFile kind;
    };
    for (auto const& kind : { Kind { "fifo", SpecialFile::Fifo }, Kind { "socket", SpecialFile::Socket },
             Kind { "device", SpecialFile::Device } }) {
        for (auto const& site : sites()) {
            SCOPED_TRACE(std::string(site.name) + " holding a " + kind.name);
            file_io::ScopedTempDir tmp;
            auto const dir = tmp.path() / "templates" / "t1";
            stdfs::create_directories(dir / "dependencies" / "dep_connector_a");
            put_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
            put_file(dir / "template-dependencies.json", CONNECTOR_MANIFEST);
            auto const planted = (dir / site.planted).lexically_normal();
            stdfs::remove(planted);
            if (!file_io::plant_special_file(planted, kind.kind))
                GTEST_SKIP() << "cannot make a " << kind.name << " here";
            std::string answer;
            EXPECT_TRUE(file_io::returns_within([&] { answer = site.read(dir); }, std::chrono::seconds(5), planted));
            EXPECT_EQ(answer, site.refusal);
        }
    }
}

} // namespace special_files_test
