/*
 * Sees to it that a command call is answered once. Copies of a Responder share one State, whose
 * atomic flag lets the first answer through to the sink and drops the rest; when the last copy
 * goes, the State's destructor tries a failure reply, which gets through only if nothing was sent
 * before.
 */
#include "platform/command.h"

#include <atomic>

namespace platform {

struct Responder::State {
    std::shared_ptr<ReplySink> sink;
    std::atomic<bool> answered = false;

    ~State()
    {
        answer([](ReplySink& sink) { sink.send(false, "the command ended without a reply"); });
    }

    template <typename Send>
    void answer(Send&& send)
    {
        // exchange sets the flag and reads its old value in one step, so of two threads answering
        // together only one sees false.
        if (!answered.exchange(true))
            send(*sink);
    }
};

void ReplySink::send_serialized(bool ok, std::string json_text)
{
    // The false turns exceptions off: bad text gives a discarded value instead.
    auto value = nlohmann::json::parse(json_text, nullptr, false);
    if (value.is_discarded())
        send(false, "the command answered text that is not JSON");
    else
        send(ok, std::move(value));
}

void ReplySink::send_bytes(std::vector<std::uint8_t> bytes)
{
    send(true, nlohmann::json(bytes));
}

Responder::Responder(std::shared_ptr<ReplySink> sink)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Responder::ok(nlohmann::json value) const
{
    m_state->answer([&](ReplySink& sink) { sink.send(true, std::move(value)); });
}

void Responder::fail(nlohmann::json error) const
{
    m_state->answer([&](ReplySink& sink) { sink.send(false, std::move(error)); });
}

void Responder::ok_serialized(std::string json_text) const
{
    m_state->answer([&](ReplySink& sink) { sink.send_serialized(true, std::move(json_text)); });
}

void Responder::fail_serialized(std::string json_text) const
{
    m_state->answer([&](ReplySink& sink) { sink.send_serialized(false, std::move(json_text)); });
}

void Responder::ok_bytes(std::vector<std::uint8_t> bytes) const
{
    m_state->answer([&](ReplySink& sink) { sink.send_bytes(std::move(bytes)); });
}

bool Responder::answered() const
{
    return m_state->answered.load();
}

} // namespace platform
