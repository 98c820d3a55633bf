#pragma once

// Whether task notifications can reach the notification centre at all: only
// an executable inside an application bundle may. The executable's path and
// the centre are looked up through seams that tests replace.

#include "platform/notification_center.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace notifications {

// The path itself or an ancestor, nearest first, has the extension exactly
// "app"; false without a path.
bool path_is_in_app_bundle(std::optional<std::filesystem::path> const& executable);

// For the running executable (/proc/self/exe unless replaced).
bool macos_native_notifications_available();

// The centre of this session, null when there is none (the host's unless
// replaced).
platform::NotificationCenter* current_notification_center();

// Seams: an empty function restores the host's lookup.
void set_executable_path_source(std::function<std::optional<std::filesystem::path>()> source);
void set_notification_center_source(std::function<platform::NotificationCenter*()> source);

} // namespace notifications
