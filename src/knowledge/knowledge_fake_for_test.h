#pragma once

// The fake services for the knowledge tests, with its HTTPS listener trusted
// through the bundle the test program's main named in SSL_CERT_FILE.

#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace knowledge_object_storage::testing {

inline void trust_fake_ca(nlohmann::json const& ready)
{
    char const* bundle = std::getenv("SSL_CERT_FILE");
    ASSERT_TRUE(bundle && ready.contains("ca") && ready["ca"].is_string());
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    for (std::string const& source : { std::string("/etc/ssl/certs/ca-certificates.crt"), ready["ca"].get<std::string>() }) {
        std::ifstream in(source, std::ios::binary);
        out << in.rdbuf() << "\n";
    }
}

// "https://bucket.oss.localhost:<port><path>" on the fake's HTTPS listener.
inline std::string signed_part_url(net_http::testing::FakeServices const& fake, std::string const& path)
{
    std::string const tls = fake.url("tls");
    return "https://bucket.oss.localhost" + tls.substr(tls.rfind(':')) + path;
}

} // namespace knowledge_object_storage::testing
