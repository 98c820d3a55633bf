#pragma once

// How the benchmarks' bare web views answer a request of the page's scheme
// with an asset, the way the shell does: the body as a memory stream, the
// type and the page's policy as headers.
//
// pkg-config: webkit2gtk-4.1

#include "app/context/asset_response.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

namespace bench {

inline void reply_with_asset(WebKitURISchemeRequest* request, app_context::AssetResponse response)
{
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
    if (response.content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", response.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace bench
