// Builds a version 2 template package for the headless install rows, with
// the store's own archive writer: "enterprise_package_builder TEMPLATE_DIR
// OUT.zip WORK_DIR" prints {"packageDigest","dependencyManifestDigest"}.
// The template's skills and connectors, if any, are accepted as given.

#include "fs/fs.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"

#include <nlohmann/json.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: enterprise_package_builder TEMPLATE_DIR OUT.zip WORK_DIR\n", stderr);
        return 2;
    }
    package_services_double::Services doubles;
    auto const built = template_package_broker::build_v2_archive(
        file_io::default_fs(), { argv[1], argv[2], argv[3], 1, {}, {}, nullptr }, doubles.services());
    if (!built) {
        std::fprintf(stderr, "enterprise_package_builder: %s\n", built.error().c_str());
        return 1;
    }
    nlohmann::ordered_json const out { { "packageDigest", built->package_digest },
        { "dependencyManifestDigest", built->dependency_manifest_digest } };
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
