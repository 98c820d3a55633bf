// The package operations with crash points, run as a real process so a
// crash point can kill it. Each command works below <root>, laid out by the
// test: "export <root>" installs work/package.zip at chosen/t.zip; "snapshot
// <root>" copies the package tree source (entry mpr_staged) twice; "stage
// <root>" stages package.zip into cache; "restart <root>" does what the next
// start does and copies the snapshot once more when a source tree is there;
// "recover <root>" recovers the install journalled for <root>/templates/weekly.

#include "fs/fs.h"
#include "template_package_broker/export_file.h"
#include "template_package_broker/install_recovery.h"
#include "template_package_broker/managed_packages.h"
#include "template_package_broker/package_services_for_test.h"
#include "template_package_broker/snapshot_copy.h"

#include <cstdio>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;
namespace tpb = template_package_broker;

int report(tpb::Result<void> const& outcome)
{
    if (outcome)
        return 0;
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
}

tpb::Result<void> copy_staged(stdfs::path const& root)
{
    tpb::TemplatePackageBrokerState state;
    tpb::insert_managed(state, { root / "source",
                                   { "mpr_staged", "sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'd'), 3, 12, 2 },
                                   tpb::NEVER_EXPIRES - 1 });
    package_services_double::Services doubles;
    auto const copied = tpb::copy_snapshot(file_io::default_fs(), state, root / "data", { "mpr_staged", "snap", "t" }, doubles.services());
    if (!copied)
        return std::unexpected(copied.error());
    return {};
}

int run(std::string_view command, stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    if (command == "export")
        return report(tpb::export_file::atomic_install_file(fs, root / "work" / "package.zip", root / "chosen" / "t.zip", "export_r"));
    if (command == "snapshot") {
        if (int status = report(copy_staged(root)))
            return status;
        return report(copy_staged(root));
    }
    if (command == "stage") {
        tpb::TemplatePackageBrokerState state;
        package_services_double::Services doubles;
        auto const staged = tpb::verify_and_stage_v2_with_limits(fs, state, root / "cache", root / "package.zip", {}, doubles.services());
        return report(staged ? tpb::Result<void>() : std::unexpected(staged.error()));
    }
    if (command == "recover")
        return report(tpb::recover_install_transaction(fs, root / "templates" / "weekly"));
    if (command == "restart") {
        tpb::clear_package_work_areas(fs, root / "data", root / "cache");
        if (stdfs::exists(root / "source"))
            return report(copy_staged(root));
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return run(argv[1], argv[2]);
}
