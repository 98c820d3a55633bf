// Every place the store reads a file it expects to be a regular one, with a
// FIFO, a socket or a device planted there instead: each answers its own
// refusal at once, and none waits for a writer that never comes. And with a
// file that grows once it was checked: none reads it whole.

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/connectors/preview.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/store_primitives.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <string>

namespace special_files_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;
using file_io::SpecialFile;

// Describes one connector whose package and snapshot digests are filler, 64 times 'a' and 64 times
// 'b'. The connector snapshot row repeats both in its file index, so the two agree and the check
// can get as far as the planted file.
std::string const CONNECTOR_MANIFEST = R"({"schema_version":1,"dependencies":[{"id":"dep_connector_a","kind":"connector",)"
                                       R"("display_name":"A","package_digest":"sha256:)"
    + std::string(64, 'a') + R"(","config_snapshot_path":"dependencies/dep_connector_a/config.snapshot.json",)"
    + R"("config_snapshot_digest":"sha256:)" + std::string(64, 'b') + R"("}]})";

// One row for each read under test: where to plant the file, how to trigger the read, and the
// error that must come back.
struct Site {
    char const* name;
    // Where the special file goes, below the template directory `dir`.
    std::string planted;
    // Returns the error text, or "<answered>" when the read succeeded, as error_of gives it.
    std::function<std::string(stdfs::path const& dir)> read;
    std::string refusal;
    // A digest reads the whole file whatever its size.
    bool capped = true;
};

// Turns results of different value types into one comparable string. The marker for success keeps
// an accepted file from being mistaken for a refusal.
std::string error_of(auto const& outcome) { return outcome ? std::string("<answered>") : std::string(outcome.error()); }

// The read functions keep a reference to the file system passed in, so that object must outlive
// the returned rows. The growth test relies on this to route each read through its own wrapper.
std::vector<Site> sites(file_io::Fs& fs = file_io::default_fs())
{
    // A local of this function, so the row that uses it copies it into its lambda; a reference
    // would dangle once the rows are returned.
    mcp_editable_config::TemplateMaintenanceIdentity const identity { "user", "company", 1 };
    return {
        { "instance record", "template-instance.json", [&](stdfs::path const& dir) { return error_of(native_instance_id(fs, dir)); },
            std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "maintenance marker", "marker.json",
            [&](stdfs::path const& dir) { return error_of(read_maintenance_marker(fs, dir / "marker.json")); },
            std::string(MAINTENANCE_RECOVERY_REQUIRED) },
        { "completion receipt", "../.t1.maintenance-completed.json",
            [&, identity](stdfs::path const& dir) {
                // The receipt lies beside the template directory, not in it. Its planted path
                // "../.t1.maintenance-completed.json" therefore fits only a directory named t1, as
                // both tests create.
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
                // Instance id and manifest text are the ones both tests write to the template, so
                // neither differs from the expected values before the manifest is replaced by the
                // planted file.
                return error_of(assert_connector_configuration_snapshot(fs, dir, "tinst_1", CONNECTOR_MANIFEST));
            },
            std::string(MANIFEST_INVALID) },
        { "local dependency manifest", "template-dependencies.json",
            [&](stdfs::path const& dir) {
                // The skill callback accepts everything, so a refusal has to come from reading the
                // manifest and not from a skill.
                return error_of(validate_local_dependencies(fs, dir, std::vector<TemplatePackageFile> {}, {},
                    [](stdfs::path const&, std::string_view, std::string_view, std::vector<std::string> const&) {
                        return Result<void>();
                    }));
            },
            std::string(MANIFEST_INVALID) },
        { "connector snapshot", "dependencies/dep_connector_a/config.snapshot.json",
            [&](stdfs::path const& dir) {
                // Lists the two files the manifest refers to, with matching digests; without them
                // the validation could fail on a missing entry before it opens the snapshot.
                PackageFileIndex const index {
                    { "dependencies/dep_connector_a/config.snapshot.json",
                        { "dependencies/dep_connector_a/config.snapshot.json", 2, "sha256:" + std::string(64, 'b') } },
                    { "dependencies/dep_connector_a/package.orvex-connector",
                        { "dependencies/dep_connector_a/package.orvex-connector", 1, "sha256:" + std::string(64, 'a') } },
                };
                // The callback reports success for the same reason: the only obstacle left is the
                // planted snapshot.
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
                // The archive limit is set to 1 MiB here, in line with the bound on bytes read
                // that the growth test puts on every capped row.
                return error_of(verify_and_extract(
                    fs, dir / "package.zip", dir / "out", ArchiveLimits { .max_compressed_bytes = 1'048'576 }, {}));
            },
            "template.package.invalid_zip" },
        { "file digest", "attachment.bin", [&](stdfs::path const& dir) { return error_of(sha256_file(fs, dir / "attachment.bin")); },
            std::string(STAGE_FAILED), false },
    };
}

// 4,194,304 bytes, four times the 1 MiB the growth test allows, so a reader that trusts the
// earlier size and reads to the end clearly exceeds the bound.
std::size_t const GROWTH = 4 << 20;

// Grows one file by GROWTH bytes right after its first check (a status query
// on its path or on a descriptor opened on it), and counts the bytes read.
class GrowingFs final : public file_io::FsWrapper {
public:
    // The path must already be in normal form: the overrides normalise the path they receive but
    // compare it with this one as it is.
    explicit GrowingFs(stdfs::path path)
        : FsWrapper(file_io::default_fs())
        , m_path(std::move(path))
    {
    }
    std::size_t bytes_read() const { return m_read; }

    base::Result<int> open(stdfs::path const& path, int flags, mode_t mode) override
    {
        auto opened = FsWrapper::open(path, flags, mode);
        // Remembers the descriptor so that a later fstat, which has no path, can be traced to the
        // watched file. Opening alone does not make the file grow.
        if (opened && path.lexically_normal() == m_path)
            m_opened.insert(*opened);
        return opened;
    }
    base::Result<void> close(int fd) override
    {
        // The system may give the same number to another file once it is closed; a stale entry
        // would make an fstat on that file trigger the growth.
        m_opened.erase(fd);
        return FsWrapper::close(fd);
    }
    base::Result<struct stat> lstat(stdfs::path const& path) override { return checked(FsWrapper::lstat(path), path); }
    base::Result<struct stat> stat(stdfs::path const& path) override { return checked(FsWrapper::stat(path), path); }
    base::Result<struct stat> fstat(int fd) override
    {
        // The status is taken before the file grows, so the caller is told the old size.
        auto looked = FsWrapper::fstat(fd);
        if (m_opened.contains(fd))
            grow();
        return looked;
    }
    base::Result<std::string> read_file(stdfs::path const& path) override
    {
        auto bytes = FsWrapper::read_file(path);
        // A failed read adds nothing; a successful one adds the full size, so an unbounded read of
        // the grown file shows up as at least 4,194,304.
        if (bytes)
            m_read += bytes->size();
        return bytes;
    }
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        auto got = FsWrapper::read(fd, buffer);
        // Adds what was actually delivered, not the buffer's size, so short reads and the end of
        // the file are counted correctly.
        if (got)
            m_read += *got;
        return got;
    }

private:
    // The caller's query has already run when its result arrives here as an argument. For the
    // empty file of the test it reports 0 bytes while the disk holds 4,194,304 by the time the
    // caller sees it.
    base::Result<struct stat> checked(base::Result<struct stat> looked, stdfs::path const& path)
    {
        if (path.lexically_normal() == m_path)
            grow();
        return looked;
    }
    void grow()
    {
        // Sets the flag and returns its old value, so the first check grows the file and later
        // ones leave it alone.
        if (std::exchange(m_grown, true))
            return;
        // Writes directly to the disk, not through this wrapper, so the growth is not counted as
        // reading. The temporary stream closes at the end of the statement, which puts the bytes
        // in the file before the check returns.
        std::ofstream(m_path, std::ios::app | std::ios::binary) << std::string(GROWTH, 'x');
    }

    stdfs::path m_path;
    std::set<int> m_opened;
    bool m_grown = false;
    std::size_t m_read = 0;
};

TEST(SpecialFiles, a_file_grown_after_its_check_is_refused_without_being_read_whole)
{
    for (std::size_t row = 0; row < sites().size(); ++row) {
        // The rows are built twice: the wrapper needs the planted path first, and the row's read
        // function then needs the wrapper. The index ties the two together.
        auto const planted_name = sites()[row].planted;
        file_io::ScopedTempDir tmp;
        auto const dir = tmp.path() / "templates" / "t1";
        stdfs::create_directories(dir / "dependencies" / "dep_connector_a");
        put_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        put_file(dir / "template-dependencies.json", CONNECTOR_MANIFEST);
        auto const planted = (dir / planted_name).lexically_normal();
        // Written last, since some rows plant over the instance record or the manifest created
        // just above.
        put_file(planted, "");
        GrowingFs fs(planted);
        auto const site = sites(fs)[row];
        if (!site.capped)
            continue;
        SCOPED_TRACE(site.name);
        auto const answer = site.read(dir);
        EXPECT_NE(answer, "<answered>");
        // 1 MiB plus one byte: the extra byte is enough to tell that a file is over the limit. The
        // count covers every file read through the wrapper, not only the one that grew.
        EXPECT_LE(fs.bytes_read(), std::size_t { 1'048'577 });
    }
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
            // Resolves the ".." of the completion receipt's row, so the file is planted beside t1.
            auto const planted = (dir / site.planted).lexically_normal();
            // Some rows target a file written just above, which has to make room for the special
            // one. Where nothing exists, remove simply returns false.
            stdfs::remove(planted);
            // GTEST_SKIP returns from the whole test, so the kinds after this one are not tried
            // either. The device comes last, after FIFO and socket have had their turn.
            if (!file_io::plant_special_file(planted, kind.kind))
                GTEST_SKIP() << "cannot make a " << kind.name << " here";
            std::string answer;
            // The time limit turns a read that blocks on the planted file into a failed
            // expectation.
            EXPECT_TRUE(file_io::returns_within([&] { answer = site.read(dir); }, std::chrono::seconds(5), planted));
            EXPECT_EQ(answer, site.refusal);
        }
    }
}

} // namespace special_files_test
