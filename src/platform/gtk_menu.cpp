// The menu area. A page builds menus and items as resources and shows them
// as its window's menu bar, as the application's (the bar of every window
// without one of its own), as a pop-up or as a tray icon's menu. The GTK
// menus are built from the model each time it is shown or changes.
// Choosing an item sends "orvex://menu-event" {id} to the page that made it;
// predefined items do their own work instead.
//
// pkg-config: gtk+-3.0 webkit2gtk-4.1

#include "platform/accelerator.h"
#include "platform/shell_state.h"

#include <algorithm>

namespace platform {

namespace {

// Bounds the recursion in both reaches and fill.
constexpr int MAX_MENU_DEPTH = 16;
// Width and height in pixels of an item's icon. The picture is scaled to this square whatever its
// proportions.
constexpr int ICON_SIZE = 16;
constexpr char const* MENU_EVENT = "orvex://menu-event";

// In the order of MenuKind.
constexpr char const* KIND_NAMES[] = {"menu", "submenu", "item", "check", "icon", "predefined"};

// The name is what a page passes as "action" and what run_action compares. The text is the label
// used when the page gives none.
struct Action {
    char const* name;
    char const* text;
};

// A name added here is accepted by menu_new at once, but it does nothing until run_action has a
// branch for it. The separator needs none, because build_item gives it no activation handler.
constexpr Action ACTIONS[] = {
    {"separator", ""}, {"copy", "Copy"}, {"cut", "Cut"}, {"paste", "Paste"}, {"select_all", "Select All"},
    {"undo", "Undo"}, {"redo", "Redo"}, {"minimize", "Minimize"}, {"close_window", "Close Window"}, {"quit", "Quit"},
};

bool holds_items(MenuKind kind)
{
    return kind == MenuKind::Menu || kind == MenuKind::Submenu;
}

std::string label_of(ResourceId id)
{
    return std::to_string(id);
}

// The kind's number is the index into KIND_NAMES, so a new MenuKind needs its name at the same
// place in that array.
nlohmann::json describe(ResourceId id, MenuNode const& node)
{
    return {{"rid", id}, {"id", node.id}, {"kind", KIND_NAMES[static_cast<int>(node.kind)]}};
}

// Gives null if the resource is gone, belongs to another page or is no menu node. Item lists may
// hold ids whose resources no longer exist, so callers skip a null instead of treating it as an
// error.
MenuNode const* node_of(Shell::State const& state, ResourceId id, std::string const& owner)
{
    auto it = state.resources.find(id);
    if (it == state.resources.end() || it->second.owner != owner)
        return nullptr;
    return std::get_if<MenuNode>(&it->second.value);
}

// Builds texts such as "7 is an icon, not a menu or submenu". The kinds that start with "i", item
// and icon, take "an"; the other kinds take "a".
std::string not_a(OperationCall const& call, ResourceId id, MenuNode const& node, std::string_view wanted)
{
    std::string_view const kind = KIND_NAMES[static_cast<int>(node.kind)];
    return std::string(call.in.operation) + ": " + label_of(id) + (kind.starts_with('i') ? " is an " : " is a ") + std::string(kind)
        + ", not " + std::string(wanted);
}

// The pointer leads to the node stored in the resource table, not to a copy, so the setters change
// the model through it. The ids of other pages and nodes of a kind not listed come back as errors.
Argument<MenuNode*> node_in(OperationCall& call, std::initializer_list<MenuKind> kinds, std::string_view wanted, char const* name = "rid")
{
    auto id = resource_argument(call.in, name);
    if (!id)
        return std::unexpected(id.error());
    MenuNode* node = TRY(owned_resource<MenuNode>(call, *id));
    if (std::find(kinds.begin(), kinds.end(), node->kind) == kinds.end())
        return std::unexpected(not_a(call, *id, *node, wanted));
    return node;
}

Argument<MenuNode*> container_in(OperationCall& call, char const* name = "rid")
{
    return node_in(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu", name);
}

// Every kind but a menu, which has no label or enabled state of its own on screen.
Argument<MenuNode*> entry_in(OperationCall& call)
{
    return node_in(call, {MenuKind::Submenu, MenuKind::Item, MenuKind::Check, MenuKind::Icon, MenuKind::Predefined}, "an item or submenu");
}

// Whether `target` is `from` or lies below it.
bool reaches(Shell::State const& state, ResourceId from, ResourceId target, std::string const& owner, int depth = 0)
{
    // Compared before the node is looked up, so a container is also found to hold itself.
    if (from == target)
        return true;
    MenuNode const* node = node_of(state, from, owner);
    // A missing node has nothing below it. The depth limit ends the descent.
    if (!node || depth > MAX_MENU_DEPTH)
        return false;
    return std::ranges::any_of(node->items, [&](ResourceId child) { return reaches(state, child, target, owner, depth + 1); });
}

// Items for a container: the caller's own items and submenus, never a menu
// and never one that holds the container (that would be a cycle).
Argument<std::vector<ResourceId>> items_for(OperationCall& call, std::optional<ResourceId> container, char const* name = "items")
{
    auto ids = TRY(resource_list_argument(call.in, name));
    // All ids are checked before the list is handed back, so one bad id fails the whole call and
    // the caller's menu stays as it was. The same id may appear more than once.
    for (ResourceId id : ids) {
        MenuNode const* node = TRY(owned_resource<MenuNode>(call, id));
        if (node->kind == MenuKind::Menu)
            return std::unexpected(not_a(call, id, *node, "an item or submenu"));
        // If submenu 5 holds submenu 8, putting 5 into 8 is refused, because the search from 5
        // arrives at 8. Without this the model would contain a loop.
        if (container && reaches(call.state, id, *container, call.view.label))
            return std::unexpected(std::string(call.in.operation) + ": " + label_of(id) + " holds menu " + label_of(*container)
                + " and cannot be put into it");
    }
    return ids;
}

Argument<std::optional<std::string>> accelerator_in(OperationCall& call)
{
    auto text = TRY(optional_text_argument(call.in, "accelerator"));
    // Parsed only to refuse bad text early. The text itself is stored, and show_accelerator parses
    // it again for each widget.
    if (text) {
        if (auto parsed = parse_accelerator(*text); !parsed)
            return std::unexpected(std::string(call.in.operation) + ": " + parsed.error());
    }
    return text;
}

Argument<std::optional<Image>> icon_in(OperationCall& call)
{
    auto id = TRY(optional_resource_argument(call.in, "icon"));
    if (!id)
        return std::nullopt;
    Image const* image = TRY(owned_resource<Image>(call, *id));
    // The node gets an Image of its own instead of the resource's id, so the item does not depend
    // on the image resource staying open.
    return *image;
}

// Stores the node first, since a default id is made from the resource number: a node without an id
// that becomes resource 12 is called "menu-item-12". The id is therefore written into the stored
// node.
ResourceId add_node(OperationCall& call, MenuNode node)
{
    ResourceId const id = add_resource(call.state, call.view, std::move(node));
    auto& added = std::get<MenuNode>(call.state.resources.at(id).value);
    if (added.id.empty())
        added.id = "menu-item-" + label_of(id);
    return id;
}

// Rendering.

struct Activation {
    // Holds the owner's label and the resource id, not pointers to the view or node, because a
    // menu on screen can outlast both.
    Shell::State* state;
    std::string owner;
    ResourceId id;
};

// Runs the work once from the main loop, after the current signal handler has returned. The
// function lives on the heap, and the destroy callback frees it when the source is removed.
void run_later(std::function<void()> work)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return gboolean(G_SOURCE_REMOVE);
    }, new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The editing commands go to the view passed in, which is the page that made the item, even if the
// menu is shown on another window. A name without a branch does nothing.
void run_action(Shell::State& state, View& view, std::string const& action)
{
    static std::pair<char const*, char const*> const EDITING[] = {
        {"copy", WEBKIT_EDITING_COMMAND_COPY}, {"cut", WEBKIT_EDITING_COMMAND_CUT}, {"paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}, {"undo", WEBKIT_EDITING_COMMAND_UNDO},
        {"redo", WEBKIT_EDITING_COMMAND_REDO},
    };
    for (auto const& [name, command] : EDITING) {
        if (action == name)
            return webkit_web_view_execute_editing_command(view.webview, command);
    }
    if (action == "minimize")
        return gtk_window_iconify(view.window);
    // Not inside the menu's own signal: both may take the menu with them.
    Shell::State* shell = &state;
    // The deferred closure keeps the label and looks the view up again, since the window may have
    // closed before it runs.
    std::string label = view.label;
    if (action == "close_window")
        run_later([shell, label] {
            if (View* target = shell->view(label))
                request_close(*shell, *target);
        });
    else if (action == "quit")
        shell->shell->exit(0);
}

// Starts from the ids in the Activation and finds the node afresh, so it uses the current id, kind
// and action. If the node or its owner's window has gone, the click is dropped.
void on_menu_item_activate(GtkMenuItem* item, gpointer data)
{
    auto const& activation = *static_cast<Activation*>(data);
    Shell::State& state = *activation.state;
    auto it = state.resources.find(activation.id);
    View* owner = state.view(activation.owner);
    if (it == state.resources.end() || !owner)
        return;
    auto* node = std::get_if<MenuNode>(&it->second.value);
    if (!node)
        return;
    // GTK has already toggled the widget when this handler runs, so the new state is read from it.
    // Without this copy, the next rebuild would bring back the old tick.
    if (node->kind == MenuKind::Check && GTK_IS_CHECK_MENU_ITEM(item))
        node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
    // Predefined items end here and send no event to the page.
    if (node->kind == MenuKind::Predefined)
        return run_action(state, *owner, node->action);
    emit_to_view(*owner, MENU_EVENT, {{"id", node->id}});
}

// Only writes the key combination beside the label; it binds no key. Text that cannot be parsed
// leaves the label without one.
void show_accelerator(GtkWidget* label, std::optional<std::string> const& accelerator)
{
    if (!accelerator || !GTK_IS_ACCEL_LABEL(label))
        return;
    auto parsed = parse_accelerator(*accelerator);
    if (!parsed)
        return;
    // GDK answers with GDK_KEY_VoidSymbol for a name it does not know, and then nothing is shown.
    guint const key = gdk_keyval_from_name(key_symbol_name(parsed->code).c_str());
    if (key == GDK_KEY_VoidSymbol)
        return;
    // Each flag adds one bit: control (4) with shift (1) gives 5. The result of the bitwise
    // operators is an integer, so it has to be cast back.
    auto modifiers = GdkModifierType((parsed->control ? GDK_CONTROL_MASK : 0) | (parsed->shift ? GDK_SHIFT_MASK : 0)
        | (parsed->alt ? GDK_MOD1_MASK : 0) | (parsed->super ? GDK_SUPER_MASK : 0));
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
}

// Lays out the picture and the label in a row inside a plain menu item. The label must stay the
// last child, because build_item finds it by that position.
GtkWidget* icon_item(MenuNode const& node)
{
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (node.icon) {
        GdkPixbuf* full = pixbuf_of(*node.icon);
        GdkPixbuf* small = gdk_pixbuf_scale_simple(full, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
        gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
        // The image widget holds its own reference to the small picture, so both references held
        // here are given up.
        g_object_unref(small);
        g_object_unref(full);
    }
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // A label made by hand has to be told which widget its accelerator belongs to.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), row);
    return item;
}

// Declared ahead because fill and build_item call each other, once per level of submenus. The
// depth counts the submenus above this level.
void fill(Shell::State& state, GtkMenuShell* shell, MenuNode const& menu, std::string const& owner, int depth);

// Turns one node into a widget, with everything below it. Null means there is nothing to show,
// which fill passes over: the node is gone, belongs to someone else or is a top-level menu.
GtkWidget* build_item(Shell::State& state, ResourceId id, std::string const& owner, int depth)
{
    MenuNode const* node = node_of(state, id, owner);
    if (!node || node->kind == MenuKind::Menu)
        return nullptr;
    // Returned before the label code below, since a separator has no label to work on and cannot
    // be chosen.
    if (node->kind == MenuKind::Predefined && node->action == "separator")
        return gtk_separator_menu_item_new();
    GtkWidget* item = nullptr;
    GtkWidget* label = nullptr;
    if (node->kind == MenuKind::Icon) {
        item = icon_item(*node);
    } else if (node->kind == MenuKind::Check) {
        item = gtk_check_menu_item_new_with_label(node->text.c_str());
        // Done before the activate handler is connected. Setting a tick makes GTK emit "activate",
        // which would otherwise reach the page as if the user had chosen the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
    } else {
        item = gtk_menu_item_new_with_label(node->text.c_str());
    }
    // The child is the label itself, except for icon items, where it is the row and the label is
    // its last child. Freeing the list frees only its links, not the widgets.
    label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_BOX(label)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(label));
        label = GTK_WIDGET(g_list_last(children)->data);
        g_list_free(children);
    }
    show_accelerator(label, node->accelerator);
    gtk_widget_set_sensitive(item, node->enabled);
    // A submenu gets no activate handler, so opening one sends no event.
    if (node->kind == MenuKind::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        fill(state, GTK_MENU_SHELL(submenu), *node, owner, depth + 1);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    } else {
        // Each widget owns its Activation, which is deleted when the handler goes away with the
        // widget. Rebuilding a menu therefore leaves no old records behind.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), new Activation{&state, owner, id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    }
    return item;
}

void fill(Shell::State& state, GtkMenuShell* shell, MenuNode const& menu, std::string const& owner, int depth)
{
    // The top level is 0, so levels 0 to 16 are filled and a submenu at level 17 stays empty.
    if (depth > MAX_MENU_DEPTH)
        return;
    for (ResourceId child : menu.items) {
        if (GtkWidget* item = build_item(state, child, owner, depth))
            gtk_menu_shell_append(shell, item);
    }
}

GtkWidget* build_menu(Shell::State& state, MenuNode const& menu, std::string const& owner)
{
    GtkWidget* widget = gtk_menu_new();
    fill(state, GTK_MENU_SHELL(widget), menu, owner, 0);
    gtk_widget_show_all(widget);
    return widget;
}

// Unlike node_of, this accepts a menu of any page, because the application's menu is shown on
// windows that did not make it. The owner is handed back so that the items are looked up, and
// their events sent, under the right label.
MenuNode const* shown_menu(Shell::State const& state, std::optional<ResourceId> id, std::string* owner)
{
    if (!id)
        return nullptr;
    auto it = state.resources.find(*id);
    if (it == state.resources.end())
        return nullptr;
    *owner = it->second.owner;
    return std::get_if<MenuNode>(&it->second.value);
}

void show_menu_bar(Shell::State& state, View& view)
{
    // The old bar goes first, even if no menu replaces it, so a window whose menu was taken away
    // ends up without a bar.
    if (view.menu_bar) {
        gtk_widget_destroy(view.menu_bar);
        view.menu_bar = nullptr;
    }
    std::string owner;
    // The window's own menu comes before the application's.
    MenuNode const* menu = shown_menu(state, view.window_menu ? view.window_menu : state.app_menu, &owner);
    GtkWidget* column = gtk_bin_get_child(GTK_BIN(view.window));
    // The bar needs a box as the window's child to be packed into. A window built in another way
    // gets none.
    if (!menu || !GTK_IS_BOX(column))
        return;
    view.menu_bar = gtk_menu_bar_new();
    fill(state, GTK_MENU_SHELL(view.menu_bar), *menu, owner, 0);
    // Neither expands nor fills, so the bar keeps its natural height and leaves the rest to the
    // page.
    gtk_box_pack_start(GTK_BOX(column), view.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(view.menu_bar);
}

// Operations.

OperationReply menu_new(OperationCall& call)
{
    static char const* const NAMES[] = {"menu", "submenu", "item", "check", "icon", "predefined"};
    auto const kind_name = TRY(choice_argument(call.in, "kind", NAMES));
    MenuNode node;
    // The place of the name is the enum value: "check" is at index 3 and becomes the fourth kind.
    // choice_argument has already limited the name to NAMES, so both arrays must hold the same
    // names.
    node.kind = static_cast<MenuKind>(std::ranges::find(KIND_NAMES, kind_name) - std::begin(KIND_NAMES));
    node.id = TRY(optional_text_argument(call.in, "id")).value_or("");
    node.text = TRY(optional_text_argument(call.in, "text")).value_or("");
    node.enabled = TRY(optional_flag_argument(call.in, "enabled", true));
    node.accelerator = TRY(accelerator_in(call));
    // Arguments that belong to one kind are read only for that kind. On others they are ignored
    // rather than refused.
    if (node.kind == MenuKind::Check)
        node.checked = TRY(optional_flag_argument(call.in, "checked", false));
    if (node.kind == MenuKind::Icon)
        node.icon = TRY(icon_in(call));
    if (node.kind == MenuKind::Predefined) {
        node.action = TRY(text_argument(call.in, "action"));
        auto action = std::ranges::find_if(ACTIONS, [&](Action const& a) { return node.action == a.name; });
        if (action == std::end(ACTIONS))
            return std::unexpected(std::string(call.in.operation) + ": unknown predefined item \"" + node.action + "\"");
        // A text from the page wins over the built-in one.
        if (node.text.empty())
            node.text = action->text;
    }
    // No container is passed for the cycle check: the new node has no id yet, so nothing can hold
    // it.
    if (holds_items(node.kind) && call.in.values.contains("items"))
        node.items = TRY(items_for(call, std::nullopt));
    // Added only after every argument has passed, so a failed call leaves no resource behind.
    ResourceId const id = add_node(call, std::move(node));
    // The id is read back from the stored node, because the local one was moved away and add_node
    // may have filled in a default.
    return nlohmann::json{{"rid", id}, {"id", std::get<MenuNode>(call.state.resources.at(id).value).id}};
}

// File, Edit and Window menus of predefined items, as desktops expect.
OperationReply menu_create_default(OperationCall& call)
{
    // The search result is used without a check, so each action named below must be in ACTIONS.
    auto predefined = [&](char const* action) {
        auto const* found = std::ranges::find_if(ACTIONS, [&](Action const& a) { return std::string_view(action) == a.name; });
        return add_node(call, MenuNode{.kind = MenuKind::Predefined, .text = found->text, .action = action});
    };
    auto submenu = [&](char const* text, std::vector<ResourceId> items) {
        return add_node(call, MenuNode{.kind = MenuKind::Submenu, .text = text, .items = std::move(items)});
    };
    // Items are made before the submenus that list them, and submenus before the menu. With ten
    // items, three submenus and the menu itself, one call adds fourteen resources.
    std::vector<ResourceId> top = {
        submenu("File", {predefined("close_window"), predefined("quit")}),
        submenu("Edit", {predefined("undo"), predefined("redo"), predefined("separator"), predefined("cut"), predefined("copy"),
                            predefined("paste"), predefined("select_all")}),
        submenu("Window", {predefined("minimize")}),
    };
    // The menu only exists as a resource here. The page still has to set it as a window's or the
    // application's menu to show it.
    ResourceId const id = add_node(call, MenuNode{.kind = MenuKind::Menu, .items = std::move(top)});
    return nlohmann::json{{"rid", id}, {"id", std::get<MenuNode>(call.state.resources.at(id).value).id}};
}

OperationReply menu_append(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    MenuNode* menu = TRY(container_in(call));
    // The container's id goes along so that items_for can refuse a cycle. Everything that can fail
    // comes before the insert, so an error leaves the menu unchanged.
    auto items = TRY(items_for(call, id));
    menu->items.insert(menu->items.end(), items.begin(), items.end());
    refresh_menus(call.state);
    return nullptr;
}

OperationReply menu_prepend(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    MenuNode* menu = TRY(container_in(call));
    auto items = TRY(items_for(call, id));
    // The block goes in as a whole and keeps its order: putting 4 and 5 before 1 and 2 gives 4, 5,
    // 1, 2.
    menu->items.insert(menu->items.begin(), items.begin(), items.end());
    refresh_menus(call.state);
    return nullptr;
}

OperationReply menu_insert(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    MenuNode* menu = TRY(container_in(call));
    auto items = TRY(items_for(call, id));
    // The size itself is allowed and means the end. With two items, 0 puts the new ones first, 1
    // between them and 2 last.
    auto const position = TRY(integer_argument(call.in, "position", 0, static_cast<std::int64_t>(menu->items.size())));
    menu->items.insert(menu->items.begin() + position, items.begin(), items.end());
    refresh_menus(call.state);
    return nullptr;
}

// Takes the item out of the list only. Its resource stays, so the page can insert it again. If the
// item is listed twice, the first entry goes.
OperationReply menu_remove(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    MenuNode* menu = TRY(container_in(call));
    auto const item = TRY(resource_argument(call.in, "item"));
    auto found = std::ranges::find(menu->items, item);
    if (found == menu->items.end())
        return std::unexpected(std::string(call.in.operation) + ": " + label_of(item) + " is not in menu " + label_of(id));
    menu->items.erase(found);
    refresh_menus(call.state);
    return nullptr;
}

OperationReply menu_remove_at(OperationCall& call)
{
    MenuNode* menu = TRY(container_in(call));
    auto const position = TRY(integer_argument(call.in, "position", 0, INT32_MAX));
    // A position past the end is answered with null, not with an error.
    if (position >= static_cast<std::int64_t>(menu->items.size()))
        return nullptr;
    // Noted before the erase, since the reply describes the removed item.
    ResourceId const removed = menu->items[static_cast<std::size_t>(position)];
    menu->items.erase(menu->items.begin() + position);
    refresh_menus(call.state);
    MenuNode const* node = node_of(call.state, removed, call.view.label);
    return node ? describe(removed, *node) : nlohmann::json(nullptr);
}

OperationReply menu_items(OperationCall& call)
{
    MenuNode const* menu = TRY(container_in(call));
    nlohmann::json items = nlohmann::json::array();
    // Children whose resources are gone are left out of the reply.
    for (ResourceId child : menu->items) {
        if (MenuNode const* node = node_of(call.state, child, call.view.label))
            items.push_back(describe(child, *node));
    }
    return items;
}

// Searches the direct children only, not what lies in submenus. The first match wins, since
// nothing keeps ids unique, and no match gives null.
OperationReply menu_get(OperationCall& call)
{
    MenuNode const* menu = TRY(container_in(call));
    auto const wanted = TRY(text_argument(call.in, "id"));
    for (ResourceId child : menu->items) {
        if (MenuNode const* node = node_of(call.state, child, call.view.label); node && node->id == wanted)
            return describe(child, *node);
    }
    return nullptr;
}

// Without a "window" the caller's own is meant. An unknown label is an error, quoted through dump
// so that odd characters show up escaped.
Argument<View*> window_in(OperationCall& call)
{
    auto label = TRY(optional_text_argument(call.in, "window"));
    if (!label)
        return &call.view;
    if (View* view = call.state.view(*label))
        return view;
    return std::unexpected(std::string(call.in.operation) + ": no window labelled " + nlohmann::json(*label).dump());
}

OperationReply menu_popup(OperationCall& call)
{
    MenuNode const* menu = TRY(container_in(call));
    View* view = TRY(window_in(call));
    std::optional<GdkRectangle> point;
    // Giving either coordinate makes both required. Fractions are cut off, so 12.9 becomes 12.
    if (call.in.values.contains("x") || call.in.values.contains("y")) {
        double const x = TRY(number_argument(call.in, "x", -100000, 100000));
        double const y = TRY(number_argument(call.in, "y", -100000, 100000));
        point = GdkRectangle{static_cast<int>(x), static_cast<int>(y), 1, 1};
    }
    GtkWidget* popup = gtk_menu_new();
    // Built from the model at this moment; later changes to the model do not reach a pop-up that
    // is already open.
    fill(call.state, GTK_MENU_SHELL(popup), *menu, call.view.label, 0);
    gtk_widget_show_all(popup);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(view->window), nullptr);
    // Gone once closed, after the chosen item's activation has run.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
        run_later([shell] { gtk_widget_destroy(GTK_WIDGET(shell)); });
    }), nullptr);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view->webview));
    if (point && surface) {
        // The point is relative to the web view's own surface. Matching the north-west corners of
        // the one-pixel rectangle and the menu opens the menu to the right of the point and below
        // it.
        gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &*point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        // Also taken when a point was given but the web view has no surface yet to measure it
        // from.
        gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    return nullptr;
}

// The menu that was set before, or null if there was none or its resource has since gone, so the
// page is not handed a dead id.
nlohmann::json previous(Shell::State const& state, std::optional<ResourceId> id)
{
    return id && state.resources.contains(*id) ? nlohmann::json(*id) : nlohmann::json(nullptr);
}

OperationReply menu_set_as_app_menu(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    TRY(node_in(call, {MenuKind::Menu}, "a menu"));
    // Read before the id is overwritten, because the reply names the menu being replaced.
    auto const before = previous(call.state, call.state.app_menu);
    call.state.app_menu = id;
    refresh_menus(call.state);
    return before;
}

// The menu must be the caller's own, but the window may be another one. show_menu_bar takes the
// owner from the resource, so choices still go to the page that made the menu.
OperationReply menu_set_as_window_menu(OperationCall& call)
{
    auto const id = TRY(resource_argument(call.in));
    TRY(node_in(call, {MenuKind::Menu}, "a menu"));
    View* view = TRY(window_in(call));
    auto const before = previous(call.state, view->window_menu);
    view->window_menu = id;
    refresh_menus(call.state);
    return before;
}

// The macOS application's Window and Help menus have no counterpart here.
OperationReply menu_set_for_nsapp(OperationCall& call)
{
    // The argument is still checked, so a wrong id fails here as it does elsewhere.
    TRY(node_in(call, {MenuKind::Submenu}, "a submenu"));
    return nullptr;
}

OperationReply item_is_enabled(OperationCall& call)
{
    return TRY(entry_in(call))->enabled;
}

OperationReply item_set_enabled(OperationCall& call)
{
    MenuNode* node = TRY(entry_in(call));
    // Like the other setters, this changes the model and has everything rebuilt; no existing
    // widget is updated in place.
    node->enabled = TRY(flag_argument(call.in, "enabled"));
    refresh_menus(call.state);
    return nullptr;
}

OperationReply item_text(OperationCall& call)
{
    return TRY(entry_in(call))->text;
}

OperationReply item_set_text(OperationCall& call)
{
    MenuNode* node = TRY(entry_in(call));
    node->text = TRY(text_argument(call.in, "text"));
    refresh_menus(call.state);
    return nullptr;
}

OperationReply item_set_accelerator(OperationCall& call)
{
    // Submenus and predefined items are refused here, though show_accelerator would draw one for
    // them. Leaving the accelerator out removes the present one.
    MenuNode* node = TRY(node_in(call, {MenuKind::Item, MenuKind::Check, MenuKind::Icon}, "an item"));
    node->accelerator = TRY(accelerator_in(call));
    refresh_menus(call.state);
    return nullptr;
}

OperationReply item_is_checked(OperationCall& call)
{
    return TRY(node_in(call, {MenuKind::Check}, "a check item"))->checked;
}

OperationReply item_set_checked(OperationCall& call)
{
    MenuNode* node = TRY(node_in(call, {MenuKind::Check}, "a check item"));
    // The rebuilt widget gets its tick before its handler is connected, so the page receives no
    // menu event for its own change.
    node->checked = TRY(flag_argument(call.in, "checked"));
    refresh_menus(call.state);
    return nullptr;
}

OperationReply item_set_icon(OperationCall& call)
{
    MenuNode* node = TRY(node_in(call, {MenuKind::Icon}, "an icon item"));
    // Without an "icon" the picture is removed and the item keeps its text.
    node->icon = TRY(icon_in(call));
    refresh_menus(call.state);
    return nullptr;
}

// Maps the names a page calls to their handlers. The two macOS entries share one handler.
constexpr Operation MENU[] = {
    {"plugin:menu|new", menu_new},
    {"plugin:menu|create_default", menu_create_default},
    {"plugin:menu|append", menu_append},
    {"plugin:menu|prepend", menu_prepend},
    {"plugin:menu|insert", menu_insert},
    {"plugin:menu|remove", menu_remove},
    {"plugin:menu|remove_at", menu_remove_at},
    {"plugin:menu|items", menu_items},
    {"plugin:menu|get", menu_get},
    {"plugin:menu|popup", menu_popup},
    {"plugin:menu|set_as_app_menu", menu_set_as_app_menu},
    {"plugin:menu|set_as_window_menu", menu_set_as_window_menu},
    {"plugin:menu|set_as_windows_menu_for_nsapp", menu_set_for_nsapp},
    {"plugin:menu|set_as_help_menu_for_nsapp", menu_set_for_nsapp},
    {"plugin:menu|is_enabled", item_is_enabled},
    {"plugin:menu|set_enabled", item_set_enabled},
    {"plugin:menu|text", item_text},
    {"plugin:menu|set_text", item_set_text},
    {"plugin:menu|set_accelerator", item_set_accelerator},
    {"plugin:menu|is_checked", item_is_checked},
    {"plugin:menu|set_checked", item_set_checked},
    {"plugin:menu|set_icon", item_set_icon},
};

} // namespace

std::span<Operation const> menu_operations()
{
    // The table has static storage, so the returned span stays valid for the whole run.
    return MENU;
}

// Rebuilds the bar of every window and the menu of every tray icon, because a node may appear in
// several of them and does not know where. Operations call it after they have changed the model.
void refresh_menus(Shell::State& state)
{
    for (auto& [label, view] : state.views)
        show_menu_bar(state, *view);
    for (auto& [id, resource] : state.resources) {
        auto* tray = std::get_if<TrayIcon>(&resource.value);
        if (!tray)
            continue;
        // A tray icon shows only a menu of the page that owns the icon. Without one, or once it is
        // gone, an empty menu replaces the old one, so no outdated items remain.
        MenuNode const* menu = tray->menu ? node_of(state, *tray->menu, resource.owner) : nullptr;
        set_tray_menu(*tray, menu ? build_menu(state, *menu, resource.owner) : gtk_menu_new());
    }
}

} // namespace platform
