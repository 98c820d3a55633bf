/*
 * Stands in for the live broker by checking real files on disk while keeping references and
 * registrations in its own memory. Preparing a package records the path, inspects the file and
 * builds the control frame around a new reference; registering is a separate later call that fills
 * the map. Tests steer it through scripted references and forced refusals, and read back copies of
 * the map and the recorded paths. One mutex serves the reference source, the registry and the path
 * list, and it is not recursive, so no method may call another locking method while holding it.
 */
#pragma once

// A file-selection broker for tests of the skill hand-over: it checks files
// the way the real selection does (regular, "skill.md" or "*.zip" in any
// case, at most 20 MiB, made absolute), issues "sfr_" references from a
// counter (or from a script, to make names collide) and keeps its registry
// in view. Thread-safe.

#include "gateway_commands/skill_packages.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gateway_commands::testing {

class SkillBrokerForTest final : public SkillPackageBroker {
public:
    // The clock stands still, so a reference prepared at this time expires at 1,700,000,600,000. A
    // test of expiry has to pass a later time to the registration itself.
    static constexpr std::uint64_t NOW_MS = 1'700'000'000'000;
    static constexpr std::uint64_t REFERENCE_LIFETIME_MS = 600'000;

    std::uint64_t now_ms() override { return NOW_MS; }

    std::string generate_source_file_ref() override
    {
        // Scripted references are used up first, in order, and do not advance the counter. Once
        // they run out, the first counted one is "sfr_" followed by 31 zeros and a 1.
        std::lock_guard lock(m_mutex);
        if (!m_scripted_refs.empty()) {
            auto ref = m_scripted_refs.front();
            m_scripted_refs.pop_front();
            return ref;
        }
        char text[64];
        std::snprintf(text, sizeof text, "sfr_%032llx", static_cast<unsigned long long>(++m_counter));
        return text;
    }

    std::expected<PreparedSkillPackage, std::string> prepare_skill_package_selection(std::filesystem::path const& path,
        std::uint64_t now_ms) override
    {
        {
            // The lock ends with this block because the reference generator called further down
            // takes the same mutex; holding it until then would deadlock. The path is recorded
            // before the checks, so refused files show up too.
            std::lock_guard lock(m_mutex);
            m_prepared_paths.push_back(path);
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return std::unexpected(std::string("package.not_a_regular_file"));
        auto const name = path.filename().string();
        std::string lower;
        for (char c : name)
            lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        // The length test refuses a file named just ".zip", while "a.zip" with its five characters
        // passes.
        bool const accepted = lower == "skill.md" || (lower.size() > 4 && lower.ends_with(".zip"));
        // Tested before the name, so a directory called "a.zip" is reported as not a regular file
        // rather than as a wrong type.
        if (!S_ISREG(info.st_mode))
            return std::unexpected(std::string("package.not_a_regular_file"));
        if (!accepted)
            return std::unexpected(std::string("package.invalid_file_type"));
        if (static_cast<std::uint64_t>(info.st_size) > 20'971'520)
            return std::unexpected(std::string("package.file_too_large"));
        auto const absolute = std::filesystem::absolute(path);
        auto ref = generate_source_file_ref();
        auto const expires = now_ms + REFERENCE_LIFETIME_MS;
        return PreparedSkillPackage {
            .selection = { ref, name, static_cast<std::uint64_t>(info.st_size) },
            .control_frame = { { "type", "control" }, { "name", "package.source_ref" }, { "ref", ref },
                { "path", absolute.string() }, { "expiresAt", expires } },
            .expires_at_ms = expires,
        };
    }

    std::expected<void, std::string> register_source_ref(std::string const& ref, std::uint64_t expires_at_ms,
        std::uint64_t now_ms) override
    {
        std::lock_guard lock(m_mutex);
        // An entry whose expiry equals the current time already counts as expired, so its
        // reference can be registered again in this same call.
        std::erase_if(m_registry, [&](auto const& entry) { return entry.second <= now_ms; });
        if (m_registry.contains(ref) || m_conflicting)
            return std::unexpected(std::string("package.source_ref_conflict"));
        m_registry.emplace(ref, expires_at_ms);
        return {};
    }

    void unregister_source_ref(std::string const& ref) override
    {
        std::lock_guard lock(m_mutex);
        m_registry.erase(ref);
    }

    std::map<std::string, std::uint64_t> registry() const
    {
        std::lock_guard lock(m_mutex);
        return m_registry;
    }

    std::vector<std::filesystem::path> prepared_paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_prepared_paths;
    }

    void script_refs(std::vector<std::string> refs)
    {
        std::lock_guard lock(m_mutex);
        // Replaces whatever is left of an earlier script instead of adding to it.
        m_scripted_refs.assign(refs.begin(), refs.end());
    }

    void refuse_registrations() { m_conflicting = true; }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_counter = 0;
    std::deque<std::string> m_scripted_refs;
    std::map<std::string, std::uint64_t> m_registry;
    std::vector<std::filesystem::path> m_prepared_paths;
    bool m_conflicting = false;
};

} // namespace gateway_commands::testing
