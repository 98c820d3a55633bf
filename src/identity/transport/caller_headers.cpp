/*
 * Copies the permitted part of a page's headers onto a request, and does nothing when the page
 * gave none.
 */
#include "identity/transport/caller_headers.h"

#include "base/string_utils.h"

namespace auth_nemora {

void apply_allowed_caller_headers(net_http::Request& request, CallerHeaders const* headers,
    std::span<std::string_view const> allowed)
{
    if (!headers)
        return;
    for (auto const& [name, value] : *headers) {
        std::string_view const trimmed_name = string_utils::trim(name);
        std::string_view const trimmed_value = string_utils::trim(value);
        if (trimmed_name.empty() || trimmed_value.empty())
            continue;
        for (std::string_view known : allowed) {
            if (string_utils::equals_ascii_case_insensitive(trimmed_name, known)) {
                // Entries are appended, so a header of the same name already on the request stays
                // beside the new one.
                request.headers.push_back({ std::string(trimmed_name), std::string(trimmed_value) });
                // Stopping at the first match adds an entry once even if the allowed list repeats
                // a name.
                break;
            }
        }
    }
}

} // namespace auth_nemora
