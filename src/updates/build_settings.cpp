#include "updates/metadata_source.h"

namespace updates {

namespace {

std::optional<std::string> build_value(char const* value)
{
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

} // namespace

UpdateMetadataSettings build_update_metadata_settings()
{
    return UpdateMetadataSettings {
        .metadata_url = build_value(ORVEX_BUILD_UPDATE_METADATA_URL),
        .endpoint = build_value(ORVEX_BUILD_UPDATE_OSS_ENDPOINT),
        .bucket = build_value(ORVEX_BUILD_UPDATE_OSS_BUCKET),
        .key = build_value(ORVEX_BUILD_UPDATE_OSS_META_KEY),
    };
}

} // namespace updates
