/*
 * Tells whether the process runs from an application bundle and supplies the notification centre.
 * Both lookups first copy a replaceable source under a shared mutex, then call the copy after
 * unlocking, and use the host's own lookup if the source is empty.
 */
#include "notifications/availability.h"

#include "base/app_bundle.h"

#include <mutex>

namespace notifications {

namespace {

std::mutex AVAILABILITY_SEAM_MUTEX;
std::function<std::optional<std::filesystem::path>()> EXECUTABLE_PATH_SOURCE;
std::function<platform::NotificationCenter*()> NOTIFICATION_CENTER_SOURCE;

std::optional<std::filesystem::path> running_executable()
{
    // The error_code overload keeps a failed read from throwing; the result is then no path, which
    // counts as being outside a bundle.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

} // namespace

bool path_is_in_app_bundle(std::optional<std::filesystem::path> const& executable)
{
    return executable && base::enclosing_app_bundle(*executable);
}

bool macos_native_notifications_available()
{
    std::function<std::optional<std::filesystem::path>()> source;
    {
        std::lock_guard lock(AVAILABILITY_SEAM_MUTEX);
        // Calling the source under the lock would deadlock if it used one of the setters. The copy
        // also stays valid if another thread replaces the source meanwhile.
        source = EXECUTABLE_PATH_SOURCE;
    }
    return path_is_in_app_bundle(source ? source() : running_executable());
}

platform::NotificationCenter* current_notification_center()
{
    std::function<platform::NotificationCenter*()> source;
    {
        std::lock_guard lock(AVAILABILITY_SEAM_MUTEX);
        source = NOTIFICATION_CENTER_SOURCE;
    }
    return source ? source() : platform::host_notification_center();
}

void set_executable_path_source(std::function<std::optional<std::filesystem::path>()> source)
{
    std::lock_guard lock(AVAILABILITY_SEAM_MUTEX);
    EXECUTABLE_PATH_SOURCE = std::move(source);
}

void set_notification_center_source(std::function<platform::NotificationCenter*()> source)
{
    std::lock_guard lock(AVAILABILITY_SEAM_MUTEX);
    NOTIFICATION_CENTER_SOURCE = std::move(source);
}

} // namespace notifications
