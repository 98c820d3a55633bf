// The dialog plugin: message boxes and the open and save pickers, modal over
// the calling window; each call settles when the user answers.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

namespace platform {

namespace {

std::string text_or(nlohmann::json const& args, char const* name, std::string fallback = {})
{
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    responder->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(View& view, nlohmann::json const& args, Responder responder)
{
    std::string kind = text_or(args, "kind", "info");
    std::string buttons = text_or(args, "buttons", "ok");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkButtonsType button_set = buttons == "yes-no" ? GTK_BUTTONS_YES_NO : buttons == "ok-cancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    if (buttons == "yes-no" || buttons == "ok-cancel")
        type = GTK_MESSAGE_QUESTION;
    std::string message = text_or(args, "message");
    GtkWidget* dialog = gtk_message_dialog_new(view.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        button_set, "%s", message.c_str());
    std::string title = text_or(args, "title");
    if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Responder(std::move(responder)));
    gtk_widget_show(dialog);
}

void add_filters(GtkFileChooser* chooser, nlohmann::json const& args)
{
    auto filters = args.find("filters");
    if (filters == args.end() || !filters->is_array())
        return;
    for (auto const& entry : *filters) {
        if (!entry.is_object())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_or(entry, "name").c_str());
        if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
            for (auto const& extension : *extensions) {
                if (extension.is_string())
                    gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

struct PickerCall {
    Responder responder;
    bool multiple;
};

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<PickerCall> call(static_cast<PickerCall*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        call->responder.ok(nullptr);
    } else if (call->multiple) {
        nlohmann::json paths = nlohmann::json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* file = files; file; file = file->next)
            paths.push_back(static_cast<char*>(file->data));
        g_slist_free_full(files, g_free);
        call->responder.ok(std::move(paths));
    } else {
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        call->responder.ok(path ? nlohmann::json(path) : nlohmann::json(nullptr));
        g_free(path);
    }
    g_object_unref(dialog);
}

void show_picker(View& view, bool save, nlohmann::json const& args, Responder responder)
{
    bool directory = !save && flag(args, "directory");
    bool multiple = !save && flag(args, "multiple");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
        : directory                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_or(args, "title", save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), view.window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string default_path = text_or(args, "defaultPath");
    if (!default_path.empty()) {
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        } else if (save) {
            char* folder = g_path_get_dirname(default_path.c_str());
            char* name = g_path_get_basename(default_path.c_str());
            if (g_path_is_absolute(default_path.c_str()))
                gtk_file_chooser_set_current_folder(chooser, folder);
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(folder);
            g_free(name);
        } else {
            gtk_file_chooser_set_filename(chooser, default_path.c_str());
        }
    }
    add_filters(chooser, args);
    auto* call = new PickerCall{std::move(responder), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace

void run_dialog_operation(View& view, std::string const& operation, nlohmann::json const& args, Responder responder)
{
    if (operation == "dialog.message")
        return show_message(view, args, std::move(responder));
    if (operation == "dialog.open")
        return show_picker(view, false, args, std::move(responder));
    if (operation == "dialog.save")
        return show_picker(view, true, args, std::move(responder));
    responder.fail("unknown operation " + operation);
}

} // namespace platform
