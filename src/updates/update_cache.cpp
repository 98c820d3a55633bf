/*
 * Decides whether a file already in the cache can stand in for a download. One primary check is
 * chosen in the order MD5, size, unverified permission, and a SHA-256 is then checked on top of
 * whichever was chosen. Every path past the first existence test ends in hit, which logs and sets
 * the progress, or in miss, which logs and deletes the file so that the next download starts
 * fresh.
 */
#include "updates/update_cache.h"

#include "base/string_utils.h"
#include "updates/file_digests.h"

namespace updates {

namespace {

// Blank text becomes none, so an MD5 of "  " counts as not given and the check falls through to
// the size.
std::optional<std::string> trimmed(std::optional<std::string> const& text)
{
    return text ? string_utils::non_empty_string(*text) : std::nullopt;
}

std::optional<std::filesystem::path> hit(UpdateSeam const& seam, UpdateCachePaths const& paths, std::string const& line)
{
    seam_info(seam, line);
    set_update_download_progress(PHASE_DOWNLOADED, 0, std::nullopt, 0);
    return paths.final_path;
}

// `error` selects the log level and nothing else; the file is unlinked either way. The unlink
// result is ignored, so a failed deletion still answers as a miss.
std::nullopt_t miss(file_io::Fs& fs, UpdateSeam const& seam, UpdateCachePaths const& paths, std::string const& line, bool error)
{
    if (error)
        seam_error(seam, line);
    else
        seam_info(seam, line);
    (void)fs.unlink(paths.final_path);
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> check_update_cache(file_io::Fs& fs, UpdateSeam const& seam, UpdateCachePaths const& paths,
    ArtifactExpectations const& expected)
{
    // Nothing to check and nothing to delete, so this leaves without a log line.
    if (!fs.stat(paths.final_path))
        return std::nullopt;
    std::string const where = paths.final_path.string();
    auto const md5 = trimmed(expected.md5);
    auto const sha256 = trimmed(expected.sha256);
    std::optional<std::uint64_t> const size = expected.size && *expected.size != 0 ? expected.size : std::nullopt;

    // One pass gives both digests, so the SHA-256 costs no second read.
    std::optional<std::expected<FileDigests, std::string>> digests;
    // Reads the file on first use and keeps the outcome, a failure included, so the MD5 and
    // SHA-256 checks together cost one read. With neither digest expected, the content is not
    // hashed at all.
    auto read_digests = [&]() -> std::expected<FileDigests, std::string> const& {
        if (!digests)
            digests = file_digests(fs, paths.final_path);
        return *digests;
    };

    std::string hit_line;
    // When an MD5 is given the size is not looked at, so a matching size cannot rescue a wrong
    // MD5.
    if (md5) {
        auto const& read = read_digests();
        if (!read)
            return miss(fs, seam, paths, "download_artifact_to_temp cache md5 read failed, redownload required: " + read.error(), true);
        // Hex digests may come in upper or lower case, hence the comparison that ignores case.
        if (!string_utils::equals_ascii_case_insensitive(read->md5, *md5))
            return miss(fs, seam, paths,
                "download_artifact_to_temp cache md5 mismatch, redownload required: expected=" + *md5 + " actual=" + read->md5, true);
        hit_line = "download_artifact_to_temp cache hit (md5 matched): " + where;
    } else if (size) {
        auto actual = file_size_bytes(fs, paths.final_path);
        if (!actual)
            return miss(fs, seam, paths, "download_artifact_to_temp cache size read failed, redownload required: " + actual.error(), true);
        if (*actual != *size)
            return miss(fs, seam, paths,
                "download_artifact_to_temp cache size mismatch, redownload required: expected=" + std::to_string(*size)
                    + " actual=" + std::to_string(*actual),
                true);
        hit_line = "download_artifact_to_temp cache hit (size matched): " + std::to_string(*actual) + " bytes path=" + where;
    } else if (expected.allow_unverified_cache) {
        // Still subject to the SHA-256 check below, so the permission does not override a digest
        // that was given.
        hit_line = "download_artifact_to_temp cache hit (no md5/size in metadata, skip checksum): " + where;
    } else if (!sha256) {
        return miss(fs, seam, paths, "download_artifact_to_temp cache bypassed (no md5/size and unverified cache disabled)", false);
    } else {
        // The line is prepared before the digest is compared; it is logged just when the check
        // below passes.
        hit_line = "download_artifact_to_temp cache hit (sha256 matched): " + where;
    }

    // Runs after each branch above that did not already return, so a file with the right MD5 or
    // size is still deleted if its SHA-256 differs.
    if (sha256) {
        auto const& read = read_digests();
        if (!read)
            return miss(fs, seam, paths, "download_artifact_to_temp cache sha256 read failed, redownload required: " + read.error(), true);
        if (!string_utils::equals_ascii_case_insensitive(read->sha256, *sha256))
            return miss(fs, seam, paths,
                "download_artifact_to_temp cache sha256 mismatch, redownload required: expected=" + *sha256 + " actual="
                    + read->sha256,
                true);
    }
    return hit(seam, paths, hit_line);
}

} // namespace updates
