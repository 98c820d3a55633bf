/*
 * Works out which Node binaries to try and where the Gateway's stdio.js and the bundled skills
 * lie. current_discovery_inputs gathers the environment, the known places, a file probe and a way
 * to ask for the node on the PATH; the searches see the machine only through these inputs, so they
 * can run on made-up ones. Each search collects candidates in order of preference. The two path
 * searches return the first candidate that passes their check, while the Node search returns its
 * whole list, with installs that lack npm moved towards the end.
 */
#include "gateway/runtime/process_discovery.h"

#include "base/string_utils.h"
#include "gateway/runtime/path_text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace gateway_runtime {

namespace fs = std::filesystem;

namespace {

// Counts the working directory itself, so at most seven ancestors are searched however deep it
// lies.
constexpr std::size_t MAX_SEARCHED_DIRECTORIES = 8;

// A path's parent; none for the root and for an empty path. A bare name's
// parent is the empty path, which joins as "relative to the working
// directory".
std::optional<fs::path> parent_of(fs::path const& path)
{
    if (path.empty() || !path.has_relative_path())
        return std::nullopt;
    return path.parent_path();
}

// The working directory and its ancestors, nearest first.
std::vector<fs::path> searched_directories(DiscoveryPlaces const& places)
{
    std::vector<fs::path> dirs;
    std::optional<fs::path> dir = places.working_dir;
    // From /a/b this yields /a/b, /a and /, where parent_of ends the walk. A relative a/b ends at
    // the empty path, which is left out.
    while (dir && !dir->empty() && dirs.size() < MAX_SEARCHED_DIRECTORIES) {
        dirs.push_back(*dir);
        dir = parent_of(*dir);
    }
    return dirs;
}

// R, R/_up_, E, E/_up_, C/Resources, C/Resources/_up_, leaving out the
// unknown ones.
std::vector<fs::path> bundle_bases(DiscoveryPlaces const& places)
{
    std::vector<fs::path> bases;
    auto const add_with_up = [&](fs::path const& dir) {
        bases.push_back(dir);
        bases.push_back(dir / "_up_");
    };
    if (places.resource_dir)
        add_with_up(*places.resource_dir);
    auto const exe_dir = places.executable ? parent_of(*places.executable) : std::nullopt;
    // An executable known only by a bare name has the empty path as parent, and joining to that
    // would search the working directory by accident. For /x/app/bin/prog the bases are /x/app/bin
    // and /x/app/Resources, each followed by its _up_ directory.
    if (exe_dir && !exe_dir->empty()) {
        add_with_up(*exe_dir);
        if (auto const contents = parent_of(*exe_dir); contents && !contents->empty())
            add_with_up(*contents / "Resources");
    }
    return bases;
}

// The first of the two variables that has a value wins; with neither, the text is empty.
std::string home_text(EnvironmentEntries const& environment)
{
    for (auto const name : { "HOME", "USERPROFILE" }) {
        if (auto const value = environment_value(environment, name))
            return string_utils::lossy_utf8(*value);
    }
    return {};
}

// What the user set comes first in the list. The first two variables name the binary itself; the
// other two name directories, so /r becomes /r/node/node for ORVEX_RUNTIME_DIR and /r/node for
// ORVEX_NODE_RUNTIME_DIR.
void push_explicit_candidates(std::vector<std::string>& out, EnvironmentEntries const& environment)
{
    if (auto const value = environment_setting(environment, "ORVEX_NODE_BINARY"))
        out.push_back(*value);
    if (auto const value = environment_setting(environment, "NODE_BINARY"))
        out.push_back(*value);
    if (auto const value = environment_setting(environment, "ORVEX_RUNTIME_DIR"))
        out.push_back(path_text(fs::path(*value) / "node" / "node"));
    if (auto const value = environment_setting(environment, "ORVEX_NODE_RUNTIME_DIR"))
        out.push_back(path_text(fs::path(*value) / "node"));
}

void push_version_manager_candidates(std::vector<std::string>& out, DiscoveryInputs const& inputs)
{
    auto const home = home_text(inputs.environment);
    if (auto const alias = inputs.files.read_file(fs::path(home + "/.nvm/alias/default"))) {
        // The alias file holds a version as text, usually with a line end that must not get into
        // the path: "v20.1.0" and a newline give .nvm/versions/node/v20.1.0/bin/node under the
        // home directory.
        auto const version = string_utils::trim(*alias);
        if (!version.empty())
            out.push_back(string_utils::lossy_utf8(home + "/.nvm/versions/node/" + std::string(version) + "/bin/node"));
    }
    out.push_back(home + "/.local/share/fnm/aliases/default/bin/node");
    out.push_back(home + "/.volta/bin/node");
}

// Every candidate in the order the rows are collected, before sorting.
std::vector<std::string> collected_node_candidates(DiscoveryInputs const& inputs)
{
    std::vector<std::string> out;
    push_explicit_candidates(out, inputs.environment);
    auto const& places = inputs.places;
    auto const exe_dir = places.executable ? parent_of(*places.executable) : std::nullopt;
    if (exe_dir && !exe_dir->empty()) {
        push_runtime_node_candidate(out, *exe_dir);
        push_runtime_node_candidate(out, *exe_dir / "_up_");
        if (auto const contents = parent_of(*exe_dir); contents && !contents->empty()) {
            push_runtime_node_candidate(out, *contents / "Resources");
            push_runtime_node_candidate(out, *contents / "Resources" / "_up_");
        }
    }
    for (auto const& dir : searched_directories(places)) {
        push_runtime_node_candidate(out, dir);
        push_runtime_node_candidate(out, dir / "desktop");
    }
    // The bare "node" is more than a candidate: node_binary_candidates replaces it with what the
    // PATH lookup finds, so its position here decides where that result ranks.
    out.insert(out.end(), { "node", "/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node" });
    push_version_manager_candidates(out, inputs);
    return out;
}

template <typename Accept>
std::optional<fs::path> first_accepted(std::vector<fs::path> const& candidates, Accept accept)
{
    auto const it = std::ranges::find_if(candidates, accept);
    if (it == candidates.end())
        return std::nullopt;
    return *it;
}

} // namespace

// The error_code overloads turn a failed lookup, such as a directory without permission, into
// false instead of an exception, so one unreadable place cannot end a search.
FileProbe real_file_probe()
{
    return FileProbe {
        .exists = [](fs::path const& p) { std::error_code ec; return fs::exists(p, ec); },
        .is_regular_file = [](fs::path const& p) { std::error_code ec; return fs::is_regular_file(p, ec); },
        .is_directory = [](fs::path const& p) { std::error_code ec; return fs::is_directory(p, ec); },
        .read_file = [](fs::path const& p) -> std::optional<std::string> {
            std::ifstream in(p, std::ios::binary);
            if (!in)
                return std::nullopt;
            // An empty file sets the fail bit on this string stream and not on the input, so it
            // comes back as an empty string and stays distinct from a file that could not be
            // opened.
            std::ostringstream text;
            text << in.rdbuf();
            if (in.bad())
                return std::nullopt;
            return std::move(text).str();
        },
    };
}

// A place that cannot be determined stays unset, and the searches then skip the candidates that
// depend on it.
DiscoveryInputs current_discovery_inputs(std::optional<fs::path> resource_dir)
{
    std::error_code ec;
    DiscoveryPlaces places;
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec)
        places.executable = std::move(exe);
    if (auto cwd = fs::current_path(ec); !ec)
        places.working_dir = std::move(cwd);
    places.resource_dir = std::move(resource_dir);
    return DiscoveryInputs { current_environment(), std::move(places), real_file_probe(), run_which_node() };
}

bool gateway_runtime_disabled(EnvironmentEntries const& environment)
{
    auto const value = environment_value(environment, "ORVEX_DISABLE_GATEWAY_RUNTIME");
    // Only "1" and "true" in any letter case disable the runtime; values such as "0" or "yes"
    // leave it on.
    return value && (*value == "1" || string_utils::equals_ascii_case_insensitive(*value, "true"));
}

std::optional<std::string> parse_which_output(std::string_view output)
{
    // Only the first line counts, and output without a newline is taken whole, since find then
    // returns npos. "/usr/bin/node\r\n" becomes "/usr/bin/node".
    auto line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // Like every candidate, a text: it reaches page events and messages.
    return string_utils::non_empty_string(string_utils::lossy_utf8(line));
}

// Looks for npm in the places an install keeps it. For /opt/n/bin/node the root is /opt/n, and
// npm-cli.js is sought under its node_modules and lib/node_modules, then an npm file beside the
// binary. Without a bin directory, as in runtime/node/node, the binary's own directory is the
// root. Only an empty path or the root directory has no parent and gives false.
bool node_binary_has_npm(fs::path const& path, FileProbe const& files)
{
    auto const dir = parent_of(path);
    if (!dir)
        return false;
    fs::path root = *dir;
    if (string_utils::equals_ascii_case_insensitive(dir->filename().native(), "bin")) {
        if (auto const up = parent_of(*dir))
            root = *up;
    }
    return files.exists(root / "node_modules" / "npm" / "bin" / "npm-cli.js")
        || files.exists(root / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js") || files.exists(*dir / "npm");
}

void push_runtime_node_candidate(std::vector<std::string>& candidates, fs::path const& directory)
{
    candidates.push_back(path_text(directory / "runtime" / "node" / "node"));
}

// Sorts the collected candidates into front and back, keeping their order within each. A binary
// that exists without npm goes to the back, so it is still tried, but after the others. Nothing is
// dropped for being missing, so a caller must expect paths that do not exist.
std::vector<std::string> node_binary_candidates(DiscoveryInputs const& inputs)
{
    std::vector<std::string> front;
    std::vector<std::string> back;
    for (auto& candidate : collected_node_candidates(inputs)) {
        if (candidate == "node") {
            // With no lookup result the bare name stays as it is. A result with npm goes in just
            // before it. A result without npm goes to the back alone, because the bare name in
            // front would likely start that same binary; the name returns at the end of the list.
            auto const output = inputs.which_node();
            auto const resolved = output ? parse_which_output(*output) : std::nullopt;
            if (!resolved) {
                front.push_back(std::move(candidate));
            } else if (node_binary_has_npm(*resolved, inputs.files)) {
                front.push_back(*resolved);
                front.push_back(std::move(candidate));
            } else {
                back.push_back(*resolved);
            }
            continue;
        }
        fs::path const path(candidate);
        // A path that does not exist counts as a full install, so it keeps its place in front
        // rather than being judged by npm files.
        bool const full_install = !inputs.files.exists(path) || node_binary_has_npm(path, inputs.files);
        (full_install ? front : back).push_back(std::move(candidate));
    }

    std::vector<std::string> ordered = std::move(front);
    std::ranges::move(back, std::back_inserter(ordered));
    // Ensures that the list is never empty and ends in a last resort. If "node" is already in
    // front, the pass below removes this one.
    ordered.push_back("node");

    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (auto& candidate : ordered) {
        // The set takes a copy, so moving the candidate afterwards is fine. The first occurrence
        // stays: if the lookup and the fixed list both give /usr/bin/node, it keeps the earlier
        // rank.
        if (seen.insert(candidate).second)
            unique.push_back(std::move(candidate));
    }
    return unique;
}

// Two layouts are tried for each directory: the source tree with packages/gateway/src first, then
// the flat gateway directory.
void push_gateway_candidates(std::vector<fs::path>& candidates, fs::path const& directory)
{
    candidates.push_back(directory / "packages" / "gateway" / "src" / "stdio.js");
    candidates.push_back(directory / "gateway" / "stdio.js");
}

void push_bundled_skills_candidates(std::vector<fs::path>& candidates, fs::path const& directory)
{
    candidates.push_back(directory / "runtime" / "bundled-skills");
    candidates.push_back(directory / "_up_" / "runtime" / "bundled-skills");
}

// The configured path goes first but gets no special treatment: if it is not a regular file, the
// search moves on to the bundle bases and then to the working directory and its ancestors.
std::optional<fs::path> find_gateway_stdio_path(DiscoveryInputs const& inputs)
{
    std::vector<fs::path> candidates;
    if (auto const value = environment_setting(inputs.environment, "ORVEX_GATEWAY_STDIO_PATH"))
        candidates.emplace_back(*value);
    for (auto const& base : bundle_bases(inputs.places))
        push_gateway_candidates(candidates, base);
    for (auto const& dir : searched_directories(inputs.places))
        push_gateway_candidates(candidates, dir);
    return first_accepted(candidates, inputs.files.is_regular_file);
}

std::optional<fs::path> find_bundled_skills_root(DiscoveryInputs const& inputs)
{
    std::vector<fs::path> candidates;
    // The bases already include _up_ directories and the helper adds _up_ once more, so some paths
    // occur twice. That costs only an extra probe, since the first accepted path ends the search.
    for (auto const& base : bundle_bases(inputs.places))
        push_bundled_skills_candidates(candidates, base);
    for (auto const& dir : searched_directories(inputs.places)) {
        push_bundled_skills_candidates(candidates, dir);
        candidates.push_back(dir / "desktop" / "runtime" / "bundled-skills");
    }
    // Existing is not enough: the directory must hold a README.md file or a document-skills
    // directory, so an empty bundled-skills directory does not hide a filled one further down the
    // list.
    return first_accepted(candidates, [&](fs::path const& dir) {
        return inputs.files.is_regular_file(dir / "README.md") || inputs.files.is_directory(dir / "document-skills");
    });
}

} // namespace gateway_runtime
