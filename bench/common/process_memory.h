#pragma once

// The process's own memory figures, for benchmarks that print them.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long status_kib(std::string const& field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Lowers the high-water mark to the present resident set, so a stretch's
// own peak can be read.
inline void reset_peak_kib()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// How far the resident set's peak rose above the present one while `work`
// ran, in KiB.
inline long resident_growth_kib(std::function<void()> const& work)
{
    long const before = status_kib("VmRSS");
    reset_peak_kib();
    work();
    return status_kib("VmHWM") - before;
}

} // namespace bench
