#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Set before any thread starts: the HTTP layer reads SSL_CERT_FILE once, and
// the fake's CA exists only once the fake runs, so the bundle is written
// there later.
int main(int argc, char** argv)
{
    std::string const bundle = (std::filesystem::temp_directory_path()
        / ("knowledge-net-test-" + std::to_string(::getpid())) / "bundle.pem").string();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("ORVEX_OSS_PROVIDER_DOMAIN", "oss.localhost", 1);
    ::testing::InitGoogleTest(&argc, argv);
    int const status = RUN_ALL_TESTS();
    std::filesystem::remove_all(std::filesystem::path(bundle).parent_path());
    return status;
}
