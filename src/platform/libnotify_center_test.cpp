/*
 * Runs the host's notification centre end to end: the tests call
 * platform::host_notification_center(), and a server process on a private bus writes down the
 * calls it gets. SetUp starts the bus and points the environment at it, start_server() puts the
 * server on it, and center() then looks the centre up, so that order matters. Assertions read the
 * server's record file through recorded(), while command() steers the server over its stdin.
 * Completions and delegate calls may come from another thread, so their results sit behind a mutex
 * and are polled with eventually().
 */
#include "platform/notification_center.h"

#include "fs/scoped_temp_dir.h"
#include "logging/log_test_support.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

// The centre against the fake notification server on a private bus. Each
// case runs in a process of its own, so it points the session bus at its
// own daemon before anything of GLib starts.

namespace {

using nlohmann::json;

using logging::testing::eventually;

// Keeps the clicks it hears as "action request" strings, so a test can compare order and content
// in one step. The mutex is there because the response may arrive on another thread than the one
// calling seen().
class RecordingDelegate final : public platform::NotificationCenterDelegate {
public:
    std::uint64_t will_present() override { return 0; }
    // The completion is left unnamed and is dropped without being called.
    void did_receive_response(platform::NotificationResponse const& response, std::function<void()>) override
    {
        std::lock_guard lock(mutex);
        responses.push_back(response.action_identifier + " " + response.request_identifier);
    }
    // Returns a copy made under the lock, so the caller can go on reading it while further
    // responses arrive.
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return responses;
    }

private:
    std::mutex mutex;
    std::vector<std::string> responses;
};

class LibnotifyCenter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With --nofork the daemon stays the direct child that m_daemon holds, and
        // --print-address=1 sends its address to descriptor 1, the pipe read below.
        auto daemon = runtime::Child::spawn({ .argv = { "dbus-daemon", "--session", "--nofork", "--print-address=1" },
            .stdin_mode = runtime::Stdio::Null, .stdout_mode = runtime::Stdio::Pipe });
        ASSERT_TRUE(daemon);
        m_daemon.emplace(std::move(*daemon));
        auto reader = runtime::LineReader::create(*m_daemon->take_stdout(), 4096);
        ASSERT_TRUE(reader);
        auto address = reader->read_line_for(std::chrono::seconds(20));
        // Two checks: the outer one fails on a timeout or read error, the inner one when the
        // stream ended without a line.
        ASSERT_TRUE(address && *address);
        // The last argument 1 overwrites a value inherited from the real session, which would
        // otherwise receive the test's notifications.
        setenv("DBUS_SESSION_BUS_ADDRESS", (*address)->c_str(), 1);
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        // GLib's keyfile backend looks under the config home, so the policy comes from the
        // temporary directory and not from the user's settings. The directory has to be made here
        // because the ofstream in write_policy() creates a file but no directories.
        setenv("XDG_CONFIG_HOME", m_config.path().c_str(), 1);
        std::filesystem::create_directories(m_config.path() / "glib-2.0" / "settings");
    }

    // Can be called again in one test once the earlier server has exited, as emplace replaces the
    // child and its reader. Without markup the server gets an extra flag.
    void start_server(bool markup = true)
    {
        std::vector<std::string> argv { ORVEX_FAKE_NOTIFICATION_SERVER, m_record.string() };
        if (!markup)
            argv.push_back("--no-markup");
        auto server = runtime::Child::spawn(
            { .argv = argv, .stdin_mode = runtime::Stdio::Pipe, .stdout_mode = runtime::Stdio::Pipe });
        ASSERT_TRUE(server);
        m_server.emplace(std::move(*server));
        m_server_in = m_server->take_stdin();
        auto reader = runtime::LineReader::create(*m_server->take_stdout(), 4096);
        ASSERT_TRUE(reader);
        m_server_out.emplace(std::move(*reader));
        // A timeout, an error and an end of stream all fold into an empty optional, which compares
        // unequal to "ready" and fails the expectation.
        EXPECT_EQ(m_server_out->read_line_for(std::chrono::seconds(20)).value_or(std::nullopt), "ready");
    }

    // Waits for the server to have carried the command out.
    void command(std::string const& line)
    {
        // A fatal assertion in a helper returns from the helper alone, so the calling test goes on
        // after a failure here.
        ASSERT_TRUE(m_server_in->write_all(line + "\n", std::chrono::seconds(5)));
        auto done = m_server_out->read_line_for(std::chrono::seconds(20));
        ASSERT_TRUE(done && *done);
        EXPECT_TRUE((*done)->starts_with("done "));
    }

    void write_policy(std::string const& keyfile)
    {
        // Opening the stream truncates the file, so a policy replaces the earlier one whole. The
        // temporary stream is closed at the end of the statement, which flushes the text.
        std::ofstream(m_config.path() / "glib-2.0" / "settings" / "keyfile") << keyfile;
    }

    // A record file that does not exist yet gives an empty list, which lets tests poll this from
    // before the first call arrives.
    std::vector<json> recorded()
    {
        std::vector<json> lines;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
        return lines;
    }

    // Turns the callback into a return value. The outer optional says that the completion ran, the
    // inner one is what it delivered; a timeout and an empty answer both come back as nullopt.
    std::optional<platform::NotificationSettings> settings(platform::NotificationCenter& center)
    {
        std::mutex mutex;
        std::optional<std::optional<platform::NotificationSettings>> answer;
        center.get_notification_settings([&](std::optional<platform::NotificationSettings> settings) {
            std::lock_guard lock(mutex);
            answer = settings;
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        std::lock_guard lock(mutex);
        return answer.value_or(std::nullopt);
    }

    platform::NotificationCenter& center()
    {
        auto* found = platform::host_notification_center();
        EXPECT_NE(found, nullptr);
        return *found;
    }

    file_io::ScopedTempDir m_config;
    file_io::ScopedTempDir m_files;
    // Built from m_files, so it has to be declared after it: members are initialised in the order
    // of declaration.
    std::filesystem::path m_record = m_files.path() / "record.jsonl";
    std::optional<runtime::Child> m_daemon;
    std::optional<runtime::Child> m_server;
    std::optional<runtime::PipeWriter> m_server_in;
    std::optional<runtime::LineReader> m_server_out;
};

TEST_F(LibnotifyCenter, a_bus_without_a_server_has_no_centre)
{
    EXPECT_EQ(platform::host_notification_center(), nullptr);
}

TEST_F(LibnotifyCenter, settings_follow_the_desktop_policy)
{
    start_server();
    auto& centre = center();
    // The settings backend notices a rewritten file on its own time.
    auto const check = [&](std::int64_t status, std::int64_t alerts) {
        EXPECT_TRUE(eventually([&] {
            auto const answer = settings(centre);
            return answer && answer->authorization_status == status && answer->alert_setting == alerts;
        })) << status << " " << alerts;
    };
    // No policy file exists yet, so this checks the defaults: authorized (2) with alerts enabled
    // (2).
    check(2, 2);
    write_policy("[org/gnome/desktop/notifications]\nshow-banners=false\n");
    check(2, 1);
    std::string children = "[";
    // Puts 10000 other applications ahead of the one that counts, followed by a name with a slash
    // and an empty one, so the lookup has to get past all of them.
    for (int i = 0; i < 10000; ++i)
        children += "'other" + std::to_string(i) + "', ";
    write_policy("[org/gnome/desktop/notifications]\napplication-children=" + children
        + "'bad/name', '', 'orvex']\n\n[org/gnome/desktop/notifications/application/orvex]\n"
          "application-id='io.orvex.enterprise.desktop'\nenable=false\n");
    // The new file no longer has show-banners=false, so alerts return to 2 while enable=false
    // turns the status to 1.
    check(1, 2);
}

TEST_F(LibnotifyCenter, a_request_is_delivered_after_its_trigger_with_escaped_markup)
{
    start_server();
    auto& centre = center();
    std::optional<std::optional<std::string>> completion;
    std::mutex mutex;
    // The length is given because the body holds a NUL: 12 characters of markup, the NUL and "c"
    // make 14. Built from the bare literal, the string would end before the NUL.
    centre.add_request({ .identifier = "n1", .title = "Done & <dusted>", .body = std::string("<b>a & b</b>\0c", 14) },
        [&](std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            completion = error;
        });
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    auto const notify = recorded().at(0);
    EXPECT_EQ(notify["method"], "Notify");
    EXPECT_EQ(notify["summary"], "Done & <dusted>");
    // The NUL arrives as U+FFFD, whose UTF-8 bytes are EF BF BD. The literal is split before "c"
    // because c is a hex digit and would be read as part of the \xBD escape.
    EXPECT_EQ(notify["body"], "&lt;b&gt;a &amp; b&lt;/b&gt;\xEF\xBF\xBD" "c");
    EXPECT_EQ(notify["hints"]["sound-name"], "message-new-instant");
    EXPECT_EQ(notify["hints"]["desktop-entry"], "io.orvex.enterprise");
    EXPECT_EQ(notify["actions"][0], "default");
    // The record can show up before the completion has run, so the completion needs a wait of its
    // own.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return completion.has_value();
    }));
    EXPECT_EQ(*completion, std::nullopt);

    centre.remove_delivered({ "n1" });
    ASSERT_TRUE(eventually([&] { return recorded().size() == 2; }));
    // The caller removes by its own identifier, but the server must be told the number it gave
    // out, so the id is compared with the one recorded for Notify.
    EXPECT_EQ(recorded()[1], (json { { "method", "CloseNotification" }, { "id", notify["id"] } }));
}

TEST_F(LibnotifyCenter, a_server_without_markup_gets_the_body_as_it_is)
{
    start_server(false);
    center().add_request({ .identifier = "n1", .title = "t", .body = "<b>a & b</b>" }, [](auto) { });
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    EXPECT_EQ(recorded()[0]["body"], "<b>a & b</b>");
}

TEST_F(LibnotifyCenter, a_pending_removal_cancels_the_delivery)
{
    start_server();
    auto& centre = center();
    centre.add_request({ .identifier = "gone", .title = "t", .body = "b" }, [](auto) { });
    centre.remove_pending({ "gone" });
    // Added after the removed request with the same default delay of one second. Once "kept" is
    // recorded, "gone" would have been due too, so a single line shows that it was cancelled.
    centre.add_request({ .identifier = "kept", .title = "kept", .body = "b" }, [](auto) { });
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    auto const lines = recorded();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["summary"], "kept");
}

TEST_F(LibnotifyCenter, the_default_action_reaches_the_delegate_and_others_do_not)
{
    start_server();
    auto& centre = center();
    auto delegate = std::make_shared<RecordingDelegate>();
    centre.set_delegate(delegate);
    centre.add_request({ .identifier = "n1", .title = "t", .body = "b" }, [](auto) { });
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    auto const id = recorded()[0]["id"].get<int>();
    // The foreign action goes first: if it were passed on, it would be among the first two
    // responses and break the comparison below. The two default clicks that follow must both be
    // reported for the same notification.
    command("invoke " + std::to_string(id) + " reply");
    command("invoke " + std::to_string(id) + " default");
    command("invoke " + std::to_string(id) + " default");
    ASSERT_TRUE(eventually([&] { return delegate->seen().size() == 2; }));
    EXPECT_EQ(delegate->seen(), (std::vector<std::string>(2, std::string(platform::DEFAULT_ACTION_IDENTIFIER) + " n1")));
}

TEST_F(LibnotifyCenter, a_refused_notify_or_a_server_gone_is_the_completion_error)
{
    for (auto const* how : { "fail", "quit" }) {
        start_server();
        auto& centre = center();
        command(how);
        // The string_view makes this a comparison of text; two char pointers would be compared by
        // address.
        if (std::string_view(how) == "quit") {
            // Waiting for the process to end makes sure the request below is sent when no server
            // is left, and not while it is still shutting down.
            ASSERT_TRUE(m_server->wait()) << "a server gone from the bus";
        }
        std::mutex mutex;
        std::optional<std::optional<std::string>> completion;
        centre.add_request({ .identifier = how, .title = "t", .body = "b" }, [&](std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            completion = error;
        });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return completion.has_value();
        })) << how;
        ASSERT_TRUE(*completion) << how;
        EXPECT_FALSE((*completion)->empty()) << how;
        // The next server needs the name.
        m_server_in.reset();
        // Closing its stdin ends the server of the "fail" round. After "quit" the process has
        // already been waited for, and this second wait has to succeed as well.
        ASSERT_TRUE(m_server->wait());
    }
}

TEST_F(LibnotifyCenter, the_server_s_own_refusal_text_reaches_the_completion)
{
    start_server();
    command("fail");
    std::mutex mutex;
    std::optional<std::optional<std::string>> completion;
    center().add_request({ .identifier = "n1", .title = "t", .body = "b" }, [&](std::optional<std::string> error) {
        std::lock_guard lock(mutex);
        completion = error;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return completion.has_value();
    }));
    ASSERT_TRUE(*completion);
    // Searches for the text instead of comparing the whole, so the centre may put words of its own
    // around the server's message.
    EXPECT_NE((*completion)->find("refused by the fake"), std::string::npos) << **completion;
}

} // namespace
