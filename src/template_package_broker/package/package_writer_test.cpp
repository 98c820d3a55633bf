/*
 * Runs the package writer on real files in temporary directories and checks what comes out.
 * PackageTree builds a sample tree that several tests extend with a link, a FIFO, an oversized
 * file or a dependency manifest. Zips are compared byte for byte, read back entry by entry and
 * passed through verify_and_extract, while inventories are checked by path, size, digest and
 * error. The ratio rule and the path rules have tables of cases of their own.
 */
#include "template_package_broker/package/package_writer.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/package/zip_entries_for_test.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace package_writer_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

using zip_entries_for_test::read_back;

// `tmp` is declared before `root`, which is derived from it. The tree lies in `package` below it,
// so tests can put archives beside the tree without changing its contents. The empty directory is
// there to show that it yields no entry.
struct PackageTree {
    file_io::ScopedTempDir tmp;
    stdfs::path root = tmp.path() / "package";

    PackageTree()
    {
        stdfs::create_directories(root / "attachments");
        stdfs::create_directories(root / "empty");
        file_io::put_file(root / "TEMPLATE.md", "---\ntitle: T\n---\n");
        // A megabyte of zeros deflates far past 100:1, which forces the second pass in each zip
        // made from this tree.
        file_io::put_file(root / "attachments" / "zeros.bin", std::string(1'048'576, '\0'));
        file_io::put_file(root / "attachments" / "a.txt", "some attachment text");
        file_io::put_file(root / "b.txt", "b");
        file_io::put_file(root / "manifest.json", "{}");
    }
};

TEST(PackageWriter, the_zip_is_sorted_uniform_deterministic_and_stores_what_deflates_too_well)
{
    PackageTree tree;
    auto const first = tree.tmp.path() / "first.zip";
    auto const second = tree.tmp.path() / "second.zip";
    ASSERT_EQ(write_package_zip_file(file_io::default_fs(), tree.root, first), Result<void>());
    ASSERT_EQ(write_package_zip_file(file_io::default_fs(), tree.root, second), Result<void>());
    // Equal bytes from two runs rule out a trace of the clock or of the temporary name used by the
    // rewrite.
    EXPECT_EQ(*file_io::default_fs().read_file(first), *file_io::default_fs().read_file(second));
    EXPECT_EQ(file_io::sorted_names_in(tree.tmp.path()), (std::vector<std::string> { "first.zip", "package", "second.zip" }))
        << "the ratio-safe rewrite leaves nothing behind";

    auto const entries = read_back(first);
    std::vector<std::string> names;
    for (auto const& entry : entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.mode, std::optional<std::uint32_t>(0100644)) << entry.name;
        // Method 0 is stored and 8 is deflate. Only the zeros pass the ratio; the one byte of
        // `b.txt` stays deflated although deflating gains nothing there.
        EXPECT_EQ(entry.method, entry.name == "attachments/zeros.bin" ? 0 : 8) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string> { "TEMPLATE.md", "attachments/a.txt", "attachments/zeros.bin", "b.txt", "manifest.json" }));
    // Entry 2 was written anew as stored and entry 1 copied as compressed bytes, so both ways
    // through copy_entry are read back.
    EXPECT_EQ(entries[2].data, std::string(1'048'576, '\0'));
    EXPECT_EQ(entries[1].data, "some attachment text");
    auto const bytes = *file_io::default_fs().read_file(first);
    // Bytes 10 to 13 of a zip's first local header are the DOS time and date, low byte first. The
    // time is 0 and the date 0x0021: year 1980 + 0, month 1, day 1. The explicit length keeps the
    // zero bytes in the expected string.
    EXPECT_EQ(bytes.substr(10, 4), std::string("\0\0\x21\0", 4)) << "1980-01-01 00:00:00";

    EXPECT_EQ(write_package_zip_file(file_io::default_fs(), tree.root, first), fail(STAGE_FAILED)) << "the archive must not exist";
}

TEST(PackageWriter, only_an_entry_past_100_to_1_is_stored)
{
    struct Case {
        std::uint64_t size;
        std::uint64_t compressed;
        bool stored;
    };
    // The pairs step over the limit by one byte, and a compressed size of 0 counts as 1. In the
    // last pair UINT64_MAX / 100 times 100 ends 15 below UINT64_MAX, so the size is larger and the
    // entry is flagged; with one more compressed byte the product no longer fits.
    for (auto const& [size, compressed, stored] : std::vector<Case> {
             { 100, 1, false }, { 101, 1, true }, { 100, 0, false }, { 101, 0, true }, { 104'857'600, 1'048'576, false },
             { 104'857'601, 1'048'576, true }, { 0, 0, false },
             // 100 times this no longer fits in 64 bits: never flagged
             { UINT64_MAX, UINT64_MAX / 100 + 1, false }, { UINT64_MAX, UINT64_MAX / 100, true } })
        EXPECT_EQ(write_package_zip::deflates_too_well(size, compressed), stored) << size << " from " << compressed;
}

TEST(PackageWriter, links_and_special_files_are_refused)
{
    PackageTree linked;
    // The target is looked up from `attachments`, where there is no `b.txt`. The dangling link is
    // still reported as a link, because the walk looks at the link itself.
    stdfs::create_symlink("b.txt", linked.root / "attachments" / "link");
    EXPECT_EQ(write_package_zip_file(file_io::default_fs(), linked.root, linked.tmp.path() / "p.zip"), fail(SYMLINK_FORBIDDEN));
    PackageTree fifo;
    // Nothing writes to this FIFO, so a plain blocking open would hang; the walk refuses it by
    // type before opening it.
    ASSERT_EQ(::mkfifo((fifo.root / "pipe").c_str(), 0600), 0);
    std::vector<TemplatePackageFile> list;
    EXPECT_EQ(collect_package_files_inner(file_io::default_fs(), fifo.root, fifo.root, list, InventoryMode::Plain), fail(NON_REGULAR_FILE));
}

TEST(PackageWriter, the_inventory_lists_files_with_digests_and_refuses_large_ones)
{
    PackageTree tree;
    std::vector<TemplatePackageFile> list;
    ASSERT_EQ(collect_package_files_inner(file_io::default_fs(), tree.root, tree.root, list, InventoryMode::Plain), Result<void>());
    // The inventory comes in listing order, so it is sorted before entries are picked by index.
    std::sort(list.begin(), list.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    // Four of the tree's five files, as `manifest.json` is left out.
    ASSERT_EQ(list.size(), 4u);
    // 17 is the length of the three lines with their newlines: 4 + 9 + 4.
    EXPECT_EQ(list[0], (TemplatePackageFile { "TEMPLATE.md", 17, sha256_digest("---\ntitle: T\n---\n") }));
    EXPECT_EQ(list[3].path, "b.txt");

    file_io::put_file(tree.root / ".template-import-baseline.json", "{}");
    // One byte past the 65,536 cap. ImportArtifacts refuses the file, while Plain, which knows
    // only the general limit, lists it further down.
    file_io::put_file(tree.root / "template-import-source.json", std::string(65'537, ' '));
    list.clear();
    EXPECT_EQ(collect_package_files_inner(file_io::default_fs(), tree.root, tree.root, list, InventoryMode::ImportArtifacts),
        fail(FILE_TOO_LARGE));
    list.clear();
    EXPECT_EQ(collect_package_files_inner(file_io::default_fs(), tree.root, tree.root, list, InventoryMode::Plain), Result<void>());

    PackageTree large;
    int const fd = ::open((large.root / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Extending the file sets its size to one byte past the limit without writing that much data.
    ASSERT_EQ(::ftruncate(fd, 157'286'401), 0);
    ::close(fd);
    list.clear();
    EXPECT_EQ(collect_package_files_inner(file_io::default_fs(), large.root, large.root, list, InventoryMode::Plain), fail(FILE_TOO_LARGE));
}

// Paths joined as the walk descends must be the ones taken apart from the
// root: composed, checked per component, depth-limited, from a start below
// the root as well.
TEST(PackageWriter, inventory_paths_are_the_package_paths_of_the_files)
{
    // Fifteen directories, so a file in the last one is at level sixteen, the deepest that passes.
    std::string const deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15";
    struct Case {
        char const* what;
        std::string file;
        // The directory to start from, relative to the root; empty means the root itself.
        std::string start;
        Result<std::vector<std::string>> outcome;
    };
    // The bytes CC 81 are a combining acute accent, which together with the `e` before it becomes
    // the single character C3 A9. The last case has no prefix and goes through
    // relative_package_path, yet has to give a path relative to the root.
    std::vector<Case> const cases {
        { "nested ASCII", "attachments/x/y.txt", "", std::vector<std::string> { "attachments/x/y.txt" } },
        { "decomposed name composed", "attachments/e\xCC\x81/caf\x65\xCC\x81.md", "",
            std::vector<std::string> { "attachments/\xC3\xA9/caf\xC3\xA9.md" } },
        { "sixteen levels", deep + "/f.txt", "", std::vector<std::string> { deep + "/f.txt" } },
        { "seventeen levels", deep + "/d16/f.txt", "", fail(PATH_DEPTH_EXCEEDED) },
        { "reserved name", "attachments/CON.txt", "", fail(PATH_INVALID) },
        { "name ending in a dot", "attachments/x./y.txt", "", fail(PATH_INVALID) },
        { "invalid UTF-8", "attachments/\xFF.txt", "", fail(PATH_INVALID) },
        { "started below the root", "attachments/x/e\xCC\x81.txt", "attachments",
            std::vector<std::string> { "attachments/x/\xC3\xA9.txt" } },
    };
    for (auto const& c : cases) {
        // Each case gets a fresh directory, so a name refused in one cannot fail the next.
        file_io::ScopedTempDir tmp;
        auto const root = tmp.path() / "package";
        stdfs::create_directories((root / c.file).parent_path());
        file_io::put_file(root / c.file, "x");
        std::vector<TemplatePackageFile> list;
        auto const walked = collect_package_files_inner(
            file_io::default_fs(), root, c.start.empty() ? root : root / c.start, list, InventoryMode::Plain);
        Result<std::vector<std::string>> paths = std::vector<std::string> {};
        if (!walked)
            paths = std::unexpected(walked.error());
        else
            for (auto const& file : list)
                paths->push_back(file.path);
        // Only the start of the error is compared, so it may carry more text after the code. `ok`
        // stands in when the walk succeeded, which then shows as a failed comparison.
        if (!c.outcome)
            EXPECT_EQ(paths ? std::string("ok") : paths.error().substr(0, c.outcome.error().size()), c.outcome.error()) << c.what;
        else
            EXPECT_EQ(paths, c.outcome) << c.what;
    }
}

TEST(PackageWriter, a_package_written_from_its_inventory_passes_verification)
{
    PackageTree tree;
    // Added before the inventory is taken, so that it is listed and digested like the other files.
    file_io::put_file(tree.root / "template-dependencies.json", std::string(DEFAULT_DEPENDENCY_MANIFEST));
    std::vector<TemplatePackageFile> files;
    ASSERT_EQ(collect_package_files_inner(file_io::default_fs(), tree.root, tree.root, files, InventoryMode::Plain), Result<void>());
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    TemplatePackageManifestV2 manifest;
    manifest.files = files;
    manifest.package_digest = *canonical_package_digest(files, 1);
    // Takes the place of the `{}` from PackageTree. The digests stay right because the inventory
    // does not cover this file.
    file_io::put_file(tree.root / "manifest.json", *write_manifest(manifest));
    auto const archive = tree.tmp.path() / "package.zip";
    ASSERT_EQ(write_package_zip_file(file_io::default_fs(), tree.root, archive), Result<void>());
    // The dependency check is a stub that accepts whatever it is given, so the test says nothing
    // about dependency proofs.
    PackageVerifiers const verifiers { {}, {}, [](DependencyProofs const&) -> Result<void> { return {}; } };
    auto const verified = verify_and_extract(file_io::default_fs(), archive, tree.tmp.path() / "verify", {}, verifiers);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->package_digest, manifest.package_digest);
    // Five, although the zip has six entries: `manifest.json` is not counted.
    EXPECT_EQ(verified->file_count, files.size());
}

} // namespace package_writer_test
