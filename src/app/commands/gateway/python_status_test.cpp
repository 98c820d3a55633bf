/*
 * Table test of python_runtime_status_from, which turns a status of whatever shape into one object
 * with seven fixed keys. Fields that are missing or of the wrong type fall back to defaults
 * instead of failing. The result is compared as dumped text, so key order and number format count
 * too.
 */
#include "gateway_commands/runtime_deps_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct PythonStatusCase {
    std::string name;
    json status;
    std::string expected;
};

// Takes the place of updatedAt when the status has no usable one: a missing value or -1 gives
// 1700000000123, while 0 and 42 are kept.
constexpr std::uint64_t NOW_MS = 1'700'000'000'123;

TEST(PythonRuntimeStatus, TheLaneAsTheFixedObject)
{
    // With no activity, the first case takes "installing" from status; in the second, activity is
    // the number 3 and the result is "idle" although status says "ready". The time is read beside
    // lanes, so the 9 inside the python lane is ignored. A size of 1.5 or -1 becomes 0, and the
    // text "true" is no flag.
    std::vector<PythonStatusCase> const cases = {
        { "installing",
            { { "lanes", { { "python", { { "status", "installing" }, { "loading", true }, { "cacheSizeBytes", 1024 } } } } },
                { "updatedAt", 42 } },
            R"({"activity":"installing","bundled":true,"error":"","loading":true,"ready":false,"sizeBytes":1024,"updatedAt":42})" },
        { "a present activity that is no text",
            { { "lanes", { { "python", { { "activity", 3 }, { "status", "ready" }, { "ready", true } } } } } },
            R"({"activity":"idle","bundled":true,"error":"","loading":false,"ready":true,"sizeBytes":0,"updatedAt":1700000000123})" },
        { "odd numbers and flags",
            { { "lanes", { { "python", { { "cacheSizeBytes", 1.5 }, { "ready", "true" }, { "error", 5 }, { "updatedAt", 9 } } } } },
                { "updatedAt", -1 } },
            R"({"activity":"idle","bundled":true,"error":"","loading":false,"ready":false,"sizeBytes":0,"updatedAt":1700000000123})" },
        { "negative size, text error", { { "lanes", { { "python", { { "cacheSizeBytes", -1 }, { "error", "boom" } } } } } },
            R"({"activity":"idle","bundled":true,"error":"boom","loading":false,"ready":false,"sizeBytes":0,"updatedAt":1700000000123})" },
        { "a Gateway failure", { { "ok", false }, { "error", { { "code", "x" } } } },
            R"({"activity":"idle","bundled":true,"error":"","loading":false,"ready":false,"sizeBytes":0,"updatedAt":1700000000123})" },
        { "a lane that is no object", { { "lanes", { { "python", "ready" } } }, { "updatedAt", 0 } },
            R"({"activity":"idle","bundled":true,"error":"","loading":false,"ready":false,"sizeBytes":0,"updatedAt":0})" },
        { "not an object at all", json::array({ 1 }),
            R"({"activity":"idle","bundled":true,"error":"","loading":false,"ready":false,"sizeBytes":0,"updatedAt":1700000000123})" },
    };
    for (auto const& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gateway_commands::python_runtime_status_from(c.status, NOW_MS).dump(), c.expected);
    }
}

} // namespace
