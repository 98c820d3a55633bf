/*
 * Turns a JSON script into a temporary file plus the environment entry that points to it, with
 * small builders for result and delay entries; the object has to outlive whatever reads the file.
 */
#pragma once

// A replies file for the stand-in's scripted mode, removed with the object;
// `environment()` names it for a StandinSession.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace invoke_testing {

class ScriptedReplies {
public:
    // The process id keeps parallel test processes apart, and the clock's tick count keeps apart
    // the objects made within one process.
    explicit ScriptedReplies(nlohmann::json const& script)
        : m_path(std::filesystem::temp_directory_path()
              / ("standin-replies-" + std::to_string(::getpid()) + "-"
                  + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".json"))
    {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the constructor returns.
        std::ofstream(m_path) << script.dump();
    }
    // A copy would remove the file while the other object still names it.
    ScriptedReplies(ScriptedReplies const&) = delete;
    ScriptedReplies& operator=(ScriptedReplies const&) = delete;
    ~ScriptedReplies() { std::filesystem::remove(m_path); }

    std::vector<std::string> environment(std::vector<std::string> more = {}) const
    {
        more.push_back("STANDIN_REPLIES=" + m_path.string());
        return more;
    }

private:
    std::filesystem::path m_path;
};

inline nlohmann::json ok_result(nlohmann::json data)
{
    return { { "result", { { "ok", true }, { "data", std::move(data) } } } };
}

inline nlohmann::json failed_result(nlohmann::json error)
{
    return { { "result", { { "ok", false }, { "error", std::move(error) } } } };
}

inline nlohmann::json delay(int ms)
{
    return { { "delayMs", ms } };
}

} // namespace invoke_testing
