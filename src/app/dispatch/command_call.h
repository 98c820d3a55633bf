#pragma once

// One call's inputs once they have all been read, as a body receives them.
// Asking for a key the command does not declare, or as another type than
// declared, is a programming error and aborts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_shape.h"

namespace app {

class AppHandle;

// Text → std::string; Boolean → bool; U32, U64, I64 → std::uint32_t,
// std::uint64_t, std::int64_t; Texts → std::vector<std::string>; Bytes →
// std::vector<std::uint8_t>; TextPairs → std::vector<std::pair<std::string,
// std::string>>; TextMap → std::map<std::string, std::string>; Json,
// JsonObject, JsonValues, Record and Records → nlohmann::json (records as
// objects holding only their fields, absent optional fields left out).
using InputValue = std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint64_t, std::int64_t,
    nlohmann::json, std::vector<std::string>, std::vector<std::uint8_t>, std::vector<std::pair<std::string, std::string>>,
    std::map<std::string, std::string>, std::shared_ptr<void>>;

class CommandCall {
public:
    CommandCall(const CommandSpec& spec, ManagedStates& states);

    std::string_view command() const { return m_spec->name; }
    const CommandSpec& spec() const { return *m_spec; }
    // For bodies that look a state up themselves rather than declaring it.
    ManagedStates& states() const { return *m_states; }

    // A required page argument. Bodies may move out of it.
    template <class T>
    T& get(std::string_view key)
    {
        T* value = std::get_if<T>(&page_value(key));
        if (!value)
            type_mismatch(key);
        return *value;
    }

    // An optional page argument; null when absent.
    template <class T>
    T* find(std::string_view key)
    {
        InputValue& value = page_value(key);
        if (std::holds_alternative<std::monostate>(value))
            return nullptr;
        T* typed = std::get_if<T>(&value);
        if (!typed)
            type_mismatch(key);
        return typed;
    }

    // An optional text argument as a view; none when absent.
    std::optional<std::string_view> find_text(std::string_view key)
    {
        if (std::string* value = find<std::string>(key))
            return std::string_view(*value);
        return std::nullopt;
    }

    // A managed state the command declares.
    template <class T>
    T& state()
    {
        return *static_cast<T*>(state_value(&detail::STATE_TAG<T>));
    }

    AppHandle& app();
    // For work that outlives the call.
    std::shared_ptr<AppHandle> shared_app();

    // Used by the argument reader, in input order.
    void push(InputValue value) { m_values.push_back(std::move(value)); }

private:
    InputValue& page_value(std::string_view key);
    void* state_value(const void* id);
    [[noreturn]] void type_mismatch(std::string_view key) const;

    const CommandSpec* m_spec;
    ManagedStates* m_states;
    std::vector<InputValue> m_values;
};

} // namespace app
