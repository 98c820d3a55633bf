#pragma once

// Finding what a life of the Gateway needs: whether the runtime is switched
// off, the Gateway's stdio entry script, the built-in skills root and the
// Node.js executable to run it with. Everything is looked up again for every
// life, from an explicit environment, the places below and a file probe, so a
// Node installed or removed while we run is noticed at the next restart.

#include "gateway/runtime/launch_environment.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_runtime {

// Where the searches start; an unknown place leaves its rows out.
struct DiscoveryPlaces {
    std::optional<std::filesystem::path> executable;   // the running program
    std::optional<std::filesystem::path> resource_dir; // as the desktop shell reports it
    std::optional<std::filesystem::path> working_dir;  // searched with up to 7 ancestors
};

// The file system as discovery sees it; links are followed throughout.
struct FileProbe {
    std::function<bool(std::filesystem::path const&)> exists;
    std::function<bool(std::filesystem::path const&)> is_regular_file;
    std::function<bool(std::filesystem::path const&)> is_directory;
    std::function<std::optional<std::string>(std::filesystem::path const&)> read_file;
};

FileProbe real_file_probe();

// Runs `which node` and gives its standard output when it exits with 0.
using WhichNode = std::function<std::optional<std::string>()>;

WhichNode run_which_node();

struct DiscoveryInputs {
    EnvironmentEntries environment;
    DiscoveryPlaces places;
    FileProbe files;
    WhichNode which_node;
};

// The inputs of this process: its environment, executable and working
// directory now, the real file system and the real `which`.
DiscoveryInputs current_discovery_inputs(std::optional<std::filesystem::path> resource_dir);

// ORVEX_DISABLE_GATEWAY_RUNTIME is "1" or "true" in any letter case.
bool gateway_runtime_disabled(EnvironmentEntries const& environment);

// The path `which` printed: its first line without a trailing "\r", trimmed,
// as UTF-8 text.
std::optional<std::string> parse_which_output(std::string_view output);

// Node candidates in the order to try them: those with npm beside them (a
// full installation) and those that may not exist first, bare executables
// after, the bare name "node" last; each text once.
std::vector<std::string> node_binary_candidates(DiscoveryInputs const& inputs);

// An npm installation lies beside the node at `path`.
bool node_binary_has_npm(std::filesystem::path const& path, FileProbe const& files);

void push_runtime_node_candidate(std::vector<std::string>& candidates, std::filesystem::path const& directory);
void push_gateway_candidates(std::vector<std::filesystem::path>& candidates, std::filesystem::path const& directory);
void push_bundled_skills_candidates(std::vector<std::filesystem::path>& candidates,
    std::filesystem::path const& directory);

// The first existing entry script, when there is one.
std::optional<std::filesystem::path> find_gateway_stdio_path(DiscoveryInputs const& inputs);

// The first candidate directory holding a README.md file or a
// document-skills directory.
std::optional<std::filesystem::path> find_bundled_skills_root(DiscoveryInputs const& inputs);

// Runs `candidate --version` for at most 3 s: the version text ("v" and a
// digit first), or why the candidate is unusable.
std::expected<std::string, std::string> probe_node_binary(std::string const& candidate);

} // namespace gateway_runtime
