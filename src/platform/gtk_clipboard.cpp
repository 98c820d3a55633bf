// The clipboard plugin: text, HTML and pictures on the system clipboard.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

namespace platform {

namespace {

// Serves the clipboard operations in the table at the bottom, all on the one CLIPBOARD selection.
// Writes and the clear reply from the handler itself, while reads only start a request: a heap
// object with the responder travels through GTK as callback data, and the callback answers and
// frees it. HTML stays in a heap object of this program and is served at each paste, until GTK
// drops the content.
enum Target : guint { HTML, TEXT };

GtkClipboard* system_clipboard()
{
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Holds the view's label and not a pointer to it, since the view may be gone before the picture
// arrives. The state must outlive the request.
struct ImageRequest {
    Shell::State* state;
    std::string owner;
    Responder responder;
};

void on_text(GtkClipboard*, gchar const* text, gpointer data)
{
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    responder->ok(text ? nlohmann::json(text) : nlohmann::json(nullptr));
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data)
{
    std::unique_ptr<ImageRequest> request(static_cast<ImageRequest*>(data));
    View* owner = request->state->view(request->owner);
    // A missing picture and a vanished view both answer null: without a view the new resource
    // would have no owner.
    if (!pixbuf || !owner)
        return request->responder.ok(nullptr);
    request->responder.ok(add_resource(*request->state, *owner, image_of(pixbuf)));
}

// The HTML and its plain-text stand-in, served to whoever pastes.
struct HtmlContent {
    std::string html;
    std::string text;
};

// Runs for each paste request, so it only borrows the content; forget_html is what frees it.
void serve_html(GtkClipboard*, GtkSelectionData* selection, guint target, gpointer data)
{
    auto const& content = *static_cast<HtmlContent*>(data);
    if (target == HTML)
        gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
            reinterpret_cast<guchar const*>(content.html.data()), static_cast<gint>(content.html.size()));
    else
        gtk_selection_data_set_text(selection, content.text.data(), static_cast<gint>(content.text.size()));
}

void forget_html(GtkClipboard*, gpointer data)
{
    delete static_cast<HtmlContent*>(data);
}

OperationReply read_text(OperationCall& call)
{
    gtk_clipboard_request_text(system_clipboard(), on_text, new Responder(call.responder));
    return ANSWERED_LATER;
}

OperationReply write_text(OperationCall& call)
{
    auto const text = TRY(text_argument(call.in, "text"));
    gtk_clipboard_set_text(system_clipboard(), text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(system_clipboard());
    return nullptr;
}

OperationReply write_html(OperationCall& call)
{
    auto const html = TRY(text_argument(call.in, "html"));
    auto const text = TRY(optional_text_argument(call.in, "altText")).value_or(html);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, HTML);
    // The number added with a target comes back to serve_html as its target argument: 0 means the
    // HTML, and the text targets all share 1.
    gtk_target_list_add_text_targets(list, TEXT);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* content = new HtmlContent{html, text};
    // On success the clipboard owns the content and frees it through forget_html; on failure GTK
    // ignores both callbacks, so it is deleted here.
    if (!gtk_clipboard_set_with_data(system_clipboard(), targets, static_cast<guint>(count), serve_html, forget_html, content))
        delete content;
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    // A null list with count 0 marks every target as storable, so the store call can ask for them
    // to outlast the program.
    gtk_clipboard_set_can_store(system_clipboard(), nullptr, 0);
    gtk_clipboard_store(system_clipboard());
    return nullptr;
}

OperationReply read_image(OperationCall& call)
{
    gtk_clipboard_request_image(system_clipboard(), on_image, new ImageRequest{&call.state, call.view.label, call.responder});
    return ANSWERED_LATER;
}

OperationReply write_image(OperationCall& call)
{
    Image const* image = TRY(resource_in<Image>(call, "image"));
    GdkPixbuf* pixbuf = pixbuf_of(*image);
    gtk_clipboard_set_image(system_clipboard(), pixbuf);
    g_object_unref(pixbuf);
    gtk_clipboard_store(system_clipboard());
    return nullptr;
}

// Whoever owns the clipboard, taking it with an empty text empties it.
OperationReply clear(OperationCall&)
{
    gtk_clipboard_set_text(system_clipboard(), "", 0);
    return nullptr;
}

constexpr Operation CLIPBOARD[] = {
    {"plugin:clipboard|read_text", read_text},
    {"plugin:clipboard|write_text", write_text},
    {"plugin:clipboard|write_html", write_html},
    {"plugin:clipboard|read_image", read_image},
    {"plugin:clipboard|write_image", write_image},
    {"plugin:clipboard|clear", clear},
};

} // namespace

std::span<Operation const> clipboard_operations()
{
    return CLIPBOARD;
}

} // namespace platform
