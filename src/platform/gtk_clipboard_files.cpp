// What the CLIPBOARD selection offers as files: its URI list, the file
// managers' copied-file list and its text. GTK's wait calls spin the main
// loop until the owner answers or GTK gives up on it.
//
// pkg-config: gtk+-3.0

#include "platform/shell.h"

#include <gtk/gtk.h>

namespace platform {

namespace {

std::optional<std::string> selection_bytes(GtkClipboard* clipboard, char const* target)
{
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
    if (!data)
        return std::nullopt;
    std::optional<std::string> bytes;
    gint length = 0;
    guchar const* raw = gtk_selection_data_get_data_with_length(data, &length);
    if (raw && length >= 0)
        bytes.emplace(reinterpret_cast<char const*>(raw), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
    return bytes;
}

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

ClipboardFileOffer read_clipboard_file_offer()
{
    ClipboardFileOffer offer;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // A uri-list is lines of URIs with "#" comments between them.
    if (auto uris = selection_bytes(clipboard, "text/uri-list")) {
        for (auto& line : lines_of(*uris))
            if (!line.empty() && !line.starts_with('#'))
                offer.file_urls.push_back(std::move(line));
    }
    // "copy" or "cut", then one URI a line.
    if (auto copied = selection_bytes(clipboard, "x-special/gnome-copied-files")) {
        auto lines = lines_of(*copied);
        for (std::size_t i = 1; i < lines.size(); ++i)
            offer.file_names.push_back(std::move(lines[i]));
    }
    if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
        offer.text = text;
        g_free(text);
    }
    return offer;
}

} // namespace platform
