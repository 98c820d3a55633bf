/*
 * Runs the path operations under their full names, through run_path_operation, and compares the
 * JSON that comes back. The helper run turns a refusal into an object with an "error" key, so
 * results and error texts can stand in the same table. The cases that depend on the working
 * directory have a test of their own, since their answer changes with the place the tests are
 * started from.
 */
#include "platform/path_operations.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform {
namespace {

nlohmann::json run(std::string const& operation, nlohmann::json const& args)
{
    std::string const name = "plugin:path|" + operation;
    auto result = run_path_operation(Arguments{name, args});
    return result ? *result : nlohmann::json({{"error", result.error()}});
}

TEST(PathOperations, TextOperationsFollowPosixRules)
{
    // In the first join case ".." undoes the piece before it, so ".orvex" goes and ".orvex-test"
    // takes its place, and the empty piece adds nothing. In the resolve case the absolute
    // "/home/u" makes "/etc" and "a" drop out.
    struct Case {
        char const* operation;
        nlohmann::json args;
        nlohmann::json expected;
    } const cases[] = {
        {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
        {"normalize", {{"path", "/../.."}}, "/"},
        {"normalize", {{"path", "../a/../../b"}}, "../../b"},
        {"normalize", {{"path", ""}}, "."},
        {"join", {{"paths", {"/home/u", "", ".orvex", "../.orvex-test", "logs"}}}, "/home/u/.orvex-test/logs"},
        {"join", {{"paths", nlohmann::json::array()}}, "."},
        {"resolve", {{"paths", {"/etc", "a", "/home/u", "b/../c"}}}, "/home/u/c"},
        {"dirname", {{"path", "/a/b/"}}, "/a"},
        {"dirname", {{"path", "/a"}}, "/"},
        {"dirname", {{"path", "file"}}, "."},
        {"dirname", {{"path", "//"}}, "/"},
        {"extname", {{"path", "/a/b.tar.gz"}}, ".gz"},
        {"extname", {{"path", "/a/.bashrc"}}, ""},
        {"extname", {{"path", "/a.d/file"}}, ""},
        {"extname", {{"path", "name."}}, "."},
        {"basename", {{"path", "/a/b.txt/"}}, "b.txt"},
        {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
        {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
        {"basename", {{"path", "/"}}, ""},
        {"is_absolute", {{"path", "/x"}}, true},
        {"is_absolute", {{"path", "x/y"}}, false},
        {"join", {{"paths", "/a"}}, {{"error", "plugin:path|join needs a list of texts \"paths\""}}},
        {"dirname", nlohmann::json::object(), {{"error", "plugin:path|dirname needs a text \"path\""}}},
        {"basename", {{"path", "/a"}, {"ext", 1}}, {{"error", "plugin:path|basename takes a text \"ext\""}}},
    };
    // The arguments are printed as well, because many cases share one operation.
    for (auto const& c : cases)
        EXPECT_EQ(run(c.operation, c.args), c.expected) << c.operation << " " << c.args.dump();
}

TEST(PathOperations, ResolveStartsFromTheWorkingDirectory)
{
    // The expected text is normalised too, so a working directory of "/" also fits: "//x/y"
    // becomes "/x/y".
    auto const cwd = std::filesystem::current_path().string();
    EXPECT_EQ(run("resolve", {{"paths", {"x", "y"}}}), normalize_path(cwd + "/x/y"));
    EXPECT_EQ(run("resolve", {{"paths", nlohmann::json::array()}}), normalize_path(cwd));
}

} // namespace
} // namespace platform
