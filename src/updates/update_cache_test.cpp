/*
 * Tests the cache from both ends: which cached files check_update_cache accepts, and whether
 * writing one can leave a broken file behind. The first two tests put a known file in a temporary
 * directory and compare the answer, the log lines, the progress phase and whether the file
 * survives. The last two share cache_write_loop, which describes a complete partial-file write to
 * the step loop harness so that it can be run with faults.
 */
#include "updates/update_cache.h"
#include "updates/download_artifact.h"
#include "updates/file_digests.h"
#include "updates/update_seam_for_test.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace updates {
namespace {

// Sixteen bytes without the terminating NUL; the table rows below spell out 16 and 17, so a change
// here must be carried into them.
constexpr char CONTENT[] = "disk image bytes";

// Each row states what the metadata expects, and the same content is checked against it. A hit
// must keep the file and a miss must delete it.
TEST(UpdateCacheCheck, EachRuleOfTheCachedFile)
{
    std::string const md5 = md5_hex(CONTENT);
    std::string upper_md5 = md5;
    // The upper-case copy, wrapped in spaces in the first row, shows that expected digests are
    // trimmed and compared without regard to case.
    for (char& c : upper_md5)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // sizeof counts the terminating NUL, which is not part of the file, so one is taken off.
    auto const size = std::uint64_t(sizeof CONTENT - 1);
    // The SHA-256 is taken from a scratch file, because the function that yields it works on a
    // path.
    file_io::ScopedTempDir probe;
    file_io::put_file(probe.path() / "f", CONTENT);
    std::string const sha256 = file_digests(file_io::default_fs(), probe.path() / "f")->sha256;

    // `line` is the start of the expected log line, since some lines end in a path that differs on
    // each run.
    struct Row {
        ArtifactExpectations expected;
        bool hit;
        std::string line;
    };
    // Several rows give two expectations to pin their order: a wrong MD5 fails despite the right
    // size, and a wrong SHA-256 fails despite a right MD5 or the unverified permission. A blank
    // MD5 with size 0 counts as no expectation at all.
    for (Row const& row : {
             Row { { .md5 = " " + upper_md5 + " " }, true, "download_artifact_to_temp cache hit (md5 matched): " },
             Row { { .md5 = std::string(32, '0'), .size = size }, false,
                 "download_artifact_to_temp cache md5 mismatch, redownload required: expected=00000000000000000000000000000000 actual=" + md5 },
             Row { { .size = size }, true, "download_artifact_to_temp cache hit (size matched): 16 bytes path=" },
             Row { { .size = size + 1 }, false, "download_artifact_to_temp cache size mismatch, redownload required: expected=17 actual=16" },
             Row { { .size = 0, .allow_unverified_cache = true }, true,
                 "download_artifact_to_temp cache hit (no md5/size in metadata, skip checksum): " },
             Row { { .md5 = "  ", .size = 0 }, false, "download_artifact_to_temp cache bypassed (no md5/size and unverified cache disabled)" },
             Row { { .md5 = md5, .sha256 = std::string(64, 'a') }, false,
                 "download_artifact_to_temp cache sha256 mismatch, redownload required: expected=" + std::string(64, 'a') + " actual=" + sha256 },
             Row { { .sha256 = std::string(64, 'b'), .allow_unverified_cache = true }, false,
                 "download_artifact_to_temp cache sha256 mismatch, redownload required: expected=" },
             Row { { .sha256 = sha256 }, true, "download_artifact_to_temp cache hit (sha256 matched): " },
             Row { { .size = size, .sha256 = " " + sha256 + " " }, true, "download_artifact_to_temp cache hit (size matched): " },
         }) {
        // A new directory for each row, as a miss in one row deletes its file.
        file_io::ScopedTempDir dir;
        auto paths = update_cache_paths(dir.path(), "https://x/a.dmg", row.expected.md5);
        std::filesystem::create_directories(paths.directory);
        file_io::put_file(paths.final_path, CONTENT);
        // The progress is shared by the whole process, so without this reset the "downloaded"
        // phase of an earlier hit would make a later miss look wrong.
        set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
        testing::ScriptedUpdate scripted;
        auto answer = check_update_cache(file_io::default_fs(), scripted.seam(), paths, row.expected);
        EXPECT_EQ(answer.has_value(), row.hit) << row.line;
        EXPECT_EQ(std::filesystem::exists(paths.final_path), row.hit) << row.line;
        // Exactly one line per check, for hits and misses alike.
        ASSERT_EQ(scripted.logs.size(), 1u) << row.line;
        EXPECT_TRUE(scripted.logs[0].second.starts_with(row.line)) << scripted.logs[0].second;
        EXPECT_EQ(get_update_download_progress().phase, row.hit ? PHASE_DOWNLOADED : PHASE_IDLE);
        // The check works from the local file alone and must not reach for the network.
        EXPECT_TRUE(scripted.requests.empty());
    }
}

TEST(UpdateCacheCheck, NoCachedFileIsAQuietMissAndAnUnreadableOneIsDeleted)
{
    file_io::ScopedTempDir dir;
    auto paths = update_cache_paths(dir.path(), "https://x/a.dmg", std::nullopt);
    testing::ScriptedUpdate scripted;
    // Run before the directory or file exists: no answer, and no log line either.
    EXPECT_FALSE(check_update_cache(file_io::default_fs(), scripted.seam(), paths, { .md5 = "abc" }));
    EXPECT_TRUE(scripted.logs.empty());

    std::filesystem::create_directories(paths.directory);
    file_io::put_file(paths.final_path, CONTENT);
    // Wraps the real file system, so the steps that are not made to fail act on the actual file,
    // including the deletion checked at the end.
    file_io::FaultFs faults(file_io::default_fs());
    faults.fail_step(2, EIO); // the stat passes, the open fails
    // The digest "abc" is never compared, because the read fails first; the message must therefore
    // be the read failure and not a mismatch.
    EXPECT_FALSE(check_update_cache(faults, scripted.seam(), paths, { .md5 = "abc" }));
    ASSERT_EQ(scripted.error_logs().size(), 1u);
    EXPECT_TRUE(scripted.error_logs()[0].starts_with(
        "download_artifact_to_temp cache md5 read failed, redownload required: open file for md5 failed: "))
        << scripted.error_logs()[0];
    EXPECT_FALSE(std::filesystem::exists(paths.final_path));
}

// A transfer's partial file written, synced and made the cached file: the
// cached file is absent or the whole download, never zeros or a part.
file_io::StepLoop cache_write_loop()
{
    // Static because the returned lambdas use it after this function has ended. At 200,000 bytes
    // it takes at least four writes of up to 65,536 (three full ones and 3,392 left), so a fault
    // can fall between them.
    static std::string const bytes(200'000, 'd');
    auto const paths_in = [](std::filesystem::path const& root) { return update_cache_paths(root, "https://x/a.dmg", md5_hex(bytes)); };
    // Returns an empty string when all is well. A missing file is fine here, since a fault may
    // stop the write before the file appears. It reads through the default file system, so the
    // check itself does not pass through the `fs` handed to the operation.
    auto const cached_wrong = [=](std::filesystem::path const& root) -> std::string {
        auto const text = file_io::default_fs().read_file(paths_in(root).final_path);
        if (!text || *text == bytes)
            return "";
        return "the cached file holds " + std::to_string(text->size()) + " bytes of another content";
    };
    return {
        .prepare = [=](std::filesystem::path const& root) { std::filesystem::create_directories(paths_in(root).directory); },
        .operation = [=](file_io::Fs& fs, std::filesystem::path const& root) -> std::optional<std::string> {
            // Built on the `fs` handed in, so that opening, closing and finalizing go through the
            // same file system as the writes.
            DownloadPlace const place { fs, root };
            auto const paths = paths_in(root);
            auto const fd = open_update_partial(place, paths, false);
            if (!fd)
                return std::string("open failed");
            for (std::string_view rest = bytes; !rest.empty();) {
                auto const n = fs.write(*fd, rest.substr(0, 65'536));
                // Closes the descriptor before giving up, so that a failed run does not leak it.
                if (!n) {
                    (void)fs.close(*fd);
                    return std::string("write failed");
                }
                // Advances by the count actually written, so a short write continues from where it
                // stopped.
                rest.remove_prefix(*n);
            }
            // The partial must be closed successfully before it is finalized. Both failures report
            // the same text, which is among the allowed errors below.
            if (auto closed = close_update_partial(place, *fd); !closed)
                return std::string("finalize failed");
            auto const finalized = finalize_update_partial(place, paths);
            return finalized ? std::nullopt : std::optional<std::string>("finalize failed");
        },
        .recover = {},
        .after_power_cut = {},
        .invariant = cached_wrong,
        .allowed_errors = { "open failed", "write failed", "finalize failed" },
        .done = [=](std::filesystem::path const& root) -> std::string {
            // Stricter than the invariant: here an absent file is a failure too, and the content
            // must still be whole.
            if (!std::filesystem::exists(paths_in(root).final_path))
                return "no cached file";
            return cached_wrong(root);
        },
    };
}

TEST(UpdateCacheWrite, after_any_fault_the_cached_file_is_absent_or_whole)
{
    // Each entry returned describes one broken run, so all of them are reported instead of
    // stopping at the first.
    for (auto const& broken : file_io::run_step_loop(cache_write_loop()))
        ADD_FAILURE() << broken;
}

TEST(UpdateCacheWrite, every_flush_of_the_cache_write_is_needed)
{
    // An empty list is the pass. The comparison with an empty vector prints the entries if there
    // are any.
    EXPECT_EQ(file_io::unshown_flushes(cache_write_loop()), std::vector<std::string> {});
}

} // namespace
} // namespace updates
