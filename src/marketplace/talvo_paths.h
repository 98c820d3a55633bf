#pragma once

// The guards of every usage-service call that takes a path or headers from
// the page: path families, collection paths, the query test, the dot-segment
// rule shared by every Talvo allow-list, the template path allow-list and the
// template caller-header filter. Pure functions.

#include "identity/transport/caller_headers.h"
#include "net/http/http.h"

#include <string_view>

namespace auth_nemora {

// The family itself, or it followed by "/" or "?".
bool is_talvo_path_family(std::string_view path, std::string_view family);

// The collection itself, or it followed by "?".
bool is_talvo_collection_path(std::string_view path, std::string_view collection);

// A pair of the query whose form-decoded name is `name` exactly and whose
// decoded value is `expected` ignoring ASCII case. A fragment stays part of
// the last value.
bool talvo_query_parameter_equals(std::string_view path, std::string_view name, std::string_view expected);

// A backslash, or a piece of the path part (split at "/", "%2F" or "%5C" in
// either case) that is "." or "..", written plainly or with "%2e": such a
// path could climb out of its family once the service decodes it.
bool has_talvo_path_traversal(std::string_view path);

// Trimmed; "/api/talvo/template-icons" exactly, the six template families,
// or the shared-spaces collection; never a traversal.
bool is_allowed_nemora_talvo_template_path(std::string_view path);

// The sixteen caller headers the template and connector calls let through,
// under their trimmed names with trimmed values; blank entries and every
// other name dropped.
void apply_nemora_talvo_template_headers(net_http::Request& request, CallerHeaders const* headers);

} // namespace auth_nemora
