/*
 * Forwards both directions to the shared base64 code with the same form, so encoded text can be
 * decoded again.
 */
#include "open_paths/base64url.h"

#include "base/base64.h"

namespace open_paths {

std::string base64url_encode(std::string_view bytes)
{
    return base::base64_encode(bytes, base::Base64Form::UrlSafeUnpadded);
}

std::expected<std::string, std::string> base64url_decode(std::string_view text)
{
    return base::base64_decode(text, base::Base64Form::UrlSafeUnpadded);
}

} // namespace open_paths
