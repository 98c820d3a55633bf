#pragma once

// The table of page commands. Each subsystem's table file adds its entries;
// the subsystem's own code later supplies the bodies. Names are matched byte
// for byte. The table is filled before the first call is dispatched and only
// read afterwards, from any thread.

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dispatch/command_shape.h"

namespace app {

class CommandTable {
public:
    // Names must outlive the table (the table files use literals). Adding a
    // name twice is a programming error and aborts.
    void add(CommandSpec spec);

    // False when no command has that name.
    bool set_body(std::string_view name, CommandBody body);

    const CommandSpec* find(std::string_view name) const;

    // In the order they were added.
    const std::vector<CommandSpec>& commands() const { return m_commands; }

private:
    std::vector<CommandSpec> m_commands;
    std::unordered_map<std::string_view, std::size_t> m_index;
};

// The full table: every subsystem's entries, with the bodies built so far.
CommandTable build_command_table();

} // namespace app
