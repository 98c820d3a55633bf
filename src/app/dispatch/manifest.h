#pragma once

// The command manifest: the table as data (names, kinds, native inputs, page
// arguments with their types, the records they use). The copy kept in the
// tree, commands.json, is checked against the table and feeds the page's
// generated command wrappers.

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.h"

namespace app {

nlohmann::ordered_json command_manifest(const CommandTable& table);

// The manifest as kept in the tree: one command or record per line.
std::string command_manifest_text(const CommandTable& table);

} // namespace app
