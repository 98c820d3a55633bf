// The enterprise install against its floor, both in the same run: a
// replacing install of a package of 1,000 files and 96 MiB over an installed
// copy of the same size (connector acceptance and the service's recheck
// answering at once), beside one libzip extraction of the archive with
// SHA-256 of each file as it is written, one copy of that tree, an fsync of
// every file and directory of the copy, and the two renames of the swap
// (aim: at most 2.5x the floor's time). Random bytes keep the archive under
// the 100 MiB cap. Then the inspection of an installed copy of 10,000 small
// files beside one SHA-256 pass over the same files (aim: at most 2.5x): a
// package manifest listing more than about 6,000 would pass its 1 MiB cap,
// so the rest are added to the installed copy, which the inspection hashes
// and compares all the same. An optional argument divides the sizes, for a
// quick run.

#include "common/file_timing.h"
#include "common/zip_floor.h"
#include "fs/fs.h"
#include "template_package_broker/install/enterprise_install.h"
#include "template_package_broker/install/local_copy_inspection.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/store/store_primitives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// This one id names the installed directory under the root, the marker file, the grant, the guard
// and the request, so all of them must keep using it.
constexpr char const* INSTALL_BENCH_ID = "weekly";

// Writes two fixed files plus the given number of random attachments, so the tree holds files + 2
// entries. Each attachment gets total / files bytes with the remainder dropped: 96 MiB over 1,000
// files is 100,663 bytes each. With zero files the loop, and so the division, never runs.
void lay_out_package(stdfs::path const& root, std::size_t files, std::size_t total)
{
    // The fixed seed yields the same bytes on every run, so archives of equal sizes stay
    // comparable between runs.
    std::mt19937_64 random(17);
    stdfs::create_directories(root);
    bench_files::write_whole(root / "TEMPLATE.md", "---\ntitle: Bench\nprompt: go\n---\nbody\n");
    bench_files::write_whole(root / "template-dependencies.json", R"({"dependencies":[],"schema_version":1})");
    for (std::size_t i = 0; i < files; ++i) {
        std::string bytes(total / files, '\0');
        // Only whole 8-byte words are filled; a tail shorter than that stays zero. Of 100,663
        // bytes, 100,656 are random and 7 are zero.
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        // The remainder spreads the files over 40 folders, 25 in each at 1,000 files; file 41
        // lands in attachments/1/41.bin.
        auto const path = root / "attachments" / std::to_string(i % 40) / (std::to_string(i) + ".bin");
        stdfs::create_directories(path.parent_path());
        bench_files::write_whole(path, bytes);
    }
}

// The maintenance operation the install runs under, its marker at "active"
// again before every install.
struct InstallBench {
    // Holds the installed copy, its marker and the backups side by side, so two benches sharing
    // the id need separate roots.
    stdfs::path root;
    stdfs::path archive;
    // Must be set from the build's result before the first install, because request() takes both
    // digests from it.
    VerifiedPackage package;
    // The same doubles serve the archive's build and supply the verifiers for its install.
    package_services_double::Services doubles;

    // A hidden file beside the installed directory: for "weekly" it is .weekly.maintenance.json.
    stdfs::path marker() const { return root / (std::string(".") + INSTALL_BENCH_ID + ".maintenance.json"); }

    // Puts a fresh marker in place and reports whether the write succeeded. An install moves the
    // phase on through mark_phase, so this has to run before each one.
    bool reset_marker() const
    {
        auto& fs = file_io::default_fs();
        // With an error code the removal does not throw, and a marker that does not exist yet, as
        // before the first install, is no error.
        std::error_code ignored;
        stdfs::remove(marker(), ignored);
        // The operation id, instance id and operation appear in the marker, in its grant and again
        // in the guard of install(); change them together.
        NativeMaintenanceMarker active { 1, "maint_1", INSTALL_BENCH_ID, "tinst_bench", "install", "user", "company", "active",
            MaintenanceGrant { "maint_1", INSTALL_BENCH_ID, "tinst_bench", "install", "key", "token", "active", std::nullopt },
            std::nullopt };
        return write_maintenance_marker(fs, marker(), active, true).has_value();
    }

    // Built anew for each install from what is on disk. Over an existing copy it carries that
    // copy's path, text and modification time as the expected state; for a first install those
    // fields keep their defaults.
    EnterpriseInstallRequest request() const
    {
        auto& fs = file_io::default_fs();
        EnterpriseInstallRequest out { archive, INSTALL_BENCH_ID, package.package_digest, package.dependency_manifest_digest,
            nlohmann::json { { "authorUserId", "user" }, { "enterpriseCompanyId", "company" } } };
        auto const existing = root / INSTALL_BENCH_ID / "TEMPLATE.md";
        // A failed existence check counts as no copy instead of throwing.
        if (std::error_code ignored; stdfs::exists(existing, ignored)) {
            out.existing_file_path = existing;
            out.expected_template_markdown = fs.read_file(existing).value_or("");
            out.expected_modified_ms = file_modified_ms(fs, existing).value_or(0);
        }
        return out;
    }

    // Runs one install with the guard and services wired to this bench, prints an error if there
    // is one and returns success as a bool. The call to request() is inside, so its small reads
    // count towards the measured time.
    bool install()
    {
        auto& fs = file_io::default_fs();
        InstallGuardAccess const guard {
            .template_id = INSTALL_BENCH_ID,
            .operation = "install",
            .template_instance_id = "tinst_bench",
            .operation_id = "maint_1",
            .assert_current_identity = [] { return Result<void>(); },
            .checked_marker = [this] { return read_maintenance_marker(file_io::default_fs(), marker()); },
            .mark_phase = [this](std::string_view phase) -> Result<void> {
                // Starts from the marker on disk and changes nothing but the phase, so the ids and
                // the grant survive every step.
                auto current = TRY(read_maintenance_marker(file_io::default_fs(), marker()));
                current.phase = phase;
                return write_maintenance_marker(file_io::default_fs(), marker(), current, false);
            },
        };
        // Apart from the verifiers, the callbacks succeed without doing any work, which leaves the
        // time to the install's own file handling.
        EnterpriseInstallServices const services {
            .template_root = [this] { return Result<stdfs::path>(root); },
            .verifiers = doubles.services().verifiers,
            .accept_connector_packages = [](stdfs::path const&, bool) { return Result<void>(); },
            .remote_recheck = [] { return Result<void>(); },
            .preserve_import_artifacts = [](auto const&, auto const&, auto const&, auto const&) { return Result<void>(); },
        };
        auto const installed = install_downloaded_v2_package_with_metadata(fs, request(), guard, services);
        if (!installed)
            std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
        return installed.has_value();
    }

    // The replaced copies each install keeps as its backup.
    void remove_backups() const
    {
        // Matches by suffix alone, so anything else in the root ending in .backup would go too.
        // The installed copy and the marker do not match.
        for (auto const& entry : stdfs::directory_iterator(root))
            if (entry.path().filename().string().ends_with(".backup"))
                stdfs::remove_all(entry.path());
    }
};

// Flushes files and directories alike, since a directory's fsync is what makes the names in it
// durable.
void fsync_tree(stdfs::path const& dir)
{
    auto const sync = [](stdfs::path const& path, int flags) {
        int const fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    };
    for (auto const& entry : stdfs::recursive_directory_iterator(dir))
        sync(entry.path(), entry.is_directory() ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    // The recursive iterator yields only what lies below its starting directory, so the top one
    // needs its own sync.
    sync(dir, O_RDONLY | O_DIRECTORY);
}

// Serves both as the inspection's floor and as a counter: the digests are dropped and the number
// of regular files is returned.
std::size_t hash_files(stdfs::path const& dir)
{
    std::size_t hashed = 0;
    for (auto const& entry : stdfs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) {
            (void)bench_files::plain_sha256(entry.path(), 65'536);
            ++hashed;
        }
    return hashed;
}

} // namespace

int main(int argc, char** argv)
{
    // Zero, negative or non-numeric arguments all become 1, so the divisions below are safe from a
    // zero divisor. An argument of 10 gives 100 files and about 9.6 MiB.
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-install-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    std::size_t const files = 1'000 / divisor;
    lay_out_package(dir / "source", files, 96u * 1024 * 1024 / divisor);

    InstallBench bench;
    bench.root = dir / "templates";
    bench.archive = dir / "package.zip";
    stdfs::create_directories(bench.root);
    auto built = build_v2_archive(file_io::default_fs(), { dir / "source", bench.archive, dir / "work", 1, {}, {}, nullptr },
        bench.doubles.services());
    if (!built) {
        std::fprintf(stderr, "package build failed: %s\n", built.error().c_str());
        return 1;
    }
    // Has to come before the first install, whose request reads the digests from here.
    bench.package = *built;
    // The copy the measured installs replace, installed the same way.
    bool ok = bench.reset_marker() && bench.install();

    constexpr int RUNS = 3;
    // Larger than any real time, so the first run replaces it. If the first install has already
    // failed, the loop is skipped and this value is printed, followed by the failure line.
    double measured = 1e30;
    for (int run = 0; run < RUNS && ok; ++run) {
        // Clearing the last run's backup and resetting the marker stay outside the timed call.
        bench.remove_backups();
        ok &= bench.reset_marker();
        measured = std::min(measured, bench_files::seconds_of([&] { ok &= bench.install(); }));
    }

    auto const floor_root = dir / "floor";
    std::vector<char> buffer(65'536);
    stdfs::create_directories(floor_root);
    // The floor gets its own installed copy, so its first rename has a full tree to move aside
    // just as the measured install does.
    bench_files::plain_copy(bench.root / INSTALL_BENCH_ID, floor_root / INSTALL_BENCH_ID, buffer);
    // Flushed before timing starts, so that writes pending from this copy do not weigh on the
    // first timed fsync.
    fsync_tree(floor_root);
    double floor = 1e30;
    for (int run = 0; run < RUNS; ++run) {
        auto const extracted = floor_root / ".extracted";
        auto const partial = floor_root / ".partial";
        auto const backup = floor_root / ".backup";
        // The order is that of a durable swap: the new tree is complete and synced before it takes
        // the installed name, and the old one is moved away first because rename cannot replace a
        // non-empty directory.
        floor = std::min(floor, bench_files::seconds_of([&] {
            bench_zip::plain_extract(bench.archive, extracted, false);
            bench_files::plain_copy(extracted, partial, buffer);
            fsync_tree(partial);
            ::rename((floor_root / INSTALL_BENCH_ID).c_str(), backup.c_str());
            ::rename(partial.c_str(), (floor_root / INSTALL_BENCH_ID).c_str());
        }));
        // Both must be gone before the next run: a leftover backup would make its first rename
        // fail. The partial tree needs no removal, as the second rename has already consumed it.
        stdfs::remove_all(extracted);
        stdfs::remove_all(backup);
    }

    // The count adds TEMPLATE.md and the dependency manifest to the attachments. Missing the aim
    // shows only in the printed ratio; the exit status follows ok alone.
    std::printf("replacing install of %zu files (archive %.0f MiB) over a copy of the same size: %.3f s, floor (libzip "
                "extraction with SHA-256, tree copy, tree fsync, two renames) %.3f s, ratio %.2f (aim <= 2.5)\n",
        files + 2, stdfs::file_size(bench.archive) / 1048576.0, measured, floor, measured / floor);

    // A new install of many small files, then inspected as the page asks.
    InstallBench small;
    // A separate root, since both benches install under the same id. No copy exists here, so this
    // install replaces nothing.
    small.root = dir / "small-templates";
    small.archive = dir / "small.zip";
    stdfs::create_directories(small.root);
    std::size_t const small_files = 6'000 / divisor;
    // The total is an exact multiple of the count, so every attachment is 2,048 bytes.
    lay_out_package(dir / "small-source", small_files, small_files * 2'048);
    auto small_built = build_v2_archive(file_io::default_fs(),
        { dir / "small-source", small.archive, dir / "small-work", 1, {}, {}, nullptr }, small.doubles.services());
    if (!small_built) {
        std::fprintf(stderr, "package build failed: %s\n", small_built.error().c_str());
        return 1;
    }
    small.package = *small_built;
    ok &= small.reset_marker() && small.install();
    // Removed so that the inspection meets an installed copy with no maintenance marker beside it.
    stdfs::remove(small.marker());
    auto const copy = small.root / INSTALL_BENCH_ID;
    std::size_t const copy_files = 10'000 / divisor;
    // Counting starts from the files already installed. If those are just the 6,002 of the
    // package, 3,998 are added, named 6002 to 9999.
    for (std::size_t i = hash_files(copy); i < copy_files; ++i) {
        stdfs::create_directories(copy / "attachments" / "added");
        bench_files::write_whole(copy / "attachments" / "added" / std::to_string(i), std::string(2'048, 'x'));
    }
    // These answer at once with success or an empty list, keeping the comparison to the file work.
    recovery::InspectionServices const inspection {
        .connector = [](stdfs::path const&, std::string_view) { return Result<void>(); },
        .skill = [](stdfs::path const&, std::string_view, std::string_view, std::vector<std::string> const&) { return Result<void>(); },
        .verified_import_artifact_paths = [](stdfs::path const&, std::string const&, std::string const&)
            -> Result<std::vector<std::string>> { return std::vector<std::string> {}; },
    };
    double const hash_floor = bench_files::best_seconds(RUNS, [&] { hash_files(copy); });
    double const inspected = bench_files::best_seconds(RUNS, [&] {
        // The user and company are those given in the marker and the request's metadata. An error,
        // an absent copy and a state other than "complete" all count as failure; the last two
        // share one message.
        auto const seen = recovery::inspect_copy_with_mode(
            file_io::default_fs(), small.root, INSTALL_BENCH_ID, "user", "company", inspection, false);
        if (!seen || !*seen || (*seen)->state != "complete") {
            std::fprintf(stderr, "inspection failed: %s\n", seen ? "no complete copy" : seen.error().c_str());
            ok = false;
        }
    });
    std::printf("inspection of an installed copy of %zu files: %.4f s, floor (SHA-256 of every file) %.4f s, ratio %.2f "
                "(aim <= 2.5)\n",
        hash_files(copy), inspected, hash_floor, inspected / hash_floor);

    stdfs::remove_all(dir);
    if (!ok) {
        std::printf("FAILED: an install or an inspection did not succeed\n");
        return 1;
    }
    return 0;
}
