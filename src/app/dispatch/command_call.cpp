/*
 * Gives a command's body its inputs by argument name, state id or application handle. m_values
 * runs parallel to the spec's inputs, value i belonging to input i, so values must be added in the
 * spec's order. Asking for an undeclared input aborts the process. The spec and states are held by
 * pointer and must outlive the call.
 */
#include "app/dispatch/command_call.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

// Lengths are passed because a string_view need not end in a null character.
[[noreturn]] void misuse(std::string_view command, std::string_view what, std::string_view key)
{
    std::fprintf(stderr, "command %.*s: %.*s %.*s\n", static_cast<int>(command.size()), command.data(),
        static_cast<int>(what.size()), what.data(), static_cast<int>(key.size()), key.data());
    std::abort();
}

} // namespace

CommandCall::CommandCall(const CommandSpec& spec, ManagedStates& states)
    : m_spec(&spec)
    , m_states(&states)
{
    m_values.reserve(spec.inputs.size());
}

InputValue& CommandCall::page_value(std::string_view key)
{
    // Bounded by the values present, so an input not yet read counts as undeclared.
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        const InputSpec& input = m_spec->inputs[i];
        if (input.source == InputSource::Page && input.name == key)
            return m_values[i];
    }
    misuse(m_spec->name, "declares no argument", key);
}

void* CommandCall::state_value(const void* id)
{
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        const InputSpec& input = m_spec->inputs[i];
        if (input.source == InputSource::State && input.state.id == id)
            return std::get<std::shared_ptr<void>>(m_values[i]).get();
    }
    misuse(m_spec->name, "declares no such state", "");
}

AppHandle& CommandCall::app()
{
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        // Valid because the state was stored as an AppHandle pointer.
        if (m_spec->inputs[i].source == InputSource::App)
            return *static_cast<AppHandle*>(std::get<std::shared_ptr<void>>(m_values[i]).get());
    }
    misuse(m_spec->name, "declares no application handle", "");
}

std::shared_ptr<AppHandle> CommandCall::shared_app()
{
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        // Shares ownership, so the handle can outlive this call.
        if (m_spec->inputs[i].source == InputSource::App)
            return std::static_pointer_cast<AppHandle>(std::get<std::shared_ptr<void>>(m_values[i]));
    }
    misuse(m_spec->name, "declares no application handle", "");
}

void CommandCall::type_mismatch(std::string_view key) const
{
    misuse(m_spec->name, "reads with another type the argument", key);
}

} // namespace app
