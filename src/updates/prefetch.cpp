/*
 * Brings the first artifact of the current release to a local path. Control runs in a straight
 * line from the metadata URL through its text and the parsed release to the artifact, and the
 * first step that fails ends the run with its message. The download progress is shared state: the
 * asynchronous entry point reads its phase to decide whether to start, and reports its failures
 * through it.
 */
#include "updates/prefetch.h"

#include "base/string_utils.h"
#include "fs/private_temp_dir.h"
#include "updates/artifact_source.h"
#include "updates/metadata_source.h"
#include "updates/release_metadata.h"

#include <thread>

namespace updates {

std::expected<DownloadPlace, std::string> update_download_place()
{
    auto dir = file_io::per_user_temp_dir();
    if (!dir)
        return std::unexpected("update download directory unavailable: " + dir.error());
    return DownloadPlace { file_io::default_fs(), std::move(*dir) };
}

std::expected<std::filesystem::path, std::string> resolve_or_download_artifact(std::string_view metadata_url,
    std::string_view artifact, ArtifactExpectations const& expected, DownloadPlace const& place, UpdateSeam const& seam)
{
    ArtifactSource source = artifact_source(metadata_url, artifact);
    if (auto const* local = std::get_if<LocalArtifact>(&source))
        return local->path;
    // std::get throws if the source is not a RemoteArtifact, so a further kind of source needs its
    // own branch above.
    return download_artifact_to_temp(std::get<RemoteArtifact>(source).url, expected, place, seam);
}

std::expected<std::filesystem::path, std::string> prefetch_update_artifact_impl(DownloadPlace const& place, UpdateSeam const& seam)
{
    // Clears what an earlier run left behind. After an asynchronous start this also replaces the
    // queued phase, so another start is accepted until a busy phase is set again.
    set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
    auto url = active_update_metadata_url(seam);
    if (!url)
        return std::unexpected(std::move(url.error()));
    seam_info(seam, "prefetch_update_artifact start metadata_url=" + *url);
    auto text = fetch_remote_text(*url, seam);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto metadata = read_release_metadata(*text);
    if (!metadata)
        return std::unexpected("parse update metadata failed: " + metadata.error());
    LocalReleaseArtifact const* first = metadata->artifacts.empty() ? nullptr : &metadata->artifacts.front();
    // The relative path is preferred to the file name. An empty artifact list and a first artifact
    // with neither end in the same error below.
    std::optional<std::string> const location = first ? (first->relative_path ? first->relative_path : first->file_name) : std::nullopt;
    if (!location)
        return std::unexpected(std::string("update metadata has no artifact path"));
    // A blank checksum becomes none, so it is not taken for a value to compare with.
    ArtifactExpectations const expected {
        .md5 = first->md5 ? string_utils::non_empty_string(*first->md5) : std::nullopt,
        .size = first->size,
        .sha256 = first->sha256 ? string_utils::non_empty_string(*first->sha256) : std::nullopt,
        .allow_unverified_cache = true,
    };
    auto path = resolve_or_download_artifact(*url, *location, expected, place, seam);
    if (path)
        seam_info(seam, "prefetch_update_artifact success artifact=" + path->string());
    return path;
}

bool prefetch_update_artifact_async()
{
    // Two holds, as the page's contract has it: a second start at the same
    // moment only waits on the download guard and then finds the cache.
    std::string const phase = get_update_download_progress().phase;
    if (phase == PHASE_QUEUED || phase == PHASE_DOWNLOADING || phase == PHASE_INSTALLING)
        return false;
    // Set before the thread exists, so it cannot overwrite a phase that the thread sets.
    set_update_download_progress(PHASE_QUEUED, 0, std::nullopt, 0);
    try {
        std::thread([] {
            // Looked up on the thread, so a missing directory is reported the same way as a failed
            // prefetch.
            auto place = update_download_place();
            auto path = place ? prefetch_update_artifact_impl(*place)
                              : std::expected<std::filesystem::path, std::string>(std::unexpected(place.error()));
            // The caller has already been told true, so the log and the error phase are what show
            // this failure.
            if (!path) {
                log_update_error("prefetch_update_artifact async failed: " + path.error());
                set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
            }
        }).detach();
    } catch (std::system_error const& error) {
        // std::thread throws this when no thread can be started. The function still returns true,
        // with the phase at error.
        log_update_error(std::string("prefetch_update_artifact async failed: ") + error.what());
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
    }
    return true;
}

} // namespace updates
