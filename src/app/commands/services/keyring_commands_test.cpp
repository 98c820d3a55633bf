// The keyring commands against a session bus that takes the connection and
// never answers, as a keyring waiting on its unlock prompt looks from here:
// the caller (the window's main thread) is free again at once and answers
// other calls while they wait.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/dispatch/test_support.h"

namespace app {
namespace {

// Accepts every connection and says nothing until closed.
class SilentBus {
public:
    SilentBus()
        : m_path(std::filesystem::temp_directory_path() / ("orvex-silent-bus-" + std::to_string(::getpid())))
    {
        std::filesystem::remove(m_path);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 16), 0);
        m_acceptor = std::thread([this] {
            for (;;) {
                int const peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0)
                    return;
                std::lock_guard lock(m_mutex);
                m_peers.push_back(peer);
            }
        });
    }

    ~SilentBus() { close(); }

    std::string address() const { return "unix:path=" + m_path.string(); }

    // Every waiting caller then fails as on a lost bus.
    void close()
    {
        if (m_listener < 0)
            return;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_listener = -1;
        m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (int peer : m_peers)
            ::close(peer);
        m_peers.clear();
        std::filesystem::remove(m_path);
    }

private:
    std::filesystem::path m_path;
    int m_listener = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_peers;
};

TEST(KeyringCommands, a_keyring_that_does_not_answer_leaves_the_caller_free_for_other_calls)
{
    SilentBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // Were the calls run here, the first would wait until the bus goes.
    std::promise<void> pinged;
    std::thread safety([&bus, done = pinged.get_future()] {
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            bus.close();
    });

    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> answered = 0;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        ++answered;
    };
    ManagedStates states;
    std::vector<std::pair<std::string, std::string>> const keyring_calls {
        { "save_api_key", R"({"key":"sk-test"})" },
        { "get_api_key", "{}" },
        { "has_api_key", "{}" },
        { "save_api_key_for_env", R"({"envKey":"test","key":"sk-test"})" },
        { "get_api_key_for_env", R"({"envKey":"test"})" },
    };
    for (auto const& [name, args] : keyring_calls) {
        Responder responder {
            .ok = [&, name](std::string) { note(name); },
            .ok_bytes = {},
            .fail = [&, name](std::string) { note(name); },
        };
        dispatch(testing::command_table(), states, { name, read_call_payload(args) }, responder);
    }
    auto ping = testing::call(testing::command_table(), states, "ping", "{}");
    EXPECT_TRUE(ping.ok);
    note("ping");
    pinged.set_value();
    safety.join();

    bus.close();
    for (int i = 0; i < 1000 && answered < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order.front(), "ping");
}

} // namespace
} // namespace app
