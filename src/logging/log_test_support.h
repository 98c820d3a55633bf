#pragma once

// Helpers for the logging tests: a throw-away HOME, the lines written so far,
// and a capture of standard error that other threads write into too.

#include "logging/log_files.h"
#include "logging/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace logging::testing {

namespace fs = std::filesystem;

inline std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_file(fs::path const& path, std::string_view text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Every line of the recognised log files as they are now, oldest file first.
inline std::vector<std::string> read_log_files(fs::path const& directory)
{
    std::vector<std::string> lines;
    auto files = collect_parsed_log_files(directory);
    if (!files)
        return lines;
    for (auto const& file : *files) {
        std::istringstream text(read_file(file.path));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
    }
    return lines;
}

// The same once the writer has written what it holds and what was queued.
inline std::vector<std::string> read_log_lines(fs::path const& directory)
{
    drain_log_batches(std::chrono::seconds(10));
    return read_log_files(directory);
}

template <typename Predicate>
bool eventually(Predicate done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Tests run one case per process, so each case may change the environment.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvex-log-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        setenv("HOME", m_home.c_str(), 1);
        for (char const* name : { "USERPROFILE", "ORVEX_LOG_LEVELS", "ORVEX_LOG_LEVEL", "ORVEX_DEBUG" })
            unsetenv(name);
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    void TearDown() override
    {
        drain_log_batches(std::chrono::seconds(10));
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }

    fs::path app_home() const { return m_home / ".orvex-enterprise"; }
    fs::path logs() const { return app_home() / "logs"; }

    fs::path m_home;
};

// Points fd 2 at a file for the capture's lifetime.
class StderrCapture {
public:
    StderrCapture()
        : m_path(fs::temp_directory_path() / ("orvex-stderr-" + std::to_string(getpid())))
    {
        std::fflush(stderr);
        int const fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_saved = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }

    ~StderrCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }

    std::string text() const
    {
        std::fflush(stderr);
        return read_file(m_path);
    }

private:
    fs::path m_path;
    int m_saved = -1;
};

} // namespace logging::testing
