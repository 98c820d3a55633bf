// The tray area: status icons a page creates, as Ayatana application
// indicators (a plain status icon where no indicator host runs). The
// indicator shows a picture from a file, so an icon is written as a PNG
// into the icon's temporary directory. Indicators open their menu on every
// click and report no clicks; their label is the title and their accessible
// title the tooltip.
//
// pkg-config: gtk+-3.0 ayatana-appindicator3-0.1

#include "platform/shell_state.h"

#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace platform {

namespace {

// The tray stores its indicator as a plain GObject, so the library calls go through this checked
// cast.
AppIndicator* indicator_of(TrayIcon const& tray)
{
    return APP_INDICATOR(tray.indicator.get());
}

std::string icon_directory(Shell::State const& state, TrayIcon const& tray)
{
    // A directory set for this tray wins over the default; temp_dir_in checked that it was
    // absolute and existed when it was set.
    if (tray.temp_dir)
        return *tray.temp_dir;
    // Private to the user, unlike the shared temporary directory.
    std::string const& id = state.context.authority.bundle_identifier;
    // Without a bundle identifier a fixed name is used, so the pictures still get a folder of
    // their own inside the runtime directory.
    std::string const name = id.empty() ? "orvex" : id;
    return std::string(g_get_user_runtime_dir()) + "/" + name;
}

// A file of its own for every picture: the indicator host notices a new
// path, and nothing that was there before is overwritten.
Argument<void> set_icon(OperationCall& call, TrayIcon& tray, std::optional<Image> const& image)
{
    // The old path is set aside and its file removed only at the end, once the indicator points at
    // the new picture or at none, so the host is not sent to a file that is already gone.
    std::string const previous = std::exchange(tray.icon_file, {});
    if (!image) {
        // No image means an empty icon name; icon_file stays empty, so the destructor has no file
        // to delete.
        app_indicator_set_icon_full(indicator_of(tray), "", "");
    } else {
        std::string const dir = icon_directory(call.state, tray);
        // An existing directory is left as it is. One that cannot be made is reported through the
        // failing g_mkstemp_full below.
        g_mkdir_with_parents(dir.c_str(), 0700);
        std::string path = dir + "/tray-icon-XXXXXX.png";
        // Replaces the six X characters in place, so from here on path holds the real file name.
        int const fd = g_mkstemp_full(path.data(), O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(std::string(call.in.operation) + ": cannot write the icon into " + dir + ": " + g_strerror(errno));
        GdkPixbuf* pixbuf = pixbuf_of(*image);
        gchar* png = nullptr;
        gsize size = 0;
        bool written = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        // write may take fewer bytes than asked, so the loop goes on from done: with size 5000 and
        // a first write of 4096, the second asks for the other 904. A failed encoding skips the
        // loop and a result of zero or less ends it; both leave written false.
        for (gsize done = 0; written && done < size;) {
            ssize_t const n = write(fd, png + done, size - done);
            written = n > 0;
            done += written ? static_cast<gsize>(n) : 0;
        }
        g_free(png);
        close(fd);
        // A partial picture is deleted here, because its path is not yet in icon_file and the
        // destructor would not find it.
        if (!written) {
            g_unlink(path.c_str());
            return std::unexpected(std::string(call.in.operation) + ": cannot write the icon into " + dir);
        }
        tray.icon_file = path;
        app_indicator_set_icon_full(indicator_of(tray), path.c_str(), tray.id.c_str());
    }
    if (!previous.empty())
        g_unlink(previous.c_str());
    return {};
}

// Gives an empty optional when the argument is absent, which set_icon takes as a request to clear
// the picture.
Argument<std::optional<Image>> image_in(OperationCall& call, char const* name)
{
    auto id = TRY(optional_resource_argument(call.in, name));
    if (!id)
        return std::nullopt;
    return *TRY(owned_resource<Image>(call, *id));
}

Argument<std::optional<ResourceId>> menu_in(OperationCall& call)
{
    auto id = TRY(optional_resource_argument(call.in, "menu"));
    if (id) {
        MenuNode const* menu = TRY(owned_resource<MenuNode>(call, *id));
        // A MenuNode can be of another kind than a whole menu, so the kind is checked before the
        // id is stored in a tray.
        if (menu->kind != MenuKind::Menu)
            return std::unexpected(std::string(call.in.operation) + ": " + std::to_string(*id) + " is not a menu");
    }
    return id;
}

// An absent argument passes as an empty optional, which sends icon_directory back to the default
// folder.
Argument<std::optional<std::string>> temp_dir_in(OperationCall& call, char const* name)
{
    auto dir = TRY(optional_text_argument(call.in, name));
    if (dir && (!g_path_is_absolute(dir->c_str()) || !g_file_test(dir->c_str(), G_FILE_TEST_IS_DIR)))
        return std::unexpected(std::string(call.in.operation) + ": \"" + *dir + "\" is not an existing absolute directory");
    return dir;
}

// Looks only among the resources of one owner. If given, found receives the resource id; it is
// left untouched when nothing matches.
TrayIcon* tray_with_id(Shell::State& state, std::string_view owner, std::string_view id, ResourceId* found = nullptr)
{
    for (auto& [rid, resource] : state.resources) {
        auto* tray = std::get_if<TrayIcon>(&resource.value);
        if (tray && tray->id == id && resource.owner == owner) {
            if (found)
                *found = rid;
            return tray;
        }
    }
    return nullptr;
}

// Looks across all owners, unlike tray_with_id, so two windows cannot hold trays with the same id.
bool id_taken(Shell::State& state, std::string_view id)
{
    return std::ranges::any_of(state.resources, [&](auto const& entry) {
        auto const* tray = std::get_if<TrayIcon>(&entry.second.value);
        return tray && tray->id == id;
    });
}

OperationReply tray_new(OperationCall& call)
{
    // All arguments are read before the indicator is made, so a refused one leaves no half-built
    // icon behind.
    auto id = TRY(optional_text_argument(call.in, "id")).value_or("");
    auto const icon = TRY(image_in(call, "icon"));
    auto const menu = TRY(menu_in(call));
    auto const title = TRY(optional_text_argument(call.in, "title"));
    auto const tooltip = TRY(optional_text_argument(call.in, "tooltip"));
    auto const temp_dir = TRY(temp_dir_in(call, "tempDirPath"));
    // The two flags are read only to refuse malformed ones; their values are dropped.
    TRY(optional_flag_argument(call.in, "iconAsTemplate", false));
    TRY(optional_flag_argument(call.in, "menuOnLeftClick", true));
    // With next_resource at 7 the generated id is "tray-7". It passes the same duplicate check as
    // a chosen id, since a page may have picked that very text.
    if (id.empty())
        id = "tray-" + std::to_string(call.state.next_resource);
    if (id_taken(call.state, id))
        return std::unexpected(std::string(call.in.operation) + ": a tray icon \"" + id + "\" exists already");

    TrayIcon tray;
    tray.id = id;
    tray.menu = menu;
    tray.temp_dir = temp_dir;
    tray.indicator.reset(G_OBJECT(app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)));
    // The second text is the guide a panel can size the label by; here it is the title itself.
    if (title)
        app_indicator_set_label(indicator_of(tray), title->c_str(), title->c_str());
    if (tooltip)
        app_indicator_set_title(indicator_of(tray), tooltip->c_str());
    // On failure the local tray goes out of scope, and its destructor hides the indicator.
    TRY(set_icon(call, tray, icon));
    app_indicator_set_status(indicator_of(tray), APP_INDICATOR_STATUS_ACTIVE);
    // The table's tray takes over the indicator and the picture file, so the emptied local deletes
    // nothing when it ends.
    ResourceId const rid = add_resource(call.state, call.view, std::move(tray));
    refresh_menus(call.state);
    return nlohmann::json{{"rid", rid}, {"id", id}};
}

OperationReply tray_get_by_id(OperationCall& call)
{
    auto const id = TRY(text_argument(call.in, "id"));
    ResourceId rid = 0;
    // An unknown id answers null here, while tray_remove_by_id treats it as an error.
    return tray_with_id(call.state, call.view.label, id, &rid) ? nlohmann::json(rid) : nlohmann::json(nullptr);
}

OperationReply tray_remove_by_id(OperationCall& call)
{
    auto const id = TRY(text_argument(call.in, "id"));
    ResourceId rid = 0;
    if (!tray_with_id(call.state, call.view.label, id, &rid))
        return std::unexpected(std::string(call.in.operation) + ": no tray icon \"" + id + "\" in this window");
    drop_resource(call.state, rid);
    return nullptr;
}

OperationReply tray_set_icon(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    // The image is read first, so a bad argument leaves the current picture alone.
    TRY(set_icon(call, *tray, TRY(image_in(call, "icon"))));
    return nullptr;
}

// Template images are a macOS notion: the picture is shown as it is.
OperationReply tray_set_icon_as_template(OperationCall& call)
{
    TRY(resource_in<TrayIcon>(call));
    TRY(flag_argument(call.in, "asTemplate"));
    return nullptr;
}

OperationReply tray_set_icon_with_as_template(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    auto const icon = TRY(image_in(call, "icon"));
    // Checked before set_icon, so a malformed flag fails the call while the old picture is still
    // in place.
    TRY(flag_argument(call.in, "asTemplate"));
    TRY(set_icon(call, *tray, icon));
    return nullptr;
}

OperationReply tray_set_menu(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    // An absent menu argument clears the stored id.
    tray->menu = TRY(menu_in(call));
    refresh_menus(call.state);
    return nullptr;
}

// An indicator opens its menu on every click; there is nothing to choose.
OperationReply tray_set_show_menu_on_left_click(OperationCall& call)
{
    TRY(resource_in<TrayIcon>(call));
    TRY(flag_argument(call.in, "onLeft"));
    return nullptr;
}

OperationReply tray_set_temp_dir_path(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    // Takes effect with the next picture; the current file stays where it is, and icon_file still
    // holds its full path for deletion.
    tray->temp_dir = TRY(temp_dir_in(call, "path"));
    return nullptr;
}

OperationReply tray_set_title(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    // An absent title becomes an empty text and so clears the label.
    auto const title = TRY(optional_text_argument(call.in, "title")).value_or("");
    app_indicator_set_label(indicator_of(*tray), title.c_str(), title.c_str());
    return nullptr;
}

OperationReply tray_set_tooltip(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    auto const tooltip = TRY(optional_text_argument(call.in, "tooltip")).value_or("");
    app_indicator_set_title(indicator_of(*tray), tooltip.c_str());
    return nullptr;
}

OperationReply tray_set_visible(OperationCall& call)
{
    TrayIcon* tray = TRY(resource_in<TrayIcon>(call));
    bool const visible = TRY(flag_argument(call.in, "visible"));
    // Passive hides the icon but keeps the indicator, so it can be shown again without being
    // rebuilt.
    app_indicator_set_status(indicator_of(*tray), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return nullptr;
}

constexpr Operation TRAY[] = {
    {"plugin:tray|new", tray_new},
    {"plugin:tray|get_by_id", tray_get_by_id},
    {"plugin:tray|remove_by_id", tray_remove_by_id},
    {"plugin:tray|set_icon", tray_set_icon},
    {"plugin:tray|set_icon_as_template", tray_set_icon_as_template},
    {"plugin:tray|set_icon_with_as_template", tray_set_icon_with_as_template},
    {"plugin:tray|set_menu", tray_set_menu},
    {"plugin:tray|set_show_menu_on_left_click", tray_set_show_menu_on_left_click},
    {"plugin:tray|set_temp_dir_path", tray_set_temp_dir_path},
    {"plugin:tray|set_title", tray_set_title},
    {"plugin:tray|set_tooltip", tray_set_tooltip},
    {"plugin:tray|set_visible", tray_set_visible},
};

} // namespace

// The picture file must have one owner. exchange leaves other.icon_file certainly empty, which a
// plain string move does not promise; otherwise the destructor of other could delete the file
// still being shown.
TrayIcon::TrayIcon(TrayIcon&& other) noexcept
    : id(std::move(other.id))
    , indicator(std::move(other.indicator))
    , menu(other.menu)
    , temp_dir(std::move(other.temp_dir))
    , icon_file(std::exchange(other.icon_file, {}))
{
}

TrayIcon::~TrayIcon()
{
    // A moved-from tray has no indicator. Otherwise the icon is hidden here, while the indicator
    // is still held, since members are released only after this body.
    if (indicator)
        app_indicator_set_status(indicator_of(*this), APP_INDICATOR_STATUS_PASSIVE);
    if (!icon_file.empty())
        g_unlink(icon_file.c_str());
}

std::span<Operation const> tray_operations()
{
    return TRAY;
}

void set_tray_menu(TrayIcon& tray, GtkWidget* menu)
{
    // GTK 3 widgets start out hidden, so the whole menu is shown before the indicator gets it.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_of(tray), GTK_MENU(menu));
}

} // namespace platform
