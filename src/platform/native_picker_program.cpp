// native-picker MODE LANGUAGE MULTIPLE: one GTK open dialog in the given
// language. MODE is "files" or "directory", MULTIPLE "1" to allow several
// files. Prints the chosen paths a line each and exits 0; prints nothing when
// cancelled; describes a failure on standard error and exits 1.

#include "native_picker/language.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

struct Texts {
    char const* one_file;
    char const* several_files;
    char const* folder;
};

Texts const& titles(native_picker::PickerLanguage language)
{
    static Texts const ENGLISH { "Choose a File", "Choose Files", "Choose a Folder" };
    static Texts const CHINESE { "选择文件", "选择多个文件", "选择文件夹" };
    return language == native_picker::PickerLanguage::SimplifiedChinese ? CHINESE : ENGLISH;
}

int fail(char const* message)
{
    std::fprintf(stderr, "%s\n", message);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return fail("usage: native-picker files|directory LANGUAGE 0|1");
    std::string_view const mode = argv[1];
    bool const folder = mode == "directory";
    if (!folder && mode != "files")
        return fail("mode must be \"files\" or \"directory\"");
    bool const multiple = !folder && std::string_view(argv[3]) == "1";

    // Before GTK reads the locale, and before any thread exists.
    auto const language = native_picker::picker_language(argv[2]);
    auto const& settings = native_picker::language_settings(language);
    ::setenv("LC_ALL", settings.lang.c_str(), 1);
    ::setenv("LANGUAGE", language == native_picker::PickerLanguage::SimplifiedChinese ? "zh_CN:zh" : "en", 1);
    std::setlocale(LC_ALL, "");

    if (!gtk_init_check(&argc, &argv))
        return fail("cannot open the display");

    auto const& text = titles(language);
    char const* title = folder ? text.folder : multiple ? text.several_files : text.one_file;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            std::printf("%s\n", static_cast<char const*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the chosen paths");
}
