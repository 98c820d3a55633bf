/*
 * Holds the build's constants and assembles them into the configuration and the package
 * information. The version and the development server URL are kept as text and go through strict
 * parsers, which return an error text and not a partly filled result. The configuration carries
 * the version as plain text, while the package information carries the parsed form of the same
 * constant, so the two agree. The content security policy is joined from a table of directives on
 * each call.
 */
#include "app/context/application_config.h"

#include <charconv>

namespace app_context {

namespace {

constexpr std::string_view PRODUCT_NAME = "Orvex-Enterprise";
constexpr std::string_view VERSION = "3.14.0";
constexpr std::string_view IDENTIFIER = "io.orvex.enterprise";
constexpr std::string_view DEV_SERVER = "http://localhost:1420/";

// Loopback services the page may show images and frames from, on any port.
constexpr std::string_view LOOPBACK_SOURCES = "http://127.0.0.1:* http://localhost:*";

// Accepts plain decimal digits only: "0" passes, "03" and the empty text do not. what names the
// component in the error text.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::unexpected("invalid " + std::string(what) + " number");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end must be compared
    // too: "1x" would otherwise read as 1. Values beyond 64 bits arrive here as an error.
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected("invalid " + std::string(what) + " number");
    return value;
}

// Checks dot-separated identifiers of ASCII letters, digits and hyphens. The last test refuses
// empty identifiers, as in ".a", "a." and "a..b".
bool is_identifier_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return text.front() != '.' && text.back() != '.' && text.find("..") == std::string_view::npos;
}

} // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    // The build part is cut off first because it may hold hyphens itself: "1.0.0+a-b" has the
    // build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!is_identifier_text(version.build))
            return std::unexpected("invalid build metadata in version \"" + std::string(text) + "\"");
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates, so "1.0.0-a-b" has the pre-release "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!is_identifier_text(version.pre_release))
            return std::unexpected("invalid pre-release in version \"" + std::string(text) + "\"");
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    // With no first dot, second becomes npos as well, and the one test below covers both cases.
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::unexpected("version \"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    auto major = parse_number(text.substr(0, first), "major");
    auto minor = parse_number(text.substr(first + 1, second - first - 1), "minor");
    auto patch = parse_number(text.substr(second + 1), "patch");
    if (!major)
        return std::unexpected(major.error());
    if (!minor)
        return std::unexpected(minor.error());
    if (!patch)
        return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text)
{
    auto fail = [&] { return std::unexpected("invalid development server URL \"" + std::string(text) + "\""); };
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return fail();
    DevServerUrl url;
    url.scheme = std::string(text.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https")
        return fail();
    std::string_view rest = text.substr(scheme_end + 3);
    auto path_start = rest.find('/');
    // If there is no slash, path_start is npos and substr takes the whole rest; the host below
    // relies on the same behaviour when there is no colon.
    std::string_view authority = rest.substr(0, path_start);
    url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty())
        return fail();
    url.host = std::string(host);
    url.port = url.scheme == "https" ? 443 : 80;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The value is parsed as unsigned and range-checked before it is narrowed, so 99999 is
        // refused and does not wrap into a 16-bit port. A colon with nothing after it is refused
        // too.
        if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail();
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::string content_security_policy()
{
    // The order of the rows is the order in the policy text, which a test compares literally.
    // Names and sources are separated by a space because add_policy_sources finds a directive's
    // name by cutting at the first one.
    const std::pair<std::string_view, std::string> directives[] = {
        {"default-src", "'self'"},
        {"script-src", "'self' 'unsafe-inline' 'wasm-unsafe-eval'"},
        {"worker-src", "'self' blob:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' data: blob: https: " + std::string(LOOPBACK_SOURCES)},
        {"font-src", "'self' data:"},
        {"connect-src", "'self' https: http: blob:"},
        {"frame-src", "https: " + std::string(LOOPBACK_SOURCES)},
    };
    std::string policy;
    for (auto const& [name, sources] : directives) {
        // The separator goes in front of every directive but the first, so the text has no
        // trailing "; ".
        if (!policy.empty())
            policy += "; ";
        policy += name;
        policy += ' ';
        policy += sources;
    }
    return policy;
}

std::expected<ApplicationConfig, std::string> application_config()
{
    ApplicationConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(VERSION);
    config.identifier = std::string(IDENTIFIER);

    // A reference, so the assignments below fill the window inside config.
    MainWindowConfig& window = config.main_window;
    window.label = "main";
    window.page = "index.html";
    window.title = config.product_name;
    window.inner_size = {1280, 900};
    window.min_inner_size = {960, 640};
    window.overlay_title_bar = true;
    window.hidden_title = true;
    window.window_button_inset = {20.0, 28.0};
    window.transparent = true;
    window.accept_first_mouse = true;

    config.content_security_policy = content_security_policy();

    // The parse is the only step here that can fail, and a mistyped constant then surfaces as this
    // function's error.
    auto dev_server = parse_dev_server_url(DEV_SERVER);
    if (!dev_server)
        return std::unexpected(dev_server.error());
    config.build.dev_server = *dev_server;
    config.build.frontend_dist = "../dist";
    config.build.bundle_icons = {"icons/enterprise-icon.png", "icons/enterprise-icon.icns", "icons/enterprise-icon.ico"};

    config.fs_plugin.require_literal_leading_dot = false;
    return config;
}

// Parses the same constant that application_config stores as text, so changing VERSION updates
// both. A value that is not a valid semantic version makes this fail while application_config
// still succeeds.
std::expected<PackageInformation, std::string> package_information()
{
    auto version = parse_semantic_version(VERSION);
    if (!version)
        return std::unexpected(version.error());
    return PackageInformation{
        .name = std::string(PRODUCT_NAME),
        .version = *version,
        .authors = "",
        .description = "Orvex Desktop \u2014 AI Chat & Code Assistant",
        .crate_name = "orvex",
    };
}

} // namespace app_context
