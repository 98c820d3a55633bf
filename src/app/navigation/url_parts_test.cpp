#include "app/navigation/url_parts.h"

#include <gtest/gtest.h>

namespace {

using navigation::parse_url_parts;
using navigation::UrlParts;

TEST(UrlParts, reads_scheme_host_and_port_as_a_standard_parser_does)
{
    struct Case {
        char const* url;
        UrlParts parts;
    } const cases[] = {
        { "https://example.com/a?b=c#d", { "https", "example.com", {} } },
        { "HTTPS://Example.COM/", { "https", "example.com", {} } },
        { "https://example.com:443/", { "https", "example.com", {} } },
        { "http://orvex.localhost:80/index.html", { "http", "orvex.localhost", {} } },
        { "https://orvex.localhost:8443/", { "https", "orvex.localhost", 8443 } },
        { "http://orvex.localhost:443/", { "http", "orvex.localhost", 443 } },
        { "https://example.com:/", { "https", "example.com", {} } },
        { "http://user:secret@orvex.localhost/", { "http", "orvex.localhost", {} } },
        { "http://orvex.localhost@evil.example/", { "http", "evil.example", {} } },
        { "http://orvex.localhost\\@evil.example/", { "http", "orvex.localhost", {} } },
        { "http://evil.example#@orvex.localhost", { "http", "evil.example", {} } },
        { "http://evil.example?@orvex.localhost", { "http", "evil.example", {} } },
        { "http:\\\\orvex.localhost\\x", { "http", "orvex.localhost", {} } },
        { "https:example.com", { "https", "example.com", {} } },
        { "http://orvex%2Elocalhost/", { "http", "orvex.localhost", {} } },
        { "http://[::1]:8080/", { "http", "[::1]", 8080 } },
        { "http://[FE80::1]/", { "http", "[fe80::1]", {} } },
        { "  https://example.com/ \n", { "https", "example.com", {} } },
        { "ht\ttps://exa\nmple.com/", { "https", "example.com", {} } },
        { "orvex://localhost/index.html?x=1#y", { "orvex", "localhost", {} } },
        { "ORVEX://localhost/", { "orvex", "localhost", {} } },
        { "orvex://LocalHost/", { "orvex", "LocalHost", {} } },
        { "orvex://localhost:1420/", { "orvex", "localhost", 1420 } },
        { "orvex://localhost\\@evil/", { "orvex", "evil", {} } },
        { "orvex:localhost", { "orvex", "", {} } },
        { "mailto:someone@example.com", { "mailto", "", {} } },
        { "tel:+15551234567", { "tel", "", {} } },
        { "file:///etc/passwd", { "file", "", {} } },
        { "file://LOCALHOST/etc/passwd", { "file", "", {} } },
        { "file://server/share", { "file", "server", {} } },
        { "about:blank", { "about", "", {} } },
        { "data:text/html,<p>hi</p>", { "data", "", {} } },
        { "blob:orvex://localhost/1234", { "blob", "", {} } },
        { "web+app://Host/", { "web+app", "Host", {} } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_url_parts(c.url), c.parts) << c.url;
}

TEST(UrlParts, refuses_what_is_no_absolute_url)
{
    for (char const* url : { "", "index.html", "/index.html", "//example.com/", ":x", "1http://x/", "ht tp://x/",
             "https://", "https:///", "https://user@/", "https://:443/", "https://example.com:65536/",
             "https://example.com:8a/", "https://example.com:-1/", "http://[::1/", "http://[::1]x/", "http://exa mple.com/",
             "http://exa%20mple.com/", "orvex://localhost:99999/" })
        EXPECT_EQ(parse_url_parts(url), std::nullopt) << url;
}

} // namespace
