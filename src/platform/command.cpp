#include "platform/command.h"

#include <atomic>

namespace platform {

struct Responder::State {
    std::shared_ptr<ReplySink> sink;
    std::atomic<bool> answered = false;

    ~State()
    {
        if (!answered.exchange(true))
            sink->send(false, "the command ended without a reply");
    }

    void answer(bool ok, nlohmann::json value)
    {
        if (!answered.exchange(true))
            sink->send(ok, std::move(value));
    }
};

Responder::Responder(std::shared_ptr<ReplySink> sink)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Responder::ok(nlohmann::json value) const
{
    m_state->answer(true, std::move(value));
}

void Responder::fail(nlohmann::json error) const
{
    m_state->answer(false, std::move(error));
}

bool Responder::answered() const
{
    return m_state->answered.load();
}

} // namespace platform
