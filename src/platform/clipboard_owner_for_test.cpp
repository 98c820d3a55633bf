// Owns the CLIPBOARD selection for the clipboard tests, offering each
// "TARGET=BYTES" argument under its target ("TEXT" stands for GTK's text
// targets). Writes "owned" once it holds the selection and serves until it
// is killed or loses it.
//
// pkg-config: gtk+-3.0

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Offer {
    std::string target;
    std::string bytes;
};

std::vector<Offer> OFFERS;

void serve_offer(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer)
{
    auto const& offer = OFFERS.at(index);
    if (offer.target == "TEXT")
        gtk_selection_data_set_text(selection, offer.bytes.data(), static_cast<gint>(offer.bytes.size()));
    else
        gtk_selection_data_set(selection, gdk_atom_intern(offer.target.c_str(), FALSE), 8,
            reinterpret_cast<guchar const*>(offer.bytes.data()), static_cast<gint>(offer.bytes.size()));
}

void lost_selection(GtkClipboard*, gpointer)
{
    gtk_main_quit();
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        auto const equals = arg.find('=');
        if (equals == std::string::npos)
            return 2;
        OFFERS.push_back({ arg.substr(0, equals), arg.substr(equals + 1) });
        guint const index = static_cast<guint>(OFFERS.size() - 1);
        if (OFFERS.back().target == "TEXT")
            gtk_target_list_add_text_targets(list, index);
        else
            gtk_target_list_add(list, gdk_atom_intern(OFFERS.back().target.c_str(), FALSE), 0, index);
    }
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_offer, lost_selection, nullptr))
        return 1;
    gdk_display_flush(gdk_display_get_default());
    std::puts("owned");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
