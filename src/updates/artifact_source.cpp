/*
 * Decides whether an artifact is downloaded or read locally, and names its place in the update
 * cache. artifact_source looks at the artifact's own form first and falls back on the metadata's
 * location through remote_relative or local_relative. The cache paths all grow from one key, taken
 * from the MD5 or else from the URL.
 */
#include "updates/artifact_source.h"

#include "base/percent_decode.h"
#include "base/string_utils.h"
#include "updates/file_digests.h"

namespace updates {

namespace {

bool is_http_url(std::string_view text)
{
    return text.starts_with("https://") || text.starts_with("http://");
}

std::string remote_relative(std::string_view metadata_url, std::string_view artifact)
{
    if (artifact.starts_with('/')) {
        std::size_t const scheme_end = metadata_url.find("://") + 3;
        std::size_t const host_end = metadata_url.find('/', scheme_end);
        return std::string(metadata_url.substr(0, host_end)) + std::string(artifact);
    }
    while (artifact.starts_with("./"))
        artifact.remove_prefix(2);
    return std::string(metadata_url.substr(0, metadata_url.rfind('/'))) + "/" + std::string(artifact);
}

std::filesystem::path local_relative(std::string_view metadata_path, std::string_view artifact)
{
    std::filesystem::path const relative(artifact);
    if (relative.is_absolute())
        return relative;
    std::filesystem::path parent = std::filesystem::path(metadata_path).parent_path();
    if (parent.empty())
        parent = ".";
    // From "/srv/meta/update.json", "release/a.dmg" becomes "/srv/release/a.dmg". From
    // "meta/update.json" the parent has no parent of its own, so it becomes "meta/release/a.dmg".
    if (artifact.starts_with("release/")) {
        std::filesystem::path const grandparent = parent.parent_path();
        return (grandparent.empty() ? parent : grandparent) / relative;
    }
    return parent / relative;
}

} // namespace

std::string file_url_path(std::string_view url)
{
    while (url.starts_with("file://"))
        url.remove_prefix(7);
    std::string text(url);
    // An escape cut short at the end is completed with "0" digits when what
    // is there is hex; everything else is the usual decoding.
    if (std::size_t const last = text.rfind('%'); last != std::string::npos && text.size() - last < 3) {
        std::string_view const digits = std::string_view(text).substr(last + 1);
        // "%4" becomes "%40", which decodes to "@". A lone "%" has no digits to object to, so it
        // becomes "%00" and decodes to a NUL byte; "%z" is left alone.
        if (digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
            text.append(3 - (text.size() - last), '0');
    }
    return base::percent_decode(text);
}

// The order matters: an artifact with its own scheme wins over the metadata's location, and only
// text without one is resolved against it.
ArtifactSource artifact_source(std::string_view metadata_url, std::string_view artifact)
{
    if (is_http_url(artifact))
        return RemoteArtifact { std::string(artifact) };
    if (artifact.starts_with("file://"))
        return LocalArtifact { file_url_path(artifact) };
    if (is_http_url(metadata_url))
        return RemoteArtifact { remote_relative(metadata_url, artifact) };
    return LocalArtifact { local_relative(metadata_url, artifact) };
}

std::string update_cache_key(std::string_view url, std::optional<std::string_view> md5)
{
    if (md5) {
        // A blank MD5 counts as none and falls through to the URL key. Lower-casing gives the same
        // key however the digest was written.
        if (auto trimmed = string_utils::non_empty_string(*md5))
            return "md5-" + string_utils::ascii_lower(*trimmed);
    }
    return "url-" + md5_hex(url);
}

UpdateCachePaths update_cache_paths(std::filesystem::path const& temporary_dir, std::string_view url,
    std::optional<std::string_view> md5)
{
    UpdateCachePaths paths;
    paths.directory = temporary_dir / UPDATE_CACHE_DIR_NAME;
    paths.key = update_cache_key(url, md5);
    // The ending is fixed, whatever the URL's own ending is.
    paths.final_path = paths.directory / (paths.key + ".dmg");
    paths.part_path = paths.final_path.string() + ".part";
    return paths;
}

} // namespace updates
