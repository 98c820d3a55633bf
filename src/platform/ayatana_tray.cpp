// The tray on libayatana-appindicator: the item is exported on the session
// bus with its menu, and the host draws it. The icon's image travels as a
// file the host reads, so its PNG is written out first.
//
// pkg-config: ayatana-appindicator3-0.1

#include "platform/tray.h"

#include "fs/create_directories.h"
#include "fs/plain_write.h"

#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <map>

namespace platform {

// Owns the GTK side of one tray. Both object pointers stay null until create_tray fills them, so
// the destructor also suits a tray whose creation stopped halfway.
struct Tray::State {
    TrayOptions options;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Borrowed pointers: the menu owns the item widgets, and State keeps the menu alive. The
    // transparent comparator lets set_item_text look up a string_view directly.
    std::map<std::string, GtkWidget*, std::less<>> items;

    ~State()
    {
        if (indicator)
            g_object_unref(indicator);
        if (menu)
            g_object_unref(menu);
    }
};

namespace {

// Has no .png ending, because the indicator takes an icon name and a folder to search, not a file
// path.
constexpr char const* ICON_NAME = "tray-icon";

void on_item_activate(GtkMenuItem* item, gpointer data)
{
    auto& state = *static_cast<Tray::State*>(data);
    auto const* id = static_cast<std::string const*>(g_object_get_data(G_OBJECT(item), "orvex-tray-id"));
    if (id && state.options.on_item)
        state.options.on_item(*id);
}

// <user runtime dir>/<id>/tray-icon.png, replaced whole so a host never
// reads half an image.
std::expected<std::string, std::string> write_icon(std::string const& id, IconImage const& icon)
{
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + id;
    auto& fs = file_io::default_fs();
    if (auto made = file_io::create_directories(fs, dir, 0700); !made)
        return std::unexpected("cannot make the tray icon's folder: " + file_io::error_text(made.error()));
    std::string path = dir + "/" + ICON_NAME + ".png";
    // Lies in the target's folder, so the rename stays within one file system; the process id
    // keeps two running processes from sharing a temporary file.
    std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
    std::string_view bytes(reinterpret_cast<char const*>(icon.png.data()), icon.png.size());
    auto written = file_io::write_file(fs, temp, bytes, 0600);
    if (written)
        written = fs.rename(temp, path);
    if (!written) {
        (void)fs.unlink(temp);
        return std::unexpected("cannot write the tray icon: " + file_io::error_text(written.error()));
    }
    // The folder, not the file: create_tray passes it on as the icon search path.
    return dir;
}

} // namespace

Tray::Tray(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

// Defaulted here because State has to be complete where it is deleted.
Tray::~Tray() = default;

bool Tray::set_item_text(std::string_view id, std::string_view text)
{
    auto it = m_state->items.find(id);
    if (it == m_state->items.end())
        return false;
    // A string_view need not end in a NUL, which GTK expects, hence the copy.
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
    return true;
}

void Tray::set_tooltip(std::string_view text)
{
    app_indicator_set_title(m_state->indicator, std::string(text).c_str());
}

void Tray::set_label(std::string_view text)
{
    std::string label(text);
    app_indicator_set_label(m_state->indicator, label.c_str(), label.c_str());
}

std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options)
{
    auto state = std::make_unique<Tray::State>();
    state->options = std::move(options);
    Tray::State& s = *state;

    std::string icon_dir;
    if (!s.options.icon.png.empty()) {
        // The picture has to be on disk before the indicator is pointed at its folder.
        auto written = write_icon(s.options.id, s.options.icon);
        if (!written)
            return std::unexpected(written.error());
        icon_dir = *written;
    }

    s.menu = gtk_menu_new();
    // Gives State a reference of its own, the one its destructor drops.
    g_object_ref_sink(s.menu);
    for (auto const& item : s.options.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The widget carries its own copy of the id for on_item_activate, freed together with the
        // widget.
        g_object_set_data_full(G_OBJECT(widget), "orvex-tray-id", new std::string(item.id),
            [](gpointer id) { delete static_cast<std::string*>(id); });
        // The address of State stays the same when its unique_ptr is moved into the Tray, so the
        // handler's pointer remains right.
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &s);
        gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), widget);
        gtk_widget_show(widget);
        // emplace keeps the first entry for a repeated id, so set_item_text then reaches only the
        // first of those items.
        s.items.emplace(item.id, widget);
    }

    s.indicator = icon_dir.empty()
        ? app_indicator_new(s.options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
        : app_indicator_new_with_path(s.options.id.c_str(), ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!s.indicator)
        return std::unexpected("cannot create the tray icon");
    app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<Tray>(std::move(state));
}

} // namespace platform
