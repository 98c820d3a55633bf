#pragma once

// A table of one-shot waiters keyed by command id. The waiting command keeps
// a Wait; whatever ends its wait (a reply, a time-out, a failure, an early
// return) removes its own entry when the Wait goes, so no entry outlives the
// wait it belongs to. Entries carry a serial so that a Wait never removes a
// newer waiter that took its key. The lock is held for one map operation.

#include "runtime/oneshot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway_runtime {

template <typename Reply>
class WaiterTable {
    struct Entry {
        std::uint64_t serial;
        runtime::OneshotSender<Reply> sender;
    };
    // Lookups by string_view, without building a key per frame.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view> {}(key); }
    };
    struct Inner {
        std::mutex mutex;
        std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
        std::uint64_t next_serial = 0;
    };

public:
    using Sender = runtime::OneshotSender<Reply>;

    // The waiting command's half of one entry.
    class Wait {
    public:
        Wait(Wait&& other) noexcept
            : m_table(std::move(other.m_table))
            , m_key(std::move(other.m_key))
            , m_serial(other.m_serial)
            , m_receiver(std::move(other.m_receiver))
        {
            other.m_table.reset();
        }
        Wait& operator=(Wait&&) = delete;
        ~Wait() { clear(); }

        // The reply, or TimedOut, or Closed when the entry was dropped
        // unanswered (replaced, cleared, or its table emptied).
        std::expected<Reply, runtime::ReceiveError> receive_for(runtime::Duration timeout)
        {
            if (!m_receiver)
                return std::unexpected(runtime::ReceiveError::Closed);
            return m_receiver->receive_for(timeout);
        }

        // Removes this wait's entry if it is still there; later calls do
        // nothing. The reply already delivered, if any, stays readable.
        void clear()
        {
            auto table = std::exchange(m_table, {}).lock();
            if (!table)
                return;
            std::optional<Sender> dropped;
            std::lock_guard lock(table->mutex);
            auto it = table->entries.find(m_key);
            if (it != table->entries.end() && it->second.serial == m_serial) {
                dropped.emplace(std::move(it->second.sender));
                table->entries.erase(it);
            }
        }

    private:
        friend class WaiterTable;
        Wait(std::weak_ptr<Inner> table, std::string key, std::uint64_t serial,
            std::optional<runtime::OneshotReceiver<Reply>> receiver)
            : m_table(std::move(table))
            , m_key(std::move(key))
            , m_serial(serial)
            , m_receiver(std::move(receiver))
        {
        }

        std::weak_ptr<Inner> m_table;
        std::string m_key;
        std::uint64_t m_serial;
        // None when the entry answers a callback.
        std::optional<runtime::OneshotReceiver<Reply>> m_receiver;
    };

    WaiterTable() = default;
    WaiterTable(WaiterTable const&) = delete;
    WaiterTable& operator=(WaiterTable const&) = delete;

    // Puts a new waiter under `key`. A waiter it replaces is handed to
    // `on_replaced` under the lock (which may answer it) and then dropped.
    template <typename OnReplaced>
    Wait insert(std::string key, OnReplaced&& on_replaced)
    {
        auto [sender, receiver] = runtime::make_oneshot<Reply>();
        return place(std::move(key), std::move(sender), std::move(receiver), on_replaced);
    }

    // Puts a new waiter under `key`; one it replaces sees its channel closed.
    Wait insert(std::string key)
    {
        return insert(std::move(key), [](Sender&) {});
    }

    // Puts under `key` an entry that answers `callback` rather than a
    // receiver: with the reply on the thread that sends it, or Closed when
    // the entry is dropped unanswered. The Wait only removes the entry.
    Wait insert_calling(std::string key, runtime::OneshotCallback<Reply> callback)
    {
        return place(std::move(key), runtime::make_oneshot_calling<Reply>(std::move(callback)), std::nullopt,
            [](Sender&) {});
    }

    // Puts a new waiter under `key` as the table's only entry; every waiter
    // it displaces, whatever its key, sees its channel closed.
    Wait insert_alone(std::string key)
    {
        auto [sender, receiver] = runtime::make_oneshot<Reply>();
        std::vector<Sender> displaced;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(m_inner->mutex);
            serial = m_inner->next_serial++;
            for (auto& [old_key, entry] : m_inner->entries)
                displaced.push_back(std::move(entry.sender));
            m_inner->entries.clear();
            m_inner->entries.emplace(key, Entry { serial, std::move(sender) });
        }
        return Wait(m_inner, std::move(key), serial, std::move(receiver));
    }

    // Removes the entry of `key` and answers it while the lock is held;
    // answering never blocks. No entry, or a waiter gone: the reply is
    // dropped. True when an entry was there.
    bool resolve_locked(std::string_view key, Reply reply)
    {
        std::lock_guard lock(m_inner->mutex);
        auto it = m_inner->entries.find(key);
        if (it == m_inner->entries.end())
            return false;
        auto sender = std::move(it->second.sender);
        m_inner->entries.erase(it);
        (void)sender.send(std::move(reply));
        return true;
    }

    // Removes the entry of `key` and hands its sender out, to be answered
    // after the lock is released.
    std::optional<Sender> take(std::string_view key)
    {
        std::lock_guard lock(m_inner->mutex);
        auto it = m_inner->entries.find(key);
        if (it == m_inner->entries.end())
            return std::nullopt;
        auto sender = std::move(it->second.sender);
        m_inner->entries.erase(it);
        return sender;
    }

    // Empties the table and hands every sender out.
    std::vector<Sender> take_all()
    {
        std::vector<Sender> senders;
        std::lock_guard lock(m_inner->mutex);
        senders.reserve(m_inner->entries.size());
        for (auto& [key, entry] : m_inner->entries)
            senders.push_back(std::move(entry.sender));
        m_inner->entries.clear();
        return senders;
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_inner->mutex);
        return m_inner->entries.size();
    }

private:
    template <typename OnReplaced>
    Wait place(std::string key, Sender sender, std::optional<runtime::OneshotReceiver<Reply>> receiver,
        OnReplaced&& on_replaced)
    {
        std::optional<Sender> replaced;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(m_inner->mutex);
            serial = m_inner->next_serial++;
            auto it = m_inner->entries.find(key);
            if (it == m_inner->entries.end()) {
                m_inner->entries.emplace(key, Entry { serial, std::move(sender) });
            } else {
                replaced.emplace(std::move(it->second.sender));
                it->second = Entry { serial, std::move(sender) };
                on_replaced(*replaced);
            }
        }
        return Wait(m_inner, std::move(key), serial, std::move(receiver));
    }

    std::shared_ptr<Inner> m_inner = std::make_shared<Inner>();
};

} // namespace gateway_runtime
