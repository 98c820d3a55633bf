// The dialog plugin: message boxes and the open and save pickers, modal over
// the calling window; each call settles when the user answers. A box answers
// whether the user agreed (OK or Yes); a picker answers the chosen path, the
// list of paths with "multiple", or null when the user cancels.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

namespace platform {

namespace {

// Shows message boxes and file pickers without waiting for the user. Each opener reads what it was
// given, builds the dialog, connects a response handler with a heap object as its data, shows the
// dialog and returns. The handler later takes that object back, answers through it and disposes of
// the dialog. Open and save share one picker routine, told apart by a flag. A separate entry point
// outside the operation table asks for one file and reports to a callback instead of a responder.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// Missing or null filters give an empty list, while one bad entry fails the whole call. From the
// extensions png and jpg the picker later builds the patterns "*.png" and "*.jpg".
Argument<std::vector<Filter>> filters_in(Arguments const& in)
{
    auto it = in.values.find("filters");
    if (it == in.values.end() || it->is_null())
        return std::vector<Filter>{};
    std::string const shape = std::string(in.operation) + " takes a list of {name, extensions: [texts]} as \"filters\"";
    if (!it->is_array())
        return std::unexpected(shape);
    std::vector<Filter> filters;
    for (auto const& entry : *it) {
        if (!entry.is_object())
            return std::unexpected(shape);
        // Wraps the entry as an argument set of its own, so the helpers for top-level arguments
        // can check its fields too.
        Arguments const fields{in.operation, entry};
        auto name = optional_text_argument(fields, "name");
        auto extensions = text_list_argument(fields, "extensions");
        if (!name || !extensions)
            return std::unexpected(shape);
        for (auto const& extension : *extensions) {
            // Extensions come without the leading dot: they go behind "*." in a pattern matched
            // against file names, which cannot contain a slash.
            if (extension.empty() || extension.find('/') != std::string::npos)
                return std::unexpected(std::string(in.operation) + ": \"" + extension + "\" is not a file extension");
        }
        filters.push_back({name->value_or(""), std::move(*extensions)});
    }
    return filters;
}

// Closing the box with Escape or from its frame gives another response code, so it answers false
// just as Cancel and No do, even when OK is the sole button.
void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
    responder->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

OperationReply message(OperationCall& call)
{
    static char const* const KINDS[] = {"info", "warning", "error"};
    static char const* const BUTTONS[] = {"ok", "ok-cancel", "yes-no"};
    auto const text = TRY(text_argument(call.in, "message"));
    auto const title = TRY(optional_text_argument(call.in, "title"));
    auto const kind = TRY(choice_argument(call.in, "kind", KINDS));
    auto const buttons = TRY(choice_argument(call.in, "buttons", BUTTONS));
    bool const question = buttons != "ok";
    // Any button set but the lone OK makes the box a question, which overrides kind: "yes-no" with
    // kind "error" gets the question type, not the error one.
    GtkMessageType type = question ? GTK_MESSAGE_QUESTION
        : kind == "error"          ? GTK_MESSAGE_ERROR
        : kind == "warning"        ? GTK_MESSAGE_WARNING
                                   : GTK_MESSAGE_INFO;
    GtkButtonsType button_set = buttons == "yes-no" ? GTK_BUTTONS_YES_NO : buttons == "ok-cancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    // The text is passed as the argument of "%s", so a percent sign in it is shown as it stands
    // and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(call.view.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        button_set, "%s", text.c_str());
    if (title && !title->empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Responder(call.responder));
    gtk_widget_show(dialog);
    return ANSWERED_LATER;
}

struct PickerCall {
    Responder responder;
    bool multiple;
};

// With multiple, even a single choice comes back as a list, such as ["/tmp/a.txt"]; cancelling
// gives null in both modes, not an empty list.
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
    // A native dialog is no widget and has no destroy call to match the message box; the reference
    // from its creation is held until here.
    g_object_unref(dialog);
}

OperationReply picker(OperationCall& call, bool save)
{
    auto const title = TRY(optional_text_argument(call.in, "title"));
    auto const default_path = TRY(optional_text_argument(call.in, "defaultPath")).value_or("");
    auto const filters = TRY(filters_in(call.in));
    // For a save, the && stops before TRY, so directory and multiple are not even read and a wrong
    // type in them raises no error.
    bool const directory = !save && TRY(optional_flag_argument(call.in, "directory", false));
    bool const multiple = !save && TRY(optional_flag_argument(call.in, "multiple", false));

    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
        : directory                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string const heading = title && !title->empty() ? *title : save ? "Save" : directory ? "Choose a folder" : "Open";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(heading.c_str(), call.view.window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
        // An existing directory is where the picker starts. Otherwise a save splits the path:
        // /tmp/out/a.txt gives the folder /tmp/out and the suggested name a.txt. A bare a.txt
        // gives the folder ".", which is not absolute and is skipped, so just the name is set.
        // When opening, the path itself is preselected.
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
    for (auto const& entry : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.name.c_str());
        for (auto const& extension : entry.extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* pending = new PickerCall{call.responder, multiple};
    // The handler owns pending from here on and deletes it when the response arrives.
    g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return ANSWERED_LATER;
}

OperationReply open_picker(OperationCall& call)
{
    return picker(call, false);
}

OperationReply save(OperationCall& call)
{
    return picker(call, true);
}

constexpr Operation DIALOG[] = {
    {"plugin:dialog|message", message},
    {"plugin:dialog|open", open_picker},
    {"plugin:dialog|save", save},
};

// Takes the callback back from the heap and calls it once, with no value if the user cancelled.
void on_open_file_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
        static_cast<std::function<void(std::optional<std::string>)>*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A file of a remote location has no local name, only its URI.
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // Whichever string is taken, GTK allocated it for the caller, so the one g_free below
        // covers both.
        char* text = path ? path : gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
        if (text)
            chosen = text;
        g_free(text);
    }
    g_object_unref(dialog);
    (*done)(std::move(chosen));
}

} // namespace

void show_open_file_dialog(OpenFileDialog const& spec, std::function<void(std::optional<std::string>)> done)
{
    // The caller names no window, so the active toplevel becomes the parent; with none active this
    // stays null and the dialog has no parent.
    GtkWindow* parent = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !parent; w = w->next) {
        if (gtk_window_is_active(GTK_WINDOW(w->data)))
            parent = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.title.c_str(), parent,
        GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Remote files too, so a URI answer is possible and refused later.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    for (auto const& extension : spec.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    // Showing the dialog does not wait for the answer, so the callback is moved to the heap to
    // outlive this function.
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_file_response),
        new std::function<void(std::optional<std::string>)>(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::span<Operation const> dialog_operations()
{
    return DIALOG;
}

} // namespace platform
