// Prefetches the update image that the metadata at argv[1] names, into the
// update cache of the per-user temporary directory (TMPDIR), as the page's
// command does. Prints the path, or the error on standard error with exit 1.

#include "updates/prefetch.h"
#include "updates/update_state.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: update_download_driver METADATA_URL\n");
        return 2;
    }
    updates::set_resolved_update_source({ .meta_url = argv[1] });
    auto place = updates::update_download_place();
    auto path = place ? updates::prefetch_update_artifact_impl(*place)
                      : std::expected<std::filesystem::path, std::string>(std::unexpected(place.error()));
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().c_str());
        return 1;
    }
    std::printf("%s\n", path->c_str());
    return 0;
}
