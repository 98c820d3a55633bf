// The page origin's scheme: every request is answered by the shell's asset
// handler; other hosts of the scheme get nothing.
//
// pkg-config: webkit2gtk-4.1

#include "logging/log.h"
#include "platform/page_origin.h"
#include "platform/shell_state.h"

#include <libsoup/soup.h>

namespace platform {

namespace {

char const* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    // Only the phrase falls back; the status number still goes out as given, so 500 is sent as 500
    // with "Error".
    default:
        return "Error";
    }
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response)
{
    // The body moves into a heap string that the GBytes points at without copying. Its free
    // function deletes the string with the last reference, which may be after this function has
    // returned.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), reason_phrase(response.status));
    if (!response.content_type.empty())
        webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    // The header list replaces the response's own, so it names the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.content_type.empty())
        soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
    for (auto const& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The answer takes over the headers, so they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& state = *static_cast<Shell::State*>(data);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // Passing this check is what lets the substr below skip PAGE_ORIGIN: on a URI shorter than the
    // origin it would throw.
    if (!uri || !is_page_origin_uri(uri) || !state.context.assets) {
        finish(request, {.status = 404, .content_type = "text/plain", .body = "not found"});
        return;
    }
    // The path as it stands in the URI, still percent-encoded.
    std::string_view rest = std::string_view(uri).substr(PAGE_ORIGIN.size());
    // Cuts the query and fragment: "/app.js?v=1#top" becomes "/app.js". With neither present,
    // find_first_of gives npos and the whole path stays.
    rest = rest.substr(0, rest.find_first_of("?#"));
    SchemeResponse response = state.context.assets(rest);
    // A 404 is only logged here; the handler's own response still goes to the page.
    if (response.status == 404)
        logging::log_with_level(logging::NativeLevel::Error, "desktop-webview", "webview.asset_missing",
            "No embedded asset answers " + std::string(uri));
    finish(request, std::move(response));
}

} // namespace

void register_page_scheme(Shell::State& state)
{
    std::string scheme(PAGE_SCHEME);
    // The context keeps the address of state for later requests and has no destroy callback for
    // it, so state must outlive the requests.
    webkit_web_context_register_uri_scheme(state.web_context, scheme.c_str(), on_scheme_request, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
    // As a secure scheme its pages are not treated as insecure content, and as a CORS-enabled one
    // it may be the target of CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace platform
