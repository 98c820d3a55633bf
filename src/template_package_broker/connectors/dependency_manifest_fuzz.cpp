// libFuzzer target for the dependency manifest validation with stub checks:
// the input is the manifest; the tree is a fixed small one, so only the
// structural rules and the reads of its few files are exercised.

#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/store/digest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace {

std::filesystem::path const& fixture_root()
{
    // Built on the first input and reused for the rest of the process; the process id in the name
    // keeps fuzzers running side by side out of each other's files.
    static std::filesystem::path const root = [] {
        auto dir = std::filesystem::temp_directory_path() / ("orvex-manifest-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "dependencies/dep_skill_a");
        std::filesystem::create_directories(dir / "dependencies/dep_connector_a");
        std::ofstream(dir / "dependencies/dep_skill_a/SKILL.md") << "# Skill\n";
        std::ofstream(dir / "dependencies/dep_connector_a/config.snapshot.json") << R"({"schema_version":1,"config":{}})";
        std::ofstream(dir / "dependencies/dep_connector_a/package.orvex-connector") << "package";
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const manifest(reinterpret_cast<char const*>(data), size);
    // Sizes and digests must match what fixture_root writes: 8, 32 and 7 bytes. If the snapshot
    // text changed in one place only, no connector entry could get as far as its check.
    PackageFileIndex const files {
        { "dependencies/dep_skill_a/SKILL.md", { "dependencies/dep_skill_a/SKILL.md", 8, sha256_digest("# Skill\n") } },
        { "dependencies/dep_connector_a/config.snapshot.json",
            { "dependencies/dep_connector_a/config.snapshot.json", 32, sha256_digest(R"({"schema_version":1,"config":{}})") } },
        { "dependencies/dep_connector_a/package.orvex-connector",
            { "dependencies/dep_connector_a/package.orvex-connector", 7, sha256_digest("package") } },
    };
    int checks = 0;
    ConnectorCheck const connector = [&](std::filesystem::path const&, std::string_view digest) -> Result<void> {
        ++checks;
        // The validation refuses a package digest that is not in digest form before it calls this
        // check, so such a value arriving here is a broken rule, not a bad input.
        if (!is_sha256_digest(digest))
            std::abort();
        return {};
    };
    SkillCheck const skill = [&](std::filesystem::path const&, std::string_view name, std::string_view,
                                 std::vector<std::string> const& listed) -> Result<void> {
        ++checks;
        // A skill gets here only with its SKILL.md in the index and a display name that is not
        // blank, so neither can be empty.
        if (listed.empty() || name.empty())
            std::abort();
        return {};
    };
    // The paths are built from the id, so only dep_skill_a and dep_connector_a can reach the
    // checks; other ids end at the structural rules.
    auto const outcome = validate_dependency_manifest_with_proofs(
        file_io::default_fs(), manifest, files, fixture_root(), connector, skill, nullptr);
    // Refusing is a normal outcome for fuzzed input, but a refusal must carry a text.
    if (!outcome && outcome.error().empty())
        std::abort();
    return 0;
}
