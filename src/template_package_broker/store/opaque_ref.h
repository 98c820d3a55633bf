#pragma once

// Fresh opaque identifiers: the caller's prefix, '_' and 32 lowercase hex
// digits, made exactly like the file selection broker's source references
// (same counter, same domain words) with the prefix in place of "sfr".
// Prefixes in use: "mpr", "zip", "export", "publish", "preflight", "check",
// "connector-config", "connector-configuration", "connector-preview",
// "import", "install", "installcheck", "tinst", "maint", "maintenance",
// "native_template_maintenance", "verify", "skill", "saveas", "local",
// "candidate", "download", "write".

#include <string>
#include <string_view>

namespace template_package_broker {

// Thread-safe; cannot fail.
std::string opaque_ref(std::string_view prefix);

} // namespace template_package_broker
