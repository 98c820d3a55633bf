/*
 * Turns the JSON text of permission manifests and capabilities into structs, or into a single
 * capability.invalid_policy error. Both parse functions run their work inside guarded, so the
 * helpers may throw on malformed JSON, a missing key or a wrong type and the caller still gets a
 * Result. manifest_of builds a manifest whole before check_manifest judges it, while a capability
 * is checked as it is read. The first error ends the parse and drops what was read before it.
 */
#include "capability/manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace capability {

namespace {

using nlohmann::ordered_json;

std::vector<std::string> strings(ordered_json const& value)
{
    return value.get<std::vector<std::string>>();
}

std::vector<std::string> patterns(ordered_json const& list)
{
    std::vector<std::string> out;
    for (auto const& entry : list) {
        // The size check refuses further keys: {"path": "/a", "x": 1} throws instead of having x
        // ignored.
        if (!entry.is_object() || entry.size() != 1 || !entry.contains("path"))
            throw std::invalid_argument("a path pattern is an object with the single key \"path\"");
        out.push_back(entry.at("path").get<std::string>());
    }
    return out;
}

PathScope scope_of(ordered_json const& value)
{
    // A missing list counts as empty. Other keys are ignored, which lets parse_capabilities pass a
    // whole reference, identifier included.
    return { patterns(value.value("allow", ordered_json::array())), patterns(value.value("deny", ordered_json::array())) };
}

std::string permission_name_for(std::string_view command)
{
    std::string name = "allow-" + std::string(command);
    // "read_file" gives "allow-read-file"; the operation in the permission's allow list keeps its
    // underscore.
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

Manifest manifest_of(std::string const& name, ordered_json const& value)
{
    Manifest manifest { name, strings(value.at("commands")), {} };
    // The implicit permissions go in first, so that add finds them when the manifest spells out
    // one of the same name.
    for (auto const& command : manifest.commands)
        manifest.permissions.push_back({ permission_name_for(command), { command }, {}, {}, {} });

    // The later permission replaces the earlier one whole, at the same position; nothing of the
    // two is merged.
    auto const add = [&](Permission permission) {
        auto const same = std::find_if(manifest.permissions.begin(), manifest.permissions.end(),
            [&](Permission const& p) { return p.name == permission.name; });
        if (same != manifest.permissions.end())
            *same = std::move(permission);
        else
            manifest.permissions.push_back(std::move(permission));
    };
    if (value.contains("default"))
        add({ "default", {}, {}, {}, strings(value.at("default")) });
    // items() only refers to the object it is called on, so the copy that value() returns needs a
    // name to outlive the loop.
    auto const permissions = value.value("permissions", ordered_json::object());
    for (auto const& [permission_name, body] : permissions.items()) {
        Permission permission { permission_name, {}, {}, {}, {} };
        if (body.contains("commands")) {
            auto const& commands = body.at("commands");
            permission.allow = strings(commands.value("allow", ordered_json::array()));
            permission.deny = strings(commands.value("deny", ordered_json::array()));
        }
        if (body.contains("scope"))
            permission.scope = scope_of(body.at("scope"));
        if (body.contains("permissions"))
            permission.includes = strings(body.at("permissions"));
        add(std::move(permission));
    }
    return manifest;
}

base::Result<void> check_manifest(Manifest const& manifest)
{
    for (auto const& permission : manifest.permissions) {
        std::string const where = manifest.name + ":" + permission.name;
        // Each bracket adds 0 or 1, so allow and deny together are one kind. An allow list beside
        // a scope gives 1 + 1 + 0 = 2 and is refused; a permission with nothing in it gives 0 and
        // passes.
        int const kinds = (!permission.allow.empty() || !permission.deny.empty())
            + (!permission.scope.allow.empty() || !permission.scope.deny.empty()) + !permission.includes.empty();
        if (kinds > 1)
            return std::unexpected(invalid_policy("a permission names operations, a scope or a set, only one of them", where));
        for (auto const* list : { &permission.allow, &permission.deny }) {
            for (auto const& command : *list) {
                if (std::find(manifest.commands.begin(), manifest.commands.end(), command) == manifest.commands.end())
                    return std::unexpected(invalid_policy("the permission names an operation the manifest lacks: " + command, where));
            }
        }
    }
    return {};
}

// What parse returns, errors included, passes through unchanged. Exceptions derived from
// std::exception, as those of the JSON library are, become an error whose message starts with
// what.
template <typename Parse>
auto guarded(std::string_view what, Parse parse) -> decltype(parse())
{
    try {
        return parse();
    } catch (std::exception const& error) {
        return std::unexpected(invalid_policy(std::string(what) + ": " + error.what()));
    }
}

} // namespace

base::Error invalid_policy(std::string message, std::string context)
{
    return base::Error { "capability.invalid_policy", std::move(message), std::move(context) };
}

base::Result<std::vector<Manifest>> parse_manifests(std::string_view json_text)
{
    return guarded("permission manifests", [&]() -> base::Result<std::vector<Manifest>> {
        std::vector<Manifest> manifests;
        auto const document = ordered_json::parse(json_text);
        for (auto const& [name, value] : document.items()) {
            manifests.push_back(manifest_of(name, value));
            if (auto checked = check_manifest(manifests.back()); !checked)
                return std::unexpected(std::move(checked).error());
        }
        return manifests;
    });
}

base::Result<std::vector<Capability>> parse_capabilities(std::string_view json_text)
{
    return guarded("capabilities", [&]() -> base::Result<std::vector<Capability>> {
        std::vector<Capability> capabilities;
        for (auto const& value : ordered_json::parse(json_text)) {
            Capability capability { value.at("identifier").get<std::string>(), strings(value.at("windows")), {} };
            if (capability.windows.empty())
                return std::unexpected(invalid_policy("a capability names at least one window", capability.identifier));
            for (auto const& reference : value.at("permissions")) {
                // A plain string brings no paths of its own; anything else must be an object with
                // an identifier, or at() throws.
                if (reference.is_string())
                    capability.permissions.push_back({ reference.get<std::string>(), {} });
                else
                    capability.permissions.push_back({ reference.at("identifier").get<std::string>(), scope_of(reference) });
            }
            capabilities.push_back(std::move(capability));
        }
        return capabilities;
    });
}

std::string operation_name(std::string_view manifest, std::string_view command)
{
    // The 5 is the length of "core:". The view is passed by value, so the cut does not reach the
    // caller.
    if (manifest.starts_with("core:"))
        manifest.remove_prefix(5);
    return "plugin:" + std::string(manifest) + "|" + std::string(command);
}

} // namespace capability
