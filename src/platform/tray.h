#pragma once

// The tray icon and its menu, as a status notifier item that the desktop's
// tray host shows. The host decides what a click on the icon does (most open
// the menu); the menu's items are how the user reaches the application.
// Main thread only.

#include "platform/shell.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    // Names the item on the session bus.
    std::string id;
    std::vector<TrayMenuItem> items;
    // No PNG: the icon has no image.
    IconImage icon;
    std::function<void(std::string const& id)> on_item;
};

class Tray {
public:
    ~Tray();

    // False when no item has that id.
    bool set_item_text(std::string_view id, std::string_view text);
    // Hosts show the title as the icon's tooltip.
    void set_tooltip(std::string_view text);
    // The text beside the icon; empty removes it.
    void set_label(std::string_view text);

    struct State;
    explicit Tray(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> m_state;
};

// Fails when the icon's image cannot be written for the host or the item
// cannot be made. A missing tray host is no failure: the item appears when
// one starts.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options);

} // namespace platform
