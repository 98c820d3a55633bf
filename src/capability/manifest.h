#pragma once

// The shell's permission manifests and the application's capabilities, as
// read from their JSON form. A manifest covers one area ("fs",
// "core:window") and lists its operations; every operation has an implicit
// permission "allow-<operation>" (underscores become hyphens), beside the
// permissions the manifest spells out: one that allows or denies named
// operations, one that adds path patterns to the area's file scope, or a set
// of other permissions ("default"). A capability grants permissions to the
// windows whose labels match its patterns.

#include "capability/path_scope.h"
#include "base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace capability {

struct Permission {
    std::string name; // within its manifest: "allow-read-file"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    PathScope scope;
    std::vector<std::string> includes; // a set: "allow-open", "core:app:default"
};

struct Manifest {
    std::string name;
    std::vector<std::string> commands;
    std::vector<Permission> permissions;
};

// A permission named by a capability, with the path patterns given inline.
struct PermissionReference {
    std::string identifier; // "fs:allow-read-file"
    PathScope scope;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<PermissionReference> permissions;
};

// A manifest's permissions only name its own operations, and each names
// operations, a scope or a set: only one of them.
// The error every refusal of a permission or capability file carries.
base::Error invalid_policy(std::string message, std::string context = {});

base::Result<std::vector<Manifest>> parse_manifests(std::string_view json_text);
base::Result<std::vector<Capability>> parse_capabilities(std::string_view json_text);

// The name the page calls an operation by: "plugin:window|center" for
// "center" of "core:window", "plugin:fs|read_file" for "read_file" of "fs".
std::string operation_name(std::string_view manifest, std::string_view command);

} // namespace capability
