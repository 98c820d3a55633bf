// The running-programs plugin: opens web, mail and telephone links and
// existing local paths with the system's default handler. Nothing else is
// started, so a page cannot run a program of its choosing.
//
// pkg-config: gio-2.0

#include "platform/shell_state.h"

namespace platform {

namespace {

bool is_openable_url(std::string_view target)
{
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
        if (target.size() > scheme.size() && g_ascii_strncasecmp(target.data(), scheme.data(), scheme.size()) == 0)
            return true;
    }
    return false;
}

void on_launched(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        responder->ok(nullptr);
        return;
    }
    responder->fail(std::string("cannot open: ") + (error ? error->message : "unknown error"));
    g_clear_error(&error);
}

OperationReply shell_open(OperationCall& call)
{
    auto const text = TRY(text_argument(call.in, "target"));
    std::string uri;
    if (is_openable_url(text)) {
        uri = text;
    } else if (g_path_is_absolute(text.c_str()) && g_file_test(text.c_str(), G_FILE_TEST_EXISTS)) {
        GFile* file = g_file_new_for_path(text.c_str());
        char* file_uri = g_file_get_uri(file);
        uri = file_uri;
        g_free(file_uri);
        g_object_unref(file);
    } else {
        return std::unexpected("only http, https, mailto and tel links and existing absolute paths can be opened");
    }
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched, new Responder(call.responder));
    return ANSWERED_LATER;
}

constexpr Operation OPENER[] = {
    {"plugin:shell|open", shell_open},
};

} // namespace

std::span<Operation const> opener_operations()
{
    return OPENER;
}

} // namespace platform
