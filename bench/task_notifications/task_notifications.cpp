// 1,000 task notifications shown and dismissed through the whole path (the
// targets, the authorization, the centre's thread, Notify and
// CloseNotification) beside 1,000 bare libnotify show and close calls to the
// same fake server in the same run. The trigger is scaled to nothing, so
// both sides pay for the protocol only. Prints each side's time, the ratio
// (bare ÷ ours, aim ≥ 0.8), the resident set's growth and the targets
// table's size afterwards.

#include "shell_handle/app_handle.h"
#include "bench/common/process_memory.h"
#include "fs/scoped_temp_dir.h"
#include "notifications/availability.h"
#include "notifications/task_events.h"
#include "platform/notification_center.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <libnotify/notify.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PAIRS = 1000;

using Clock = std::chrono::steady_clock;

class BenchApp final : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
};

// How many lines of the server's record hold this method.
int recorded(std::filesystem::path const& record, std::string const& method)
{
    std::ifstream in(record);
    int count = 0;
    std::string const needle = "\"method\":\"" + method + "\"";
    for (std::string line; std::getline(in, line);)
        count += line.find(needle) != std::string::npos;
    return count;
}

void wait_for(std::filesystem::path const& record, std::string const& method, int count)
{
    while (recorded(record, method) < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_task_notifications FAKE_SERVER\n");
        return 2;
    }
    file_io::ScopedTempDir work;
    auto daemon = runtime::Child::spawn({ .argv = { "dbus-daemon", "--session", "--nofork", "--print-address=1" },
        .stdin_mode = runtime::Stdio::Null, .stdout_mode = runtime::Stdio::Pipe, .stderr_mode = runtime::Stdio::Null });
    if (!daemon)
        return 1;
    auto bus_out = runtime::LineReader::create(*daemon->take_stdout(), 4096);
    auto address = bus_out->read_line_for(std::chrono::seconds(20));
    if (!address || !*address)
        return 1;
    // Before any thread of ours or GLib's starts.
    setenv("DBUS_SESSION_BUS_ADDRESS", (*address)->c_str(), 1);
    setenv("HOME", work.path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);

    auto const ours_record = work.path() / "ours.jsonl";
    auto server = runtime::Child::spawn({ .argv = { argv[1], ours_record.string() }, .stdin_mode = runtime::Stdio::Pipe,
        .stdout_mode = runtime::Stdio::Pipe });
    if (!server)
        return 1;
    auto server_in = server->take_stdin();
    auto server_out = runtime::LineReader::create(*server->take_stdout(), 4096);
    if (server_out->read_line_for(std::chrono::seconds(20)).value_or(std::nullopt) != "ready")
        return 1;

    notifications::set_executable_path_source([] { return std::filesystem::path("/b/Orvex.app/Contents/MacOS/bench"); });
    platform::set_notification_trigger_scale(0);
    BenchApp app;
    long const rss_before = bench::status_kib("VmRSS");

    auto const ours_start = Clock::now();
    for (int i = 0; i < PAIRS; ++i) {
        auto const id = "n" + std::to_string(i);
        if (notifications::show_task_event_notification(app, { id, "s" + std::to_string(i), "Task finished", "Done" }) != true)
            return 1;
    }
    wait_for(ours_record, "Notify", PAIRS);
    for (int i = 0; i < PAIRS; ++i)
        (void)notifications::dismiss_task_event_notifications({ "n" + std::to_string(i) });
    wait_for(ours_record, "CloseNotification", PAIRS);
    double const ours = seconds_since(ours_start);
    long const rss_after = bench::status_kib("VmRSS");

    auto const bare_start = Clock::now();
    std::vector<NotifyNotification*> shown;
    for (int i = 0; i < PAIRS; ++i) {
        NotifyNotification* notification = notify_notification_new("Task finished", "Done", nullptr);
        notify_notification_set_hint_string(notification, "sound-name", "message-new-instant");
        notify_notification_show(notification, nullptr);
        shown.push_back(notification);
    }
    // Kept: libnotify hands their close signals to the centre's thread,
    // which must not find them finalized.
    for (auto* notification : shown)
        notify_notification_close(notification, nullptr);
    wait_for(ours_record, "CloseNotification", 2 * PAIRS);
    double const bare = seconds_since(bare_start);

    std::printf("task notifications: %d shown and dismissed in %.3f s (%.1f us a pair)\n", PAIRS, ours, ours * 1e6 / PAIRS);
    std::printf("bare libnotify:     %d shown and closed in %.3f s (%.1f us a pair)\n", PAIRS, bare, bare * 1e6 / PAIRS);
    std::printf("ratio (bare / ours): %.2f (aim >= 0.80)\n", bare / ours);
    std::printf("resident set growth: %ld KiB; targets afterwards: %zu\n", rss_after - rss_before,
        notifications::task_notification_target_count());
    (void)server_in->write_all("quit\n", std::chrono::seconds(5));
    return 0;
}
