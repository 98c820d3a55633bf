#include "app/setup/command_bridge.h"

#include "app/dispatch/command_call.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace setup {
namespace {

struct Answer {
    bool ok = false;
    std::string text;
    bool serialized = false;
    std::vector<std::uint8_t> bytes;
    std::thread::id thread;
};

// Keeps what the shell would carry to the page.
class RecordingSink : public platform::ReplySink {
public:
    void send(bool ok, nlohmann::json value) override { answer({ok, value.dump(), false, {}, std::this_thread::get_id()}); }
    void send_serialized(bool ok, std::string json_text) override
    {
        answer({ok, std::move(json_text), true, {}, std::this_thread::get_id()});
    }
    void send_bytes(std::vector<std::uint8_t> bytes) override { answer({true, "", false, std::move(bytes), std::this_thread::get_id()}); }

    Answer wait()
    {
        auto future = m_answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

private:
    void answer(Answer answer) { m_answer.set_value(std::move(answer)); }
    std::promise<Answer> m_answer;
};

app::CommandTable test_table()
{
    app::CommandTable table;
    table.add({"ordered", app::CommandKind::Sync, "test", {},
        [](app::CommandCall&) -> app::CommandResult { return app::SerializedJson{R"({"zeta":1,"alpha":2})"}; }});
    table.add({"echo_async", app::CommandKind::Async, "test", {app::arg::text("word")},
        [](app::CommandCall& call) -> app::CommandResult { return nlohmann::json(call.get<std::string>("word")); }});
    table.add({"image", app::CommandKind::Sync, "test", {},
        [](app::CommandCall&) -> app::CommandResult { return app::BinaryAnswer{{0xff, 0xd8, 0x00}}; }});
    return table;
}

Answer call(app::CommandTable const& table, app::ManagedStates& states, std::string name, nlohmann::json args)
{
    auto sink = std::make_shared<RecordingSink>();
    command_handler(table, states)(platform::IncomingCommand{std::move(name), std::move(args), "main", "orvex://localhost", true},
        platform::Responder(sink));
    return sink->wait();
}

TEST(CommandBridge, SynchronousAnswersKeepTheirTextAndTheCallingThread)
{
    auto table = test_table();
    app::ManagedStates states;
    auto answer = call(table, states, "ordered", nlohmann::json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.serialized);
    EXPECT_EQ(answer.text, R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
}

TEST(CommandBridge, AsynchronousCommandsReadTheirArgumentsOnATaskThread)
{
    auto table = test_table();
    app::ManagedStates states;
    auto answer = call(table, states, "echo_async", {{"word", "hello"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, R"("hello")");
    EXPECT_NE(answer.thread, std::this_thread::get_id());

    auto refused = call(table, states, "echo_async", {{"word", 3}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.serialized);
    EXPECT_NE(refused.text.find("word"), std::string::npos) << refused.text;

    // No arguments at all are refused as arguments without this one are.
    auto none = call(table, states, "echo_async", nlohmann::json::object());
    auto other = call(table, states, "echo_async", {{"other", 1}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text, other.text);
    EXPECT_NE(none.text.find("word"), std::string::npos) << none.text;
}

TEST(CommandBridge, UnknownNamesAreRefusedAndBytesStayBytes)
{
    auto table = test_table();
    app::ManagedStates states;
    auto unknown = call(table, states, "nothing_here", nlohmann::json::object());
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, R"("command nothing_here not found")");

    auto image = call(table, states, "image", nlohmann::json::object());
    EXPECT_TRUE(image.ok);
    EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{0xff, 0xd8, 0x00}));
}

} // namespace
} // namespace setup
