// The clipboard plugin: plain text on the system clipboard.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

namespace platform {

namespace {

void on_text(GtkClipboard*, gchar const* text, gpointer data)
{
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    if (text)
        responder->ok(text);
    else
        responder->ok(nullptr);
}

} // namespace

void run_clipboard_operation(std::string const& operation, nlohmann::json const& args, Responder responder)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (operation == "clipboard.write_text") {
        auto text = args.find("text");
        if (text == args.end() || !text->is_string())
            return responder.fail("clipboard.write_text needs a text \"text\"");
        std::string value = text->get<std::string>();
        gtk_clipboard_set_text(clipboard, value.c_str(), static_cast<gint>(value.size()));
        gtk_clipboard_store(clipboard);
        return responder.ok(nullptr);
    }
    if (operation == "clipboard.read_text") {
        gtk_clipboard_request_text(clipboard, on_text, new Responder(std::move(responder)));
        return;
    }
    responder.fail("unknown operation " + operation);
}

} // namespace platform
