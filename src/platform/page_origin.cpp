/*
 * Decides whether a call comes from the shell's own page, by comparing the message and the
 * document's URI with fixed values.
 */
#include "platform/page_origin.h"

namespace platform {

bool is_page_origin_uri(std::string_view uri)
{
    if (!uri.starts_with(PAGE_ORIGIN))
        return false;
    std::string_view rest = uri.substr(PAGE_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_trusted_caller(PageMessage const& message, std::string_view shell_key, std::string_view document_uri)
{
    // An empty shell key refuses every call; otherwise a message with an empty key would match it.
    return !shell_key.empty() && message.key == shell_key && message.is_top_frame && message.origin == PAGE_ORIGIN
        && is_page_origin_uri(document_uri);
}

} // namespace platform
