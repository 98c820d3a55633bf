/*
 * Keeps commands in a vector in the order added, and finds them through an index from name to
 * position.
 */
#include "app/dispatch/command_table.h"

#include <cstdio>
#include <cstdlib>

namespace app {

void CommandTable::add(CommandSpec spec)
{
    if (m_index.contains(spec.name)) {
        std::fprintf(stderr, "command %.*s added twice\n", static_cast<int>(spec.name.size()), spec.name.data());
        std::abort();
    }
    // The size before the push is the slot the spec is about to take; positions, unlike pointers,
    // survive the vector growing.
    m_index.emplace(spec.name, m_commands.size());
    m_commands.push_back(std::move(spec));
}

bool CommandTable::set_body(std::string_view name, CommandBody body)
{
    auto it = m_index.find(name);
    if (it == m_index.end())
        return false;
    m_commands[it->second].body = std::move(body);
    return true;
}

const CommandSpec* CommandTable::find(std::string_view name) const
{
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_commands[it->second];
}

} // namespace app
