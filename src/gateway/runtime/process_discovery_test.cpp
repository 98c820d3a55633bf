/*
 * Checks the searches for node, the entry script and the skills root, the reading of `which`
 * output and of the off switch, and the version probe. The search tests fill a Search, whose
 * inputs() hands discovery an explicit environment, places and in-memory files, so their results
 * do not depend on the machine. They mostly compare whole lists or add files step by step, because
 * the order of candidates decides which one is used. Two groups leave that sandbox: WhichNode
 * starts the real `which`, and the NodeProbe tests run shell scripts from a temporary directory.
 */
#include "gateway/runtime/process_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace {

using namespace gateway_runtime;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A file system of a few paths; a file's parents exist as directories.
struct FakeFiles {
    // Keyed by the path's text, without normalizing: "/a/b" and "/a//b" would be two different
    // files here, so tests must spell paths just as discovery builds them.
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;

    // Records the file and walks up its parents, so that adding "/h/.nvm/alias/default" also makes
    // "/h/.nvm/alias", "/h/.nvm", "/h" and "/" directories. Adding a path again replaces its
    // content.
    void add_file(fs::path const& path, std::string content = {})
    {
        files[path.string()] = std::move(content);
        for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            dirs.insert(dir.string());
            // The parent of "/" is "/" itself, so without this stop an absolute path would loop
            // forever.
            if (dir == dir.root_path())
                break;
        }
    }
    // A directory comes into being only as the parent of some file, hence the placeholder inside
    // it. The path itself does not become a regular file.
    void add_dir(fs::path const& path) { add_file(path / ".keep"); }

    // The four functions keep a pointer to this object instead of a copy. It must outlive the
    // probe and stay where it is, and files added later show up in a probe made earlier.
    FileProbe probe() const
    {
        return FileProbe {
            .exists = [this](fs::path const& p) { return files.contains(p.string()) || dirs.contains(p.string()); },
            .is_regular_file = [this](fs::path const& p) { return files.contains(p.string()); },
            .is_directory = [this](fs::path const& p) { return dirs.contains(p.string()); },
            .read_file = [this](fs::path const& p) -> std::optional<std::string> {
                auto const it = files.find(p.string());
                if (it == files.end())
                    return std::nullopt;
                return it->second;
            },
        };
    }
};

// One discovery setup. It starts with a home directory, no places, no files and a failed `which`,
// so a test states only what differs from that.
struct Search {
    EnvironmentEntries env { "HOME=/h" };
    DiscoveryPlaces places;
    FakeFiles fake;
    std::optional<std::string> which_output; // none: `which` failed

    // Environment, places and the `which` result are copied now, while the probe still refers to
    // `fake`. Tests therefore call this again after each change, and the result must not outlive
    // the Search.
    DiscoveryInputs inputs() const
    {
        return DiscoveryInputs { env, places, fake.probe(), [out = which_output] { return out; } };
    }
};

// The rows that remain when no setting, place, file or `which` result adds or moves any. The last
// two hang on HOME=/h, so a test that changes the home directory cannot compare against this list.
Strings const SYSTEM_TAIL {
    "node",
    "/opt/homebrew/bin/node",
    "/usr/local/bin/node",
    "/usr/bin/node",
    "/h/.local/share/fnm/aliases/default/bin/node",
    "/h/.volta/bin/node",
};

// Takes the head by value, so the caller's list is left as it was while the tail is appended.
Strings with_tail(Strings head)
{
    head.insert(head.end(), SYSTEM_TAIL.begin(), SYSTEM_TAIL.end());
    return head;
}

TEST(NodeCandidates, rows_in_collection_order_when_nothing_exists)
{
    Search s;
    // The program's directory gives two rows, the Resources directory beside it two more, and
    // "/w/a", "/w" and "/" two each, which makes the ten rows ahead of the tail. No resource
    // directory is set, so it adds none.
    s.places = { .executable = "/app/bin/orvex", .working_dir = "/w/a" };
    EXPECT_EQ(node_binary_candidates(s.inputs()), with_tail({
        "/app/bin/runtime/node/node",
        "/app/bin/_up_/runtime/node/node",
        "/app/Resources/runtime/node/node",
        "/app/Resources/_up_/runtime/node/node",
        "/w/a/runtime/node/node",
        "/w/a/desktop/runtime/node/node",
        "/w/runtime/node/node",
        "/w/desktop/runtime/node/node",
        "/runtime/node/node",
        "/desktop/runtime/node/node",
    }));
}

TEST(NodeCandidates, explicit_settings_come_first_trimmed)
{
    struct Case {
        EnvironmentEntries env;
        Strings head;
    };
    // A blank setting and one that is not valid UTF-8 add no row. The order of the rows comes from
    // the search and not from the environment: ORVEX_NODE_BINARY leads NODE_BINARY even when it is
    // listed after it. The runtime directory gets "node/node" appended, the node runtime directory
    // only "node".
    Case const cases[] = {
        { { "ORVEX_NODE_BINARY=  /opt/n/node \t" }, { "/opt/n/node" } },
        { { "ORVEX_NODE_BINARY=   " }, {} },
        { { "ORVEX_NODE_BINARY=/x/\xFFnode" }, {} },
        { { "NODE_BINARY=/b/node", "ORVEX_NODE_BINARY=/a/node" }, { "/a/node", "/b/node" } },
        { { "ORVEX_RUNTIME_DIR= /rt " }, { "/rt/node/node" } },
        { { "ORVEX_NODE_RUNTIME_DIR=/nrt" }, { "/nrt/node" } },
        { { "ORVEX_NODE_RUNTIME_DIR=/nrt", "ORVEX_RUNTIME_DIR=/rt", "NODE_BINARY=/b", "ORVEX_NODE_BINARY=/a" },
            { "/a", "/b", "/rt/node/node", "/nrt/node" } },
    };
    for (auto const& c : cases) {
        Search s;
        // Appended behind HOME, which has to stay for the tail to keep its "/h" rows.
        s.env.insert(s.env.end(), c.env.begin(), c.env.end());
        EXPECT_EQ(node_binary_candidates(s.inputs()), with_tail(c.head)) << c.env.front();
    }
}

TEST(NodeCandidates, installation_with_npm_goes_before_a_bare_executable)
{
    Search s;
    // The explicit setting would normally lead the list. Its file exists without npm, so it falls
    // behind every other row, even those whose files do not exist. The Homebrew node exists too,
    // but has npm under "/opt/homebrew/lib" and keeps its place.
    s.env.push_back("ORVEX_NODE_BINARY=/opt/n/node");
    s.fake.add_file("/opt/n/node");
    s.fake.add_file("/opt/homebrew/bin/node");
    s.fake.add_file("/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(node_binary_candidates(s.inputs()), (Strings {
        "node",
        "/opt/homebrew/bin/node",
        "/usr/local/bin/node",
        "/usr/bin/node",
        "/h/.local/share/fnm/aliases/default/bin/node",
        "/h/.volta/bin/node",
        "/opt/n/node",
    }));
}

TEST(NodeCandidates, which_result_takes_the_bare_name_place)
{
    // Without npm beside it the resolved path joins the back group, and its
    // later row is dropped as a duplicate.
    Search s;
    s.which_output = "/usr/local/bin/node\r\n";
    s.fake.add_file("/usr/local/bin/node");
    // The bare name sits directly behind the resolved path, here as well as in the npm case below.
    // It is a fallback to that path and moves along with it.
    EXPECT_EQ(node_binary_candidates(s.inputs()), (Strings {
        "/opt/homebrew/bin/node",
        "/usr/bin/node",
        "/h/.local/share/fnm/aliases/default/bin/node",
        "/h/.volta/bin/node",
        "/usr/local/bin/node",
        "node",
    }));

    // With npm beside it the path and then the bare name stay in front.
    s.fake.add_file("/usr/local/bin/npm");
    EXPECT_EQ(node_binary_candidates(s.inputs()), (Strings {
        "/usr/local/bin/node",
        "node",
        "/opt/homebrew/bin/node",
        "/usr/bin/node",
        "/h/.local/share/fnm/aliases/default/bin/node",
        "/h/.volta/bin/node",
    }));

    // Empty output counts as a failed `which`.
    s.which_output = " \n/usr/bin/node\n";
    // Only the first line counts. It is blank, so the usable path on the second line is not taken
    // and the bare name is back at its usual place in front.
    EXPECT_EQ(node_binary_candidates(s.inputs()).front(), "node");
}

TEST(NodeCandidates, version_managers_follow_the_home_directory)
{
    Search s;
    // The alias file holds a version name, which is trimmed and becomes a directory name under
    // versions/node. The node itself is not in the fake file system, and the row is still listed.
    s.fake.add_file("/h/.nvm/alias/default", " v20.11.1\n");
    auto const candidates = node_binary_candidates(s.inputs());
    // Index 4 comes right after the bare name and the three fixed system paths, ahead of the fnm
    // and Volta rows.
    EXPECT_EQ(candidates[4], "/h/.nvm/versions/node/v20.11.1/bin/node");

    // A blank alias must not produce a row with an empty version directory in its path.
    s.fake.add_file("/h/.nvm/alias/default", " \n");
    EXPECT_EQ(node_binary_candidates(s.inputs()), SYSTEM_TAIL);

    // With HOME unset, USERPROFILE takes its place.
    Search userprofile;
    userprofile.env = { "USERPROFILE=/u" };
    EXPECT_EQ(node_binary_candidates(userprofile.inputs()).back(), "/u/.volta/bin/node");

    // With neither variable the home rows are not dropped but start at the root directory.
    Search homeless;
    homeless.env.clear();
    auto const tail = node_binary_candidates(homeless.inputs());
    EXPECT_EQ(Strings(tail.end() - 2, tail.end()),
        (Strings { "/.local/share/fnm/aliases/default/bin/node", "/.volta/bin/node" }));
}

TEST(NodeCandidates, working_directory_search_stops_after_eight_levels)
{
    Search s;
    // Nine levels deep, so the limit bites before the root is reached: the directory itself and
    // seven ancestors, two rows each, make 16. Index 15 is the last of them and belongs to "/1/2";
    // "/1" and "/" are not searched.
    s.places.working_dir = "/1/2/3/4/5/6/7/8/9";
    auto const candidates = node_binary_candidates(s.inputs());
    EXPECT_EQ(candidates.size(), 16 + SYSTEM_TAIL.size());
    EXPECT_EQ(candidates.front(), "/1/2/3/4/5/6/7/8/9/runtime/node/node");
    EXPECT_EQ(candidates[15], "/1/2/desktop/runtime/node/node");
}

TEST(NodeHasNpm, looks_beside_the_binary_and_above_a_bin_directory)
{
    struct Case {
        char const* file;
        char const* node;
        bool has_npm;
    };
    // A node in a directory called "bin", in any letter case, is judged from the directory above,
    // otherwise from its own. So "/i/bin/node" finds "/i/lib/node_modules", while "/i/tools/node"
    // would need it under "/i/tools". A plain "npm" file counts only right beside the binary,
    // which is why "/i/npm" does not help "/i/bin/node".
    Case const cases[] = {
        { "/i/node_modules/npm/bin/npm-cli.js", "/i/BIN/node", true },
        { "/i/lib/node_modules/npm/bin/npm-cli.js", "/i/bin/node", true },
        { "/i/bin/npm", "/i/bin/node", true },
        { "/i/node_modules/npm/bin/npm-cli.js", "/i/node", true }, // not in bin: root is the directory itself
        { "/i/lib/node_modules/npm/bin/npm-cli.js", "/i/tools/node", false },
        { "/i/npm", "/i/bin/node", false },
        { "/other", "/i/bin/node", false },
        { "/node_modules/npm/bin/npm-cli.js", "/bin/node", true },
    };
    for (auto const& c : cases) {
        FakeFiles fake;
        fake.add_file(c.file);
        EXPECT_EQ(node_binary_has_npm(c.node, fake.probe()), c.has_npm) << c.file << " beside " << c.node;
    }
    // The root path names no binary; the answer is a plain no. The temporary FakeFiles lives until
    // the end of the expression, long enough for its probe.
    EXPECT_FALSE(node_binary_has_npm("/", FakeFiles {}.probe()));
}

TEST(WhichOutput, first_line_without_carriage_return_trimmed)
{
    struct Case {
        char const* output;
        std::optional<std::string> path;
    };
    // Spaces inside a path survive, only those around it go. A blank first line gives nothing,
    // whatever follows it. An invalid byte is replaced by U+FFFD, the bytes EF BF BD, whereas a
    // setting with such a byte adds no candidate at all.
    Case const cases[] = {
        { "/usr/bin/node\n", "/usr/bin/node" },
        { "/usr/local/bin/node\r\n", "/usr/local/bin/node" },
        { "  /a b/node  \n/second\n", "/a b/node" },
        { "/no/newline", "/no/newline" },
        { "", std::nullopt },
        { "\n/usr/bin/node\n", std::nullopt },
        { " \r\n", std::nullopt },
        { "/opt/\xFFnode\n", "/opt/\xEF\xBF\xBDnode" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_which_output(c.output), c.path) << c.output;
}

TEST(WhichNode, runs_the_real_which)
{
    // The first call makes the function, the second runs it. This test needs a node that `which`
    // can find and fails, rather than being skipped, where there is none.
    auto const output = run_which_node()();
    ASSERT_TRUE(output) << "node is installed on this machine";
    auto const path = parse_which_output(*output);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).filename(), "node");
    EXPECT_TRUE(fs::exists(*path));
}

TEST(RuntimeSwitch, only_one_or_true_in_any_case_disables)
{
    struct Case {
        EnvironmentEntries env;
        bool disabled;
    };
    // Unlike the path settings, this value is not trimmed: " 1" and "true " leave the runtime on.
    Case const cases[] = {
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=1" }, true },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=true" }, true },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=TRUE" }, true },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=tRuE" }, true },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME= 1" }, false },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=true " }, false },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=yes" }, false },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=0" }, false },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=" }, false },
        { { "ORVEX_DISABLE_GATEWAY_RUNTIME=\xFF" }, false },
        { {}, false },
    };
    // The last case has no entries, and front() of an empty list is undefined, so the message
    // checks first.
    for (auto const& c : cases)
        EXPECT_EQ(gateway_runtime_disabled(c.env), c.disabled) << (c.env.empty() ? "unset" : c.env.front());
}

TEST(StdioEntry, setting_then_resource_then_executable_then_working_directories)
{
    // Files are added from the lowest priority to the highest and stay in place. Each new one must
    // therefore win over all those before it, which proves the order step by step.
    Search s;
    s.places = { .executable = "/app/MacOS/orvex", .resource_dir = "/res", .working_dir = "/w" };
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), std::nullopt);

    s.fake.add_file("/w/gateway/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/w/gateway/stdio.js"));
    // Resources is looked for beside the program's directory: "/app/MacOS" leads to
    // "/app/Resources".
    s.fake.add_file("/app/Resources/_up_/gateway/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/app/Resources/_up_/gateway/stdio.js"));
    s.fake.add_file("/app/MacOS/_up_/packages/gateway/src/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/app/MacOS/_up_/packages/gateway/src/stdio.js"));
    s.fake.add_file("/res/_up_/gateway/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/res/_up_/gateway/stdio.js"));
    s.fake.add_file("/res/gateway/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/res/gateway/stdio.js"));
    s.fake.add_file("/res/packages/gateway/src/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/res/packages/gateway/src/stdio.js"));

    // A setting naming a missing file is passed over; an existing one wins.
    s.env.push_back("ORVEX_GATEWAY_STDIO_PATH= /missing/stdio.js ");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/res/packages/gateway/src/stdio.js"));
    s.fake.add_file("/missing/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/missing/stdio.js"));

    // A directory is no entry script.
    Search dir;
    dir.places.working_dir = "/w";
    // Makes the script's own path a directory, so it exists but is not a regular file.
    dir.fake.add_dir("/w/gateway/stdio.js");
    EXPECT_EQ(find_gateway_stdio_path(dir.inputs()), std::nullopt);
}

TEST(StdioEntry, development_checkout_found_up_to_seven_levels_below)
{
    Search s;
    s.fake.add_file("/src/packages/gateway/src/stdio.js");
    // Seven levels below "/src" makes "/src" the eighth and last directory searched. One level
    // deeper the search already ends at "/src/1".
    s.places.working_dir = "/src/1/2/3/4/5/6/7";
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), fs::path("/src/packages/gateway/src/stdio.js"));
    s.places.working_dir = "/src/1/2/3/4/5/6/7/8";
    EXPECT_EQ(find_gateway_stdio_path(s.inputs()), std::nullopt);
}

TEST(BundledSkills, first_directory_with_readme_or_document_skills)
{
    Search s;
    s.places = { .executable = "/app/bin/orvex", .resource_dir = "/res", .working_dir = "/w/x" };
    // The candidate directory exists but has neither mark: its only other entry has the wrong
    // name, and its README.md is a directory.
    s.fake.add_dir("/res/runtime/bundled-skills/other");
    s.fake.add_dir("/res/runtime/bundled-skills/README.md"); // not a file
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), std::nullopt);

    // From here each file has a higher priority than the one before, as in the entry script test.
    // This first hit comes from "/w", the parent of the working directory.
    s.fake.add_dir("/w/desktop/runtime/bundled-skills/document-skills");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/w/desktop/runtime/bundled-skills"));
    s.fake.add_file("/w/x/_up_/runtime/bundled-skills/README.md");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/w/x/_up_/runtime/bundled-skills"));
    s.fake.add_file("/app/Resources/runtime/bundled-skills/README.md");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/app/Resources/runtime/bundled-skills"));
    s.fake.add_file("/app/bin/_up_/_up_/runtime/bundled-skills/README.md");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/app/bin/_up_/_up_/runtime/bundled-skills"));
    s.fake.add_file("/res/_up_/runtime/bundled-skills/README.md");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/res/_up_/runtime/bundled-skills"));

    // No setting overrides the search.
    s.env.push_back("ORVEX_BUNDLED_SKILLS_ROOT=/elsewhere");
    s.fake.add_file("/elsewhere/README.md");
    EXPECT_EQ(find_bundled_skills_root(s.inputs()), fs::path("/res/_up_/runtime/bundled-skills"));
}

// Probes run real programs: small shell scripts standing in for node.
class NodeProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time out of each other's scripts.
        // Tests within one process share the name, which works because TearDown removes the
        // directory.
        m_dir = fs::temp_directory_path() / ("orvex-node-probe-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes an executable shell script and returns its path, ready to be passed as a candidate.
    std::string script(std::string const& name, std::string const& body)
    {
        auto const path = m_dir / name;
        // The stream is a temporary and closes at the end of this statement. The script must be
        // complete and no longer open for writing when it is run, or Linux refuses with "Text file
        // busy".
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // A newly created file is not executable, and starting it would fail for lack of
        // permission.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    fs::path m_dir;
};

TEST_F(NodeProbe, accepts_a_version_and_refuses_everything_else)
{
    struct Case {
        char const* body;
        std::expected<std::string, std::string> result;
    };
    // The output is trimmed and must begin with "v" and a digit, so "v", "vx1" and no output at
    // all are refused. A nonzero exit is refused even after a good version was printed. `kill -9
    // $$` ends the shell by signal, which leaves no exit code to report. The last script prints
    // "v1" only if its first argument is --version.
    Case const cases[] = {
        { "echo '  v20.11.1  '", "v20.11.1" },
        { "echo v20", "v20" },
        { "printf v7", "v7" },
        { "echo 20.11.1", std::unexpected("version command returned an invalid Node version") },
        { "echo v", std::unexpected("version command returned an invalid Node version") },
        { "echo vx1", std::unexpected("version command returned an invalid Node version") },
        { "true", std::unexpected("version command returned an invalid Node version") },
        { "echo v20.11.1; exit 1", std::unexpected("version command exited with exitCode=1 signal=null") },
        { "kill -9 $$", std::unexpected("version command exited with exitCode=null signal=9") },
        { "[ \"$1\" = --version ] && echo v1 || echo wrong-arguments", "v1" },
    };
    // Gives each case a script file of its own: node0, node1 and so on.
    int n = 0;
    for (auto const& c : cases)
        EXPECT_EQ(probe_node_binary(script("node" + std::to_string(n++), c.body)), c.result) << c.body;
}

TEST_F(NodeProbe, missing_program_fails_to_spawn)
{
    EXPECT_EQ(probe_node_binary((m_dir / "missing").string()),
        std::unexpected(std::string("spawn failed: No such file or directory")));
}

TEST_F(NodeProbe, hung_program_is_killed_after_three_seconds)
{
    auto const pid_file = m_dir / "pid";
    // The shell writes down its process id, and `exec` then turns that same process into sleep.
    // Without `exec`, killing the shell would leave a separate sleep running for 30 s, and the
    // recorded id would not be the sleeper's.
    auto const hung = script("hung", "echo $$ > " + pid_file.string() + "; exec sleep 30");
    auto const started = std::chrono::steady_clock::now();
    auto const result = probe_node_binary(hung);
    // Twice the 3 s limit leaves room for a slow machine, yet is far below the 30 s the script
    // would take by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    std::string pid;
    std::ifstream(pid_file) >> pid;
    EXPECT_EQ(result, std::unexpected("timed out after 3000ms (pid=" + pid + " terminated and reaped)"));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // would still answer 0, so a failure here shows that it was reaped as well.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the probe was killed and reaped";
}

} // namespace
