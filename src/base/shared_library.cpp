/*
 * Opens a shared library and looks up a list of entry points in it, keeping the handle only when
 * every name is found. A successful open leaves the handle with the caller, while try_opening
 * closes it again and passes on just the failure.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <algorithm>

#include <vector>

namespace shared_library {

Opened open(std::string_view what, char const* file, std::span<char const* const> names, std::span<void*> addresses)
{
    std::string const prefix = std::string(what) + " could not be loaded: ";
    Opened opened;
    // RTLD_NOW makes unresolved functions fail here, not at their first call.
    opened.handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!opened.handle) {
        char const* reason = dlerror();
        opened.failure = prefix + (reason ? reason : file);
        return opened;
    }
    // `addresses` must have room for at least as many entries as `names`.
    for (std::size_t i = 0; i < names.size(); ++i) {
        addresses[i] = dlsym(opened.handle, names[i]);
        if (!addresses[i]) {
            opened.failure = prefix + file + " has no " + names[i];
            std::ranges::fill(addresses, nullptr);
            dlclose(opened.handle);
            opened.handle = nullptr;
            break;
        }
    }
    return opened;
}

std::optional<std::string> try_opening(std::string_view what, char const* file, std::span<char const* const> names)
{
    std::vector<void*> addresses(names.size());
    Opened opened = open(what, file, names, addresses);
    if (opened.handle)
        dlclose(opened.handle);
    return opened.failure;
}

} // namespace shared_library
