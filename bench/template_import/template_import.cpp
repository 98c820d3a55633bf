// The import journal against its floor, each pair in the same run:
//  - begin and commit of a package of 6,000 files and about 90 MiB (the
//    Gateway's checks answering at once): the archive copied and hashed,
//    hashed again, verified and extracted, inspected, owned and committed
//    through staging; beside the floor of copy and SHA-256 of the archive,
//    libzip extraction with SHA-256 of every file as it is written, and an
//    fsync of the tree (aim: at most 2x the floor's time, peak resident
//    growth at most the floor's + 64 MiB);
//  - a list page of 128 out of 10,000 operations beside a readdir of
//    ".imports" and reading 128 "operation.json" (aim: at most 1.5x), and
//    beside the same with the listing's checks made by bare system calls.
// An optional argument divides the sizes, for a quick run; a second one,
// "list", runs only the listing, for a profile of it alone, a third the
// number of its timed runs (5 unless given).

#include "common/file_timing.h"
#include "common/process_memory.h"
#include "common/zip_floor.h"
#include "fs/fs.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/template_inspection.h"
#include "template_package_broker/store/digest.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;

constexpr std::string_view BENCH_KEY = R"(["bench-user","bench-company"])";

std::map<std::string, std::string> import_files(std::size_t files, std::size_t total)
{
    std::mt19937_64 random(11);
    std::map<std::string, std::string> out;
    out["TEMPLATE.md"] = "---\ntitle: Bench\nprompt: go\n---\nbody\n";
    out["template-dependencies.json"] = std::string(DEFAULT_DEPENDENCY_MANIFEST);
    std::size_t const each = total / files;
    for (std::size_t i = 0; i < files; ++i) {
        std::string bytes(each, '\0');
        for (std::size_t at = 0; at + 8 <= each; at += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        out["attachments/" + std::to_string(i % 50) + "/" + std::to_string(i)] = std::move(bytes);
    }
    return out;
}

// The commit pipeline's file work, step for step as `import_commands::commit`
// does it (which needs a signed-in identity), with the Gateway's checks
// passing at once; the first failure is printed.
bool begin_and_commit(stdfs::path const& root, stdfs::path const& package)
{
    auto& fs = file_io::default_fs();
    PackageVerifiers const verifiers { {}, {}, [](DependencyProofs const&) -> Result<void> { return {}; } };
    auto const outcome = [&]() -> Result<ImportReceipt> {
        auto const begun = TRY(begin_import(fs, root, BENCH_KEY, package, 1));
        auto const source = TRY(source_path(fs, root, begun.operation_id, BENCH_KEY));
        TRY(sha256_file(fs, source));
        auto const area = source.parent_path() / "verification";
        TRY(verify_and_extract(fs, source, area, {}, verifiers, ExtractedTree::Discarded));
        auto const title = TRY(legacy_import::inspect_template(fs, area));
        TRY(legacy_import::assign_import_owner(fs, area, "bench-user"));
        return commit_import(fs, root, begun.operation_id, BENCH_KEY, area, title, 2, [] { return Result<void>(); });
    }();
    if (!outcome)
        std::fprintf(stderr, "import failed: %s\n", outcome.error().c_str());
    return outcome.has_value();
}

void copy_and_hash(stdfs::path const& from, stdfs::path const& to)
{
    int const in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bench_zip::write_hashed([in](std::vector<char>& buffer) { return ::read(in, buffer.data(), buffer.size()); },
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ::close(in);
}

// The extracted files are hashed while written out; the directories are
// synced after, as the commit's tree flush does.
void sync_directories(stdfs::path const& target)
{
    for (auto const& entry : stdfs::recursive_directory_iterator(target)) {
        if (!entry.is_directory())
            continue;
        int const fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
}

void floor_import(stdfs::path const& work, stdfs::path const& package)
{
    stdfs::create_directories(work);
    copy_and_hash(package, work / "source.zip");
    bench_zip::plain_extract(work / "source.zip", work / "tree");
    sync_directories(work / "tree");
}


// 10,000 operations written as the journal writes them, without the locks.
void seed_operations(stdfs::path const& root, std::size_t count)
{
    stdfs::create_directories(root / ".imports");
    for (std::size_t i = 0; i < count; ++i) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032zx", i);
        ImportOperation record;
        record.schema_version = 1;
        record.operation_id = std::string("import_") + hex;
        record.template_id = std::string("template-") + hex;
        record.template_instance_id = std::string("tinst_") + hex;
        record.identity_key = std::string(BENCH_KEY);
        record.state = "prepared";
        record.created_at = 1;
        auto const dir = root / ".imports" / record.operation_id;
        stdfs::create_directories(dir);
        bench_files::write_whole(dir / "operation.json", *operation_bytes(record));
    }
}

void floor_list(stdfs::path const& root)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir((root / ".imports").c_str());
    while (dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::size_t read = 0;
    for (auto const& name : names) {
        if (!name.starts_with("import_"))
            continue;
        (void)bench_files::read_whole(root / ".imports" / name / "operation.json");
        if (++read == 128)
            break;
    }
}

// The begin and commit row, printed; false when an import failed.
bool bench_import(stdfs::path const& dir, std::size_t divisor)
{
    // 6,000 files: a manifest listing 10,000 would pass its 1 MiB cap.
    auto const files = import_files(6'000 / divisor, 90u * 1024 * 1024 / divisor);
    auto const package = dir / "package.zip";
    bench_files::write_whole(package, crafted_zip::archive(crafted_zip::package_entries({ files })));

    bool ok = true;
    int run = 0;
    auto const fresh = [&](char const* name) { return dir / (std::string(name) + "-" + std::to_string(run++)); };
    double const floor = bench_files::best_seconds(2, [&] {
        auto const work = fresh("floor");
        floor_import(work, package);
        stdfs::remove_all(work);
    });
    double const measured = bench_files::best_seconds(2, [&] {
        auto const root = fresh("templates");
        stdfs::create_directories(root);
        ok &= begin_and_commit(root, package);
        stdfs::remove_all(root);
    });
    long const floor_peak = bench::resident_growth_kib([&] {
        auto const work = fresh("floor");
        floor_import(work, package);
        stdfs::remove_all(work);
    });
    long const measured_peak = bench::resident_growth_kib([&] {
        auto const root = fresh("templates");
        stdfs::create_directories(root);
        ok &= begin_and_commit(root, package);
        stdfs::remove_all(root);
    });
    std::printf("begin + commit of %zu files (archive %.0f MiB): %.3f s, floor (copy + SHA-256, libzip with SHA-256 of each file, "
                "fsync of the tree) %.3f s, ratio %.2f (aim <= 2); peak resident growth %.1f MiB, floor %.1f MiB "
                "(aim <= floor + 64)\n",
        files.size(), stdfs::file_size(package) / 1048576.0, measured, floor, measured / floor, measured_peak / 1024.0,
        floor_peak / 1024.0);
    return ok;
}

// The floor again with the checks the listing must make, each as one bare
// system call: the journal lock, every record opened in a walk that refuses
// links and looked at through its descriptor, the preparation lock looked
// for.
void floor_checked_list(stdfs::path const& root)
{
    auto const imports = root / ".imports";
    int const lock = ::open((imports / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    int const dir_fd = ::open(imports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    while (dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::string buffer;
    std::size_t read = 0;
    for (auto const& name : names) {
        if (!name.starts_with("import_"))
            continue;
        open_how how {};
        how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int const fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, (name + "/operation.json").c_str(), &how, sizeof how));
        struct stat st;
        ::fstat(fd, &st);
        buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
        (void)::read(fd, buffer.data(), buffer.size());
        ::close(fd);
        (void)::fstatat(dir_fd, (name + "/.preparation.lock").c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (++read == 128)
            break;
    }
    ::close(dir_fd);
    ::close(lock);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    bool const list_only = argc > 2 && std::string_view(argv[2]) == "list";
    int const list_runs = list_only && argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-import-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    bool ok = !list_only ? bench_import(dir, divisor) : true;

    auto const journal_root = dir / "journal";
    seed_operations(journal_root, 10'000 / divisor);
    double const list_floor = bench_files::best_seconds(list_runs, [&] { floor_list(journal_root); });
    double const list = bench_files::best_seconds(list_runs, [&] {
        auto const page = list_operations_page(file_io::default_fs(), journal_root, BENCH_KEY, std::nullopt);
        ok &= page && page->operations.size() == std::min<std::size_t>(128, 10'000 / divisor);
    });
    double const checked_floor = bench_files::best_seconds(list_runs, [&] { floor_checked_list(journal_root); });
    std::printf("list page of 128 from %zu operations: %.4f s, floor (readdir + 128 reads) %.4f s, ratio %.2f (aim <= 1.5)\n",
        std::size_t(10'000 / divisor), list, list_floor, list / list_floor);
    std::printf("  the same page beside readdir + the same checks in bare system calls + 128 reads: floor %.4f s, ratio %.2f\n",
        checked_floor, list / checked_floor);

    stdfs::remove_all(dir);
    if (!ok) {
        std::printf("FAILED: an import or a listing did not succeed\n");
        return 1;
    }
    return 0;
}
